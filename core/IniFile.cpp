#include "core/IniFile.h"

#include "core/Error.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace smsdp {
namespace {

// One line of the file as bytes: [begin, end) is its text without the line
// end, `next` the start of the following line.
struct RawLine {
    qsizetype begin = 0;
    qsizetype end = 0;
    qsizetype next = 0;
};

enum class LineKind { Other, Section, Key };

struct ParsedLine {
    RawLine raw;
    LineKind kind = LineKind::Other;
    QString name;   // section name or key, blanks dropped
    QString value;  // key lines: the value, blanks dropped
};

struct ParsedFile {
    QByteArray bytes;
    std::vector<ParsedLine> lines;
    bool crlf = false;  // the first line ends in CRLF
};

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\f' || c == u'\v';
}

QString trimBlanks(QStringView s) {
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.sliced(b, e - b).toString();
}

bool sameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

ParsedFile parse(QByteArray bytes) {
    ParsedFile f;
    f.bytes = std::move(bytes);
    const QByteArray& b = f.bytes;
    qsizetype pos = 0;
    if (b.startsWith("\xEF\xBB\xBF"))
        pos = 3;
    bool firstEnd = true;
    while (pos < b.size()) {
        RawLine raw;
        raw.begin = pos;
        qsizetype nl = b.indexOf('\n', pos);
        if (nl < 0) {
            raw.end = raw.next = b.size();
        } else {
            raw.end = nl;
            raw.next = nl + 1;
            if (raw.end > raw.begin && b[raw.end - 1] == '\r')
                --raw.end;
            if (firstEnd)
                f.crlf = raw.end != nl;
            firstEnd = false;
        }
        pos = raw.next;

        ParsedLine line;
        line.raw = raw;
        const QString text = QString::fromUtf8(b.constData() + raw.begin, raw.end - raw.begin);
        qsizetype i = 0;
        while (i < text.size() && isBlank(text[i]))
            ++i;
        const QStringView rest = QStringView(text).sliced(i);
        if (rest.startsWith(u'[')) {
            qsizetype close = rest.indexOf(u']');
            line.kind = LineKind::Section;
            line.name = trimBlanks(close < 0 ? rest.sliced(1) : rest.sliced(1, close - 1));
        } else if (!rest.isEmpty() && !rest.startsWith(u';')) {
            qsizetype eq = rest.indexOf(u'=');
            if (eq > 0) {
                line.name = trimBlanks(rest.first(eq));
                if (!line.name.isEmpty()) {
                    line.kind = LineKind::Key;
                    line.value = trimBlanks(rest.sliced(eq + 1));
                }
            }
        }
        f.lines.push_back(std::move(line));
    }
    return f;
}

// Reading never creates the file, and any failure to read gives defaults.
std::optional<ParsedFile> load(const QString& path) {
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parse(file.readAll());
}

// The first key line of `key` in `section`, or -1.
qsizetype findKey(const ParsedFile& f, const QString& section, const QString& key) {
    bool inSection = false;
    for (size_t i = 0; i < f.lines.size(); ++i) {
        const ParsedLine& l = f.lines[i];
        if (l.kind == LineKind::Section)
            inSection = sameName(l.name, section);
        else if (inSection && l.kind == LineKind::Key && sameName(l.name, key))
            return qsizetype(i);
    }
    return -1;
}

QString cutToLength(QString v) {
    if (v.size() > IniFile::kMaxValueLength) {
        qsizetype cut = IniFile::kMaxValueLength;
        if (v[cut - 1].isHighSurrogate())
            --cut;
        v.truncate(cut);
    }
    return v;
}

QString profileValue(QString v) {
    qsizetype nul = v.indexOf(QChar(u'\0'));
    if (nul >= 0)
        v.truncate(nul);
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return cutToLength(v);
}

std::optional<QString> lookup(const QString& path, const QString& section, const QString& key) {
    auto f = load(path);
    if (!f)
        return std::nullopt;
    qsizetype i = findKey(*f, section, key);
    if (i < 0)
        return std::nullopt;
    return profileValue(f->lines[size_t(i)].value);
}

[[noreturn]] void writeFailed(const QString& path) {
    throw SettingsWriteError(QStringLiteral("Unable to write to %1").arg(path));
}

QString oneLine(QString s) {
    for (QChar& c : s)
        if (c == u'\r' || c == u'\n' || c == u'\0')
            c = u' ';
    return s;
}

// The file a write replaces: `path` with its symbolic links followed, so a
// link stays a link and its target gets the new text. A missing last target
// is the file to create. Empty after too many links (a loop).
QByteArray followLinks(QByteArray path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        QByteArray target(qsizetype(st.st_size > 0 ? st.st_size + 1 : PATH_MAX), '\0');
        const ssize_t n = ::readlink(path.constData(), target.data(), size_t(target.size()));
        if (n < 0 || n >= target.size())
            return {};
        target.truncate(n);
        if (target.startsWith('/'))
            path = target;
        else
            path = path.left(path.lastIndexOf('/') + 1) + target;
    }
    return {};
}

bool readAll(int fd, QByteArray& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, n);
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// Gives the new file the old one's owner, group and mode. Root (or a holder
// of CAP_CHOWN) keeps all three; another writer becomes the owner, keeps the
// group when it is one of the writer's groups, and keeps the mode, except
// that a group it could not keep gets no more than both the old group and
// everyone else had, and no set-user or set-group bit survives a change of
// owner.
bool takeOwnershipOf(int fd, const struct stat& old) {
    mode_t mode = old.st_mode & 07777;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        mode &= 0777;
        if (::fchown(fd, uid_t(-1), old.st_gid) != 0)
            mode &= ~mode_t(070) | ((mode & 07) << 3);
    }
    return ::fchmod(fd, mode) == 0;
}

// Writes `bytes` to a new file beside `target` and renames it over `target`,
// so a failed write never leaves a truncated file. `old` is the file's
// status when it exists.
bool replaceFile(const QByteArray& target, const QByteArray& bytes, const struct stat* old) {
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray dir = slash < 0    ? QByteArrayLiteral(".")
                           : slash == 0 ? QByteArrayLiteral("/")
                                        : target.left(slash);
    const QByteArray base = target.mid(slash + 1);
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "/." + base.left(200) + '.' +
               QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        // A new file gets the usual mode of a created file (0666 less the
        // umask); a replaced one stays unreadable to others until it has the
        // old file's owner and mode.
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, bytes) && (!old || takeOwnershipOf(fd, *old)) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), target.constData()) == 0;
    if (!ok) {
        ::unlink(temp.constData());
        return false;
    }
    // The rename itself is on disk once the directory is.
    const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

bool parseProfileInteger(const QString& text, long long& value) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int base = 10;
    if (text.size() - i > 2 && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    unsigned long long magnitude = 0;
    bool any = false, saturated = false;
    for (; i < text.size(); ++i) {
        int digit = -1;
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        if (digit < 0)
            break;
        any = true;
        if (magnitude > (ULLONG_MAX - unsigned(digit)) / unsigned(base))
            saturated = true;
        else
            magnitude = magnitude * unsigned(base) + unsigned(digit);
    }
    if (!any)
        return false;
    const unsigned long long limit =
        negative ? 1ULL + (unsigned long long)LLONG_MAX : (unsigned long long)LLONG_MAX;
    if (saturated || magnitude > limit)
        magnitude = limit;
    if (negative)
        value = magnitude == limit ? LLONG_MIN : -(long long)magnitude;
    else
        value = (long long)magnitude;
    return true;
}

IniFile::IniFile(QString path) : path_(std::move(path)) {}

void IniFile::setPath(const QString& path) {
    path_ = path;
}

QString IniFile::readString(const QString& section, const QString& key, const QString& def) const {
    return lookup(path_, section, key).value_or(cutToLength(def));
}

bool IniFile::readBool(const QString& section, const QString& key, bool def) const {
    auto v = lookup(path_, section, key);
    long long n = 0;
    if (!v || !parseProfileInteger(*v, n))
        return def;
    return n != 0;
}

long long IniFile::readInteger(const QString& section, const QString& key, long long def) const {
    auto v = lookup(path_, section, key);
    long long n = 0;
    if (!v || !parseProfileInteger(*v, n))
        return def;
    return n;
}

QStringList IniFile::readKeys(const QString& section) const {
    QStringList keys;
    for (const auto& entry : readSection(section))
        keys.append(entry.first);
    return keys;
}

QStringList IniFile::readSections() const {
    QStringList sections;
    auto f = load(path_);
    if (!f)
        return sections;
    QSet<QString> seen;
    for (const ParsedLine& l : f->lines) {
        if (l.kind != LineKind::Section)
            continue;
        const QString folded = l.name.toCaseFolded();
        if (!seen.contains(folded)) {
            seen.insert(folded);
            sections.append(l.name);
        }
    }
    return sections;
}

QList<QPair<QString, QString>> IniFile::readSection(const QString& section) const {
    QList<QPair<QString, QString>> entries;
    auto f = load(path_);
    if (!f)
        return entries;
    // Names are told apart by their case-folded form, so a section of many
    // keys is read in one pass, not one pass per key.
    QSet<QString> seen;
    bool inSection = false;
    for (const ParsedLine& l : f->lines) {
        if (l.kind == LineKind::Section) {
            inSection = sameName(l.name, section);
        } else if (inSection && l.kind == LineKind::Key) {
            const QString folded = l.name.toCaseFolded();
            if (seen.contains(folded))
                continue;
            seen.insert(folded);
            entries.append({l.name, profileValue(l.value)});
        }
    }
    return entries;
}

void IniFile::writeInteger(const QString& section, const QString& key, long long value) {
    writeString(section, key, QString::number(value));
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value) {
    if (path_.isEmpty())
        writeFailed(path_);
    const QByteArray target = followLinks(QFile::encodeName(path_));
    if (target.isEmpty())
        writeFailed(path_);
    QByteArray old;
    struct stat oldStatus {};
    bool exists = false;
    const int in = ::open(target.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in >= 0) {
        exists = true;
        // A file we may read but not write is left alone, as on Windows.
        const bool readable = ::fstat(in, &oldStatus) == 0 && S_ISREG(oldStatus.st_mode) &&
                              ::access(target.constData(), W_OK) == 0 && readAll(in, old);
        ::close(in);
        if (!readable)
            writeFailed(path_);
    } else if (errno != ENOENT) {
        writeFailed(path_);
    }

    ParsedFile f = parse(old);
    const QByteArray eol = f.crlf ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
    const QByteArray v = oneLine(value).toUtf8();
    QByteArray out = f.bytes;

    qsizetype at = findKey(f, section, key);
    if (at >= 0) {
        const ParsedLine& l = f.lines[size_t(at)];
        const QByteArray line = oneLine(l.name).toUtf8() + '=' + v;
        qsizetype from = l.raw.begin;  // the line's indentation stays
        while (from < l.raw.end && (f.bytes[from] == ' ' || f.bytes[from] == '\t'))
            ++from;
        out.replace(from, l.raw.end - from, line);
    } else {
        const QByteArray line = oneLine(key).toUtf8() + '=' + v;
        // The last non-blank line of the section's first appearance.
        qsizetype last = -1;
        bool inSection = false;
        for (size_t i = 0; i < f.lines.size(); ++i) {
            const ParsedLine& l = f.lines[i];
            if (l.kind == LineKind::Section) {
                if (inSection)
                    break;
                inSection = sameName(l.name, section);
                if (inSection)
                    last = qsizetype(i);
            } else if (inSection && !trimBlanks(QString::fromUtf8(f.bytes.constData() + l.raw.begin,
                                                                  l.raw.end - l.raw.begin))
                                         .isEmpty()) {
                last = qsizetype(i);
            }
        }
        if (last >= 0) {
            const RawLine& r = f.lines[size_t(last)].raw;
            if (r.next == r.end)  // the file's last line, without a line end
                out.insert(r.end, eol + line);
            else
                out.insert(r.next, line + eol);
        } else {
            if (!out.isEmpty() && !out.endsWith('\n'))
                out += eol;
            out += '[' + oneLine(section).toUtf8() + ']' + eol + line + eol;
        }
    }

    if (!replaceFile(target, out, exists ? &oldStatus : nullptr))
        writeFailed(path_);
}

}  // namespace smsdp
