// What a gateway learnt and must find again after a restart, kept apart from
// its settings (which a service may not write): the refused PIN of a SIM, the
// last port that connected. One small file per matter in the state
// directory: the service's own (systemd's STATE_DIRECTORY), else the
// settings file's directory.
#pragma once

#include <QString>
#include <QStringList>
#include <map>

namespace smsdp {

// The first path of STATE_DIRECTORY when it is set and not empty, else the
// directory of `settingsPath` (with no trailing separator; "." for a bare
// file name).
QString stateDirectory(const QString& settingsPath);

// A file of "key=value" lines. Reading a missing or unreadable file gives no
// keys; keys and values hold no line ends (a value's line ends become
// blanks). Each write replaces the whole file through a temporary file and a
// rename, readable and writable by its owner alone, so a crash never leaves
// half a file.
class StateFile {
public:
    explicit StateFile(QString path);

    const QString& path() const { return path_; }
    std::map<QString, QString> read() const;
    QString value(const QString& key) const;

    // False with `why` set when the file cannot be written.
    bool write(const std::map<QString, QString>& values, QString* why = nullptr) const;
    bool setValue(const QString& key, const QString& value, QString* why = nullptr) const;
    bool remove(const QString& key, QString* why = nullptr) const;

private:
    QString path_;
};

}  // namespace smsdp
