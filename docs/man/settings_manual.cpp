// Writes the manual page of sys.ini: the page's text with its line
// "%%SETTINGS_KEYS%%" replaced by one entry per key of the settings table, in
// scdoc, so that the page lists every key the programs read and no other.
//
//   smsdp-settings-manual TEMPLATE OUTPUT
#include "core/Settings.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <cstdio>

namespace {

using smsdp::SettingKey;
using smsdp::SettingType;

// Plain text in scdoc: its markup characters taken literally.
QString literal(const QString& text) {
    QString out;
    for (QChar c : text) {
        if (c == u'\\' || c == u'*' || c == u'_')
            out += u'\\';
        out += c;
    }
    return out;
}

QString utf8(const char* text) {
    return QString::fromUtf8(text);
}

// What a value must be, and what is taken when there is none.
QString valueAndDefault(const SettingKey& k) {
    switch (k.type) {
        case SettingType::Text:
        case SettingType::Secret: {
            QString s = k.type == SettingType::Secret ? QStringLiteral("Text, a secret: no line shows it")
                                                      : QStringLiteral("Text");
            return *k.defaultText ? s + QStringLiteral("; default ") + literal(utf8(k.defaultText)) : s;
        }
        case SettingType::Integer:
            return QStringLiteral("A whole number from %1 to %2; default %3")
                .arg(k.min)
                .arg(k.max)
                .arg(k.defaultNumber);
        case SettingType::Flag:
            return QStringLiteral("0 (off) or another whole number (on); default %1").arg(k.defaultNumber);
        case SettingType::Port:
            return QStringLiteral("A port number; default ") + literal(utf8(k.defaultText));
        case SettingType::PortMap:
            return QStringLiteral("A device path, for each port number N");
    }
    return {};
}

QString placeholder(const SettingKey& k) {
    switch (k.type) {
        case SettingType::Integer:
        case SettingType::Flag:
        case SettingType::Port:
            return QStringLiteral("_N_");
        case SettingType::PortMap:
            return QStringLiteral("_DEVICE_");
        case SettingType::Text:
        case SettingType::Secret:
            break;
    }
    return QStringLiteral("_TEXT_");
}

QString keyEntries() {
    QStringList out;
    QString section;
    for (const SettingKey& k : smsdp::settingKeys()) {
        if (utf8(k.section) != section) {
            section = utf8(k.section);
            out << QStringLiteral("## [%1]").arg(literal(section)) << QString();
        }
        // The lines of a port map are named by their numbers.
        const QString key =
            k.type == SettingType::PortMap ? QStringLiteral("_N_") : u'*' + literal(utf8(k.key)) + u'*';
        out << key + u'=' + placeholder(k);
        QString meaning = literal(utf8(k.meaning));
        if (!meaning.isEmpty())
            meaning[0] = meaning[0].toUpper();
        out << u'\t' + valueAndDefault(k) + QStringLiteral(". ") + meaning +
                   (meaning.endsWith(u'.') ? QString() : QStringLiteral("."))
            << QString();
    }
    return out.join(u'\n') + u'\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TEMPLATE OUTPUT\n", argv[0]);
        return 2;
    }
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(in.errorString()));
        return 1;
    }
    QString text = QString::fromUtf8(in.readAll());
    const QString marker = QStringLiteral("%%SETTINGS_KEYS%%\n");
    if (text.count(marker) != 1) {
        std::fprintf(stderr, "%s: the line %s must stand once in it\n", argv[1],
                     qPrintable(marker.trimmed()));
        return 1;
    }
    text.replace(marker, keyEntries());
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0) {
        std::fprintf(stderr, "%s: %s\n", argv[2], qPrintable(out.errorString()));
        return 1;
    }
    return 0;
}
