/*
 * Picks the directory for state files and keeps small key=value files there. The directory is the
 * first entry of STATE_DIRECTORY when that is set, otherwise the settings file's folder. StateFile
 * reads the whole file again on each query. setValue and remove read it, change the map and
 * rewrite every line through QSaveFile, so the file is replaced only on commit.
 */
#include "core/StateDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace smsdp {

QString stateDirectory(const QString& settingsPath) {
    // STATE_DIRECTORY may list several paths separated by colons; only the first is used.
    const QString fromSystemd = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    if (!fromSystemd.isEmpty())
        return QDir::cleanPath(fromSystemd);
    return QDir::cleanPath(QFileInfo(settingsPath).path());
}

StateFile::StateFile(QString path) : path_(std::move(path)) {}

std::map<QString, QString> StateFile::read() const {
    std::map<QString, QString> values;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    // A state file is a few lines; anything larger is not ours.
    const QByteArray bytes = file.read(64 * 1024);
    for (const QByteArray& line : bytes.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QString key = QString::fromUtf8(line.left(eq)).trimmed();
        // On a repeated key the first line wins: "a=1" followed by "a=2" reads as a=1.
        if (!key.isEmpty() && !values.count(key))
            values[key] = QString::fromUtf8(line.mid(eq + 1)).trimmed();
    }
    return values;
}

QString StateFile::value(const QString& key) const {
    const auto values = read();
    const auto it = values.find(key);
    return it == values.end() ? QString() : it->second;
}

namespace {

QString oneLine(QString text) {
    text.replace(u'\r', u' ').replace(u'\n', u' ');
    return text.trimmed();
}

}  // namespace

bool StateFile::write(const std::map<QString, QString>& values, QString* why) const {
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        if (why)
            *why = QStringLiteral("%1: %2").arg(path_, file.errorString());
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray bytes;
    for (const auto& [key, value] : values) {
        // Line breaks and "=" are taken out of keys, and line breaks out of values, so each pair
        // stays on one line that read() splits back; a key left empty is dropped.
        const QString k = oneLine(key).remove(u'=');
        if (!k.isEmpty())
            bytes += k.toUtf8() + '=' + oneLine(value).toUtf8() + '\n';
    }
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        if (why)
            *why = QStringLiteral("%1: %2").arg(path_, file.errorString());
        return false;
    }
    return true;
}

bool StateFile::setValue(const QString& key, const QString& value, QString* why) const {
    auto values = read();
    values[key] = value;
    return write(values, why);
}

bool StateFile::remove(const QString& key, QString* why) const {
    auto values = read();
    if (!values.erase(key))
        return true;
    return write(values, why);
}

}  // namespace smsdp
