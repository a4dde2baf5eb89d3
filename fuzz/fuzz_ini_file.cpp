// Any bytes as the contents of "sys.ini": the reader gives values of at most
// 2047 characters, every key it lists can be read (and a whole section read
// at once gives the same keys and values), the gateway's own settings
// stay in range, and a write of one key to a copy reads back while every
// other key keeps its value.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "core/IniFile.h"
#include "core/Settings.h"

namespace {

using smsdp::IniFile;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// On tmpfs when there is one: the writer syncs the file to disk, which would
// otherwise set the pace.
const QTemporaryDir& scratch() {
    static QTemporaryDir dir(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                 ? QStringLiteral("/dev/shm/fuzz_ini_file-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/fuzz_ini_file-XXXXXX"));
    check(dir.isValid());
    return dir;
}

void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    check(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    check(f.write(bytes) == bytes.size());
}

bool blank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\f' || c == u'\v';
}

bool same(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A name the file format can hold as written: no line break or NUL, no
// blanks at its ends, and no character that would make it something else.
bool saneName(const QString& s, bool key) {
    if (s.isEmpty() && key)
        return false;
    if (!s.isEmpty() && (blank(s.front()) || blank(s.back())))
        return false;
    for (QChar c : s)
        if (c == u'\n' || c == u'\r' || c == u'\0' || (key ? c == u'=' : c == u']'))
            return false;
    if (key && (s.startsWith(u';') || s.startsWith(u'[')))
        return false;
    return true;
}

// A value that reads back exactly as written: not cut, not unquoted, not trimmed.
bool saneValue(const QString& v) {
    if (v.size() > IniFile::kMaxValueLength)
        return false;
    if (!v.isEmpty() && (blank(v.front()) || blank(v.back())))
        return false;
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        return false;
    for (QChar c : v)
        if (c == u'\n' || c == u'\r' || c == u'\0')
            return false;
    return true;
}

// Section names as the lines of the file suggest them; an approximation is
// enough, the reader is asked about each and answers for itself.
QStringList sectionsIn(const QByteArray& bytes) {
    QStringList out{QString::fromLatin1(smsdp::kConnectionSection),
                    QString::fromLatin1(smsdp::kPortsSection)};
    for (const QByteArray& raw : bytes.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (!line.startsWith(u'['))
            continue;
        const qsizetype close = line.indexOf(u']');
        out << (close < 0 ? line.mid(1) : line.mid(1, close - 1)).trimmed();
        if (out.size() >= 16)
            break;
    }
    out.removeDuplicates();
    return out;
}

// Every key of every section with its value, in reading order.
using Snapshot = std::vector<std::pair<QString, std::vector<std::pair<QString, QString>>>>;

// A line can never hold a line feed, so no value read from the file equals this.
const QString kAbsent = QStringLiteral("\n");

Snapshot snapshot(const IniFile& ini, const QStringList& sections) {
    Snapshot s;
    for (const QString& section : sections) {
        std::vector<std::pair<QString, QString>> keys;
        const QStringList names = ini.readKeys(section);
        for (const QString& key : names) {
            check(!key.isEmpty());
            const QString value = ini.readString(section, key, kAbsent);
            check(value != kAbsent);  // a listed key is there to read
            check(value.size() <= IniFile::kMaxValueLength);
            keys.emplace_back(key, value);
        }
        // The whole section in one reading says the same, key for key.
        const auto whole = ini.readSection(section);
        check(std::size_t(whole.size()) == keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i)
            check(whole[qsizetype(i)].first == keys[i].first && whole[qsizetype(i)].second == keys[i].second);
        s.emplace_back(section, std::move(keys));
    }
    return s;
}

// The snapshot without `key` of `section`, which a write may add or change.
Snapshot without(Snapshot s, const QString& section, const QString& key) {
    for (auto& [name, keys] : s) {
        if (!same(name, section))
            continue;
        std::erase_if(keys, [&](const auto& kv) { return same(kv.first, key); });
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString dir = scratch().path();
    const QString path = dir + QStringLiteral("/sys.ini");
    const QString copy = dir + QStringLiteral("/copy.ini");
    put(path, bytes);
    put(copy, bytes);

    const IniFile ini(path);
    const QStringList sections = sectionsIn(bytes);
    const Snapshot before = snapshot(ini, sections);

    // A few fixed and derived names, present or not.
    const QString tail = QString::fromUtf8(bytes.right(24));
    for (const QString& section : {sections.back(), QString(), tail}) {
        for (const QString& key : {QStringLiteral("interval"), tail, QStringLiteral("1")}) {
            check(ini.readString(section, key, QString()).size() <= IniFile::kMaxValueLength);
            (void)ini.readBool(section, key, true);
            (void)ini.readInteger(section, key, -7);
        }
    }
    const QString longDefault(5000, u'x');
    check(ini.readString(QStringLiteral("no such section"), QStringLiteral("k"), longDefault).size() ==
          IniFile::kMaxValueLength);

    const smsdp::Settings keys(ini, [](const QString& line) { check(!line.isEmpty()); });
    check(keys.interval() > 0);
    check(keys.claimTimeout().count() > 0 && keys.partsTimeout().count() > 0);
    (void)keys.sendcom();
    (void)keys.isAuto();
    (void)keys.reports();
    for (const auto& [port, device] : keys.ports()) {
        check(port >= 0);
        check(!device.isEmpty());
    }

    // One write of a string and one of an integer to the copy.
    const uint8_t mode = size > 0 ? data[0] : 0;
    QString section = sections.back();
    if (!saneName(section, false))
        section = QStringLiteral("connection");
    QString key;
    if (mode & 1) {
        for (const auto& [name, keys] : before)
            if (same(name, section) && !keys.empty())
                key = keys.front().first;
    }
    if (!saneName(key, true))
        key = (mode & 2) ? QStringLiteral("Interval") : QStringLiteral("new key");
    QString value = QString::fromUtf8(bytes.mid(qsizetype(size / 2), 40));
    if (!saneValue(value))
        value = QStringLiteral("a value");
    QString intKey = QStringLiteral("n%1").arg(mode);
    if (same(intKey, key))
        intKey += u'x';
    long long number = -(long long)size;
    if (size >= 8)
        std::memcpy(&number, data + size - 8, sizeof number);

    IniFile out(copy);
    const Snapshot kept = without(without(snapshot(out, sections), section, key), section, intKey);
    try {
        out.writeString(section, key, value);
        check(out.readString(section, key, kAbsent) == value);
        out.writeInteger(section, intKey, number);
        check(out.readInteger(section, intKey, number == 0 ? 1 : 0) == number);
        check(out.readString(section, key, kAbsent) == value);
    } catch (const smsdp::SettingsWriteError&) {
        std::abort();  // the scratch directory is ours to write
    }
    check(without(without(snapshot(out, sections), section, key), section, intKey) == kept);
    return 0;
}
