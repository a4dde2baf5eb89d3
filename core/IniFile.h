// Reader and writer of "sys.ini" with the rules of Windows private-profile
// files: sections in brackets, key=value lines, names matched without regard
// to case, the first of duplicate keys wins, values cut at 2047 characters.
// Reading never creates the file; writing changes only the one line.
//
// How a file is read (bad input gives defaults, never an error):
//  - The bytes are read as UTF-8; invalid sequences become U+FFFD. A UTF-8
//    byte-order mark at the start is skipped. Lines end at LF; a CR before
//    the LF is dropped, so CRLF and LF files read the same.
//  - Blanks (space, tab) around section names, keys and values are dropped.
//    "[name]" opens a section (a missing "]" ends the name at the line's end);
//    lines starting with ";" are comments; lines without "=" and lines before
//    the first section belong to no key.
//  - A section may appear more than once; its keys are looked up in file
//    order across all its appearances, and the first match wins.
//  - A value ends at a NUL character; a value enclosed in a matching pair of
//    double or single quotes loses the quotes; then it is cut to 2047 UTF-16
//    units (2046 when the cut would split a surrogate pair).
//
// How a file is written: the new "key=value" line replaces the first line of
// that key, or goes after the last line of the section's first appearance, or
// a new section goes at the end of the file. Every other byte stays as it was.
// New lines use the file's own line end (CRLF when its first line has one).
// The file is replaced through a temporary file in the same directory and a
// rename, so a failed write never leaves a truncated file; as a consequence a
// file in a directory we may not write to, or a file marked read-only, is not
// updated and the write fails. The new file keeps the old one's owner, group
// and mode (root keeps all three; another writer becomes the owner and keeps
// the group when it is one of its own, else the group gets no more access
// than others). A symbolic link stays a link: its target is replaced.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace smsdp {

// The integer of a profile value, by the rules of readInteger(); false when
// the text is not an integer at all.
bool parseProfileInteger(const QString& text, long long& value);

class IniFile {
public:
    static constexpr int kMaxValueLength = 2047;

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
    // not an integer. Number rules, as the Windows integer conversion:
    //  - an optional "+" or "-" sign, then digits; reading stops at the first
    //    character that is not a digit ("12abc" is 12, "abc" and "" are not
    //    integers, "- 1" is not an integer, "-1" is -1);
    //  - after the sign, "0x"/"0X" followed by at least one more character
    //    starts a hexadecimal number ("0x1F" is 31, "0xZ" is not an integer;
    //    "0x" alone is the decimal 0);
    //  - a number too large for 64 bits saturates, so it stays non-zero.
    long long readInteger(const QString& section, const QString& key, long long def) const;

    // The keys of a section in file order (first spelling of duplicates).
    QStringList readKeys(const QString& section) const;

    // The sections in file order (first spelling of one that appears more
    // than once); a missing file has none.
    QStringList readSections() const;

    // Every key of a section with its value, read from one reading of the
    // file: the keys as readKeys() gives them, each with what readString()
    // would give for it. A missing file or section gives an empty list.
    QList<QPair<QString, QString>> readSection(const QString& section) const;

    // Writes the value as decimal text, creating file and section when
    // missing. Throws SettingsWriteError("Unable to write to <path>").
    void writeInteger(const QString& section, const QString& key, long long value);
    // Line breaks and NUL characters in the value are written as blanks, so a
    // value can never add lines to the file.
    void writeString(const QString& section, const QString& key, const QString& value);

private:
    QString path_;
};

}  // namespace smsdp
