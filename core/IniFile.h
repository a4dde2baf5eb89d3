// Reader and writer of "sys.ini" with the rules of Windows private-profile
// files: sections in brackets, key=value lines, names matched without regard
// to case, the first of duplicate keys wins, values cut at 2047 characters.
// Reading never creates the file; writing changes only the one line.
#pragma once

#include <QString>
#include <QStringList>

namespace smsdp {

class IniFile {
public:
    explicit IniFile(QString path = {});

    void setPath(const QString& path);
    const QString& path() const { return path_; }

    // The value as text, at most 2047 characters; `def` when the file, the
    // section or the key is absent.
    QString readString(const QString& section, const QString& key, const QString& def) const;

    // An integer flag: decimal, or hexadecimal after "0x"/"0X" when longer than
    // two characters; text that is not an integer gives `def`; only 0 is off.
    bool readBool(const QString& section, const QString& key, bool def) const;

    // The value as an integer with the same number rules; `def` when absent or
    // not an integer.
    long long readInteger(const QString& section, const QString& key, long long def) const;

    // The keys of a section in file order (first spelling of duplicates).
    QStringList readKeys(const QString& section) const;

    // Writes the value as decimal text, creating file and section when
    // missing. Throws SettingsWriteError("Unable to write to <path>").
    void writeInteger(const QString& section, const QString& key, long long value);
    void writeString(const QString& section, const QString& key, const QString& value);

private:
    QString path_;
};

}  // namespace smsdp
