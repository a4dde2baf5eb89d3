// The settings file: Windows private-profile reading rules, byte-exact
// writing, write failures, and hostile input.
#include "core/Error.h"
#include "core/IniFile.h"
#include "core/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <grp.h>
#include <ostream>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace smsdp;

namespace {

// Returns the raw bytes, so that writes are compared byte for byte. It uses EXPECT rather than
// ASSERT because ASSERT only works in a function returning void; a file that can't be opened
// yields empty bytes, and the caller's comparison then fails.
QByteArray readBytes(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// Being void, this helper may use ASSERT, but a failure returns only from the helper and the
// calling test goes on.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

class IniFileTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("sys.ini")); }
    IniFile ini() const { return IniFile(path()); }
    void put(const QByteArray& bytes) { writeBytes(path(), bytes); }
    QTemporaryDir dir;
};

// In each case, file is written whole, then section and key are read with the default "DEF".
struct ReadCase {
    const char* name;
    QByteArray file;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: the default "DEF"
};

// The two NUL cases pass explicit lengths because a literal stops at its first NUL: 23 and 26 are
// the byte counts of those literals. The invalid-UTF-8 literal is split after the \xFF escape so
// that the following b is not read as another hex digit.
const ReadCase kReadCases[] = {
    {"plain", "[connection]\nsendcom=3\n", "connection", "sendcom", "3"},
    {"names ignore case", "[CONNECTION]\nSendCom=3\n", "connection", "sendcom", "3"},
    {"blanks around names and values", "  [ connection ]  \n  sendcom \t=\t 3  \n", "connection", "sendcom",
     "3"},
    {"CRLF line ends", "[connection]\r\nsendcom=3\r\ncon=x\r\n", "connection", "sendcom", "3"},
    {"CRLF does not reach the value", "[connection]\r\ncon=x\r\n", "connection", "con", "x"},
    {"byte-order mark", "\xEF\xBB\xBF[connection]\nsendcom=3\n", "connection", "sendcom", "3"},
    {"no final line end", "[connection]\nsendcom=3", "connection", "sendcom", "3"},
    {"first duplicate wins", "[connection]\nsendcom=3\nsendcom=4\n", "connection", "sendcom", "3"},
    {"first duplicate wins across sections", "[connection]\na=1\n[connection]\nsendcom=5\nsendcom=6\n",
     "connection", "sendcom", "5"},
    {"key of another section", "[other]\nsendcom=3\n[connection]\n", "connection", "sendcom", nullptr},
    {"keys before any section are nobody's", "sendcom=3\n[connection]\n", "connection", "sendcom", nullptr},
    {"section name without bracket", "[connection\nsendcom=3\n", "connection", "sendcom", "3"},
    {"comment line", "[connection]\n;sendcom=3\n", "connection", "sendcom", nullptr},
    {"line without equals sign", "[connection]\nsendcom\n", "connection", "sendcom", nullptr},
    {"equals signs inside the value", "[connection]\ncon=Driver=X;PWD=a=b\n", "connection", "con",
     "Driver=X;PWD=a=b"},
    {"empty value is present", "[connection]\ncon=\n", "connection", "con", ""},
    {"double quotes dropped", "[connection]\ncon=\"a b\"\n", "connection", "con", "a b"},
    {"single quotes dropped", "[connection]\ncon='a b'\n", "connection", "con", "a b"},
    {"unmatched quote kept", "[connection]\ncon=\"a b\n", "connection", "con", "\"a b"},
    {"NUL ends the value", QByteArray("[connection]\ncon=ab\0cd\n", 23), "connection", "con", "ab"},
    {"NUL inside a key name", QByteArray("[connection]\nco\0n=1\ncon=2\n", 26), "connection", "con", "2"},
    {"invalid UTF-8 becomes U+FFFD",
     "[connection]\ncon=a\xFF"
     "b\n",
     "connection", "con",
     "a\xEF\xBF\xBD"
     "b"},
    {"UTF-8 text", "[connection]\ncon=短信\n", "connection", "con", "短信"},
    {"lone CR is not a line end", "[connection]\rsendcom=3\n", "connection", "sendcom", nullptr},
};

// Every case rewrites the same file and reads it through a new IniFile; SCOPED_TRACE names the
// case that fails.
TEST_F(IniFileTest, ReadsByProfileRules) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        put(c.file);
        const QString got =
            ini().readString(QString::fromUtf8(c.section), QString::fromUtf8(c.key), QStringLiteral("DEF"));
        EXPECT_EQ(got.toStdString(), c.expected ? std::string(c.expected) : std::string("DEF"));
    }
}

// Without a file, every reader returns its default and none of them creates the file. An IniFile
// built with no path behaves the same.
TEST_F(IniFileTest, MissingFileGivesDefaultsAndIsNotCreated) {
    const IniFile f = ini();
    EXPECT_EQ(f.readString("connection", "sendcom", "1"), "1");
    EXPECT_EQ(f.readString("connection", "con", ""), "");
    EXPECT_TRUE(f.readBool("connection", "isAuto", true));
    EXPECT_EQ(f.readInteger("connection", "interval", 10000), 10000);
    EXPECT_TRUE(f.readKeys("ports").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path()));
    EXPECT_EQ(IniFile().readString("connection", "con", "d"), "d");  // no path at all
}

TEST_F(IniFileTest, UnreadableFileGivesDefaults) {
    // Opening a directory as the file fails, so the read falls back to the default.
    QDir(dir.path()).mkdir(QStringLiteral("sys.ini"));  // a directory where the file should be
    EXPECT_EQ(ini().readString("connection", "sendcom", "1"), "1");
}

TEST_F(IniFileTest, ValuesAreCutAt2047Characters) {
    const QByteArray longValue(3000, 'c');
    put("[connection]\ncon=" + longValue + "\n");
    // From 3000 bytes of 'c', only the first 2047 characters are kept.
    EXPECT_EQ(ini().readString("connection", "con", ""), QString(2047, u'c'));

    // A cut that would split a surrogate pair keeps the whole character out.
    QString v = QString(2046, u'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("zz");
    put("[connection]\ncon=" + v.toUtf8() + "\n");
    // The 2046 'a's fill units 1 to 2046, and the pair would take units 2047 and 2048. That is one
    // more than the limit, so the whole character and everything after it are dropped, which
    // leaves 2046.
    EXPECT_EQ(ini().readString("connection", "con", ""), QString(2046, u'a'));

    // Defaults follow the same cut.
    EXPECT_EQ(ini().readString("connection", "missing", QString(2100, u'd')).size(), 2047);
}

struct IntCase {
    const char* text;
    bool isInteger;
    long long value;
};

// Leading digits are enough: "12abc" gives 12, and "0x" alone gives 0. Values past the range
// saturate at LLONG_MAX or LLONG_MIN, in decimal and in hex alike. A sign followed by a blank or
// by a second sign is not an integer.
const IntCase kIntCases[] = {
    {"0", true, 0},
    {"1", true, 1},
    {"-1", true, -1},
    {"+7", true, 7},
    {"0x0", true, 0},
    {"0X1f", true, 31},
    {"0x", true, 0},
    {"0xZ", false, 0},
    {"-0x10", true, -16},
    {"12abc", true, 12},
    {"abc", false, 0},
    {"", false, 0},
    {"- 1", false, 0},
    {"--1", false, 0},
    {"00", true, 0},
    {"x1", false, 0},
    {"99999999999999999999999", true, LLONG_MAX},
    {"-99999999999999999999999", true, LLONG_MIN},
    {"0xFFFFFFFFFFFFFFFFFFFF", true, LLONG_MAX},
    {"１２", false, 0},  // full-width digits are not digits
};

TEST(ProfileInteger, FollowsTheWindowsConversion) {
    for (const IntCase& c : kIntCases) {
        SCOPED_TRACE(c.text);
        // v starts at 12345, and its value is checked only when the text counts as an integer.
        long long v = 12345;
        EXPECT_EQ(parseProfileInteger(QString::fromUtf8(c.text), v), c.isInteger);
        if (c.isInteger) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// A flag is off only when its value parses to zero, as in "0abc", quoted "0", or "0" with blanks
// around it. In these cases a value that is not an integer, an empty value, or a missing key (the
// empty line) all give the default, true.
TEST_F(IniFileTest, FlagIsOnUnlessTheIntegerIsZero) {
    const struct {
        const char* line;
        bool expected;
    } cases[] = {
        {"isAuto=0", false},     {"isAuto=1", true},     {"isAuto=-1", true}, {"isAuto=0x0", false},
        {"isAuto=0x10", true},   {"isAuto=abc", true},   {"isAuto=", true},   {"isAuto = 0 ", false},
        {"isAuto=\"0\"", false}, {"isAuto=0abc", false}, {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        put(QByteArray("[connection]\n") + c.line + "\n");
        EXPECT_EQ(ini().readBool("connection", "isAuto", true), c.expected);
    }
    // With the default false, "abc" reads false, which shows that a non-integer falls back to the
    // default rather than counting as on.
    put("[connection]\nisAuto=abc\n");
    EXPECT_FALSE(ini().readBool("connection", "isAuto", false));  // the default, whatever it is
}

TEST_F(IniFileTest, KeysInFileOrderWithFirstSpelling) {
    // [PORTS] repeats the section under another case. Its B duplicates b and is not listed again,
    // while its 1 is added after the keys of the first [ports].
    put("[ports]\n3=/dev/a\nb='x'\n[other]\nz=1\n[PORTS]\nB=y\n1=/dev/b\n");
    EXPECT_EQ(ini().readKeys("ports"), (QStringList{"3", "b", "1"}));
    // The whole section at once: the same keys, each with its readString() value.
    using Entries = QList<QPair<QString, QString>>;
    // b reads x: the first spelling and first value win, and the quotes are dropped, just as
    // readString() does.
    EXPECT_EQ(ini().readSection("Ports"), (Entries{{"3", "/dev/a"}, {"b", "x"}, {"1", "/dev/b"}}));
    for (const auto& [key, value] : ini().readSection("ports"))
        EXPECT_EQ(ini().readString("ports", key, "DEF"), value);
    EXPECT_TRUE(ini().readSection("absent").isEmpty());
    // A missing section and a missing file both give an empty list.
    EXPECT_TRUE(IniFile(dir.filePath("no-file.ini")).readSection("ports").isEmpty());
}

struct WriteCase {
    const char* name;
    // An empty before is ambiguous on its own, so noFile tells a missing file apart from an empty
    // one.
    QByteArray before;  // empty with `noFile`: no file at all
    bool noFile;
    const char* section;
    const char* key;
    const char* value;
    QByteArray after;
};

// A replaced line keeps its leading blanks, the spelling of its key and its line end, but loses
// the blanks around = and at the end. A new key goes after the section's last line that is not
// blank. A new section uses the file's own line ends and first ends an unterminated last line.
// Line breaks in a value become blanks, so the value cannot start a new line or section.
const WriteCase kWriteCases[] = {
    {"no file", "", true, "connection", "sendcom", "3", "[connection]\nsendcom=3\n"},
    {"empty file", "", false, "connection", "sendcom", "3", "[connection]\nsendcom=3\n"},
    {"replaces the value, nothing else",
     "; gateway\r\n[connection]\r\ncon = sqlite:/x\r\n  SendCom = 1  \r\nisAuto=0\r\n", false, "connection",
     "sendcom", "4", "; gateway\r\n[connection]\r\ncon = sqlite:/x\r\n  SendCom=4\r\nisAuto=0\r\n"},
    {"only the first duplicate", "[connection]\nsendcom=1\nsendcom=2\n", false, "connection", "sendcom", "7",
     "[connection]\nsendcom=7\nsendcom=2\n"},
    {"new key after the section's last line", "[connection]\ncon=x\n\n[ports]\n1=/dev/a\n", false,
     "connection", "sendcom", "2", "[connection]\ncon=x\nsendcom=2\n\n[ports]\n1=/dev/a\n"},
    {"new key in a section at the end without line end", "[a]\nx=1\n[connection]", false, "connection",
     "sendcom", "2", "[a]\nx=1\n[connection]\nsendcom=2"},
    {"new section, CRLF file", "[a]\r\nx=1\r\n", false, "connection", "sendcom", "2",
     "[a]\r\nx=1\r\n[connection]\r\nsendcom=2\r\n"},
    {"new section after a last line without line end", "[a]\nx=1", false, "connection", "sendcom", "2",
     "[a]\nx=1\n[connection]\nsendcom=2\n"},
    {"byte-order mark and odd bytes stay", "\xEF\xBB\xBF[connection]\nsendcom=1\njunk\xFF\xFE\n", false,
     "connection", "sendcom", "5", "\xEF\xBB\xBF[connection]\nsendcom=5\njunk\xFF\xFE\n"},
    {"key before any section is not the key", "sendcom=9\n", false, "connection", "sendcom", "1",
     "sendcom=9\n[connection]\nsendcom=1\n"},
    {"line breaks in a value become blanks", "", true, "connection", "con", "a\nb\r[x]",
     "[connection]\ncon=a b [x]\n"},
};

TEST_F(IniFileTest, WritesOnlyTheOneLine) {
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the file removed, then writes before unless noFile is set.
        QFile::remove(path());
        if (!c.noFile)
            put(c.before);
        IniFile f = ini();
        f.writeString(QString::fromUtf8(c.section), QString::fromUtf8(c.key), QString::fromUtf8(c.value));
        EXPECT_EQ(readBytes(path()), c.after);
    }
}

TEST_F(IniFileTest, WrittenIntegerReadsBack) {
    IniFile f = ini();
    // The second write replaces the line written by the first, and reading through the same object
    // sees each new value; the file ends up holding just two lines.
    f.writeInteger("connection", "sendcom", 0);
    EXPECT_EQ(f.readString("connection", "sendcom", "1"), "0");
    f.writeInteger("connection", "sendcom", 8);
    EXPECT_EQ(f.readString("connection", "sendcom", "1"), "8");
    EXPECT_EQ(readBytes(path()), QByteArray("[connection]\nsendcom=8\n"));
}

TEST_F(IniFileTest, WriteKeepsTheFileMode) {
    put("[connection]\nsendcom=1\n");
    // A mode other than the default one shows whether the write kept it.
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0640), 0);
    ini().writeInteger("connection", "sendcom", 2);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IniFileTest, SymlinkedFileIsWrittenThroughTheLink) {
    const QString target = dir.filePath(QStringLiteral("shared.ini"));
    writeBytes(target, "[connection]\nsendcom=1\n");
    // path() becomes a link to shared.ini; after the write it must still be a link, and the new
    // bytes must be in the target.
    ASSERT_TRUE(QFile::link(target, path()));
    ini().writeInteger("connection", "sendcom", 6);
    EXPECT_TRUE(QFileInfo(path()).isSymLink());
    EXPECT_EQ(readBytes(target), QByteArray("[connection]\nsendcom=6\n"));
}

// 0: the write failed with "Unable to write to <path>"; else what went wrong.
int attemptWrite(const QString& path) {
    // Its results are 1 if the write succeeded, 0 for SettingsWriteError naming the path, 2 for
    // any other error text and 3 for any other exception. They are small enough to serve as a
    // child's exit status.
    try {
        IniFile(path).writeInteger("connection", "sendcom", 5);
        return 1;
    } catch (const SettingsWriteError& e) {
        return e.text() == QStringLiteral("Unable to write to ") + path ? 0 : 2;
    } catch (...) {
        return 3;
    }
}

// Root may write anywhere, so as root the attempt runs in a child process
// under the unprivileged user "nobody".
int attemptWriteUnprivileged(const QString& path) {
    // A caller that is not root already lacks the privilege, so the write runs in this process.
    if (::geteuid() != 0)
        return attemptWrite(path);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is dropped before the user, since once the user has changed the process may no
        // longer change its group. _exit ends the child without running the parent's exit
        // handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(90);
        ::_exit(attemptWrite(path));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return 91;
    // The parent never reports 1 or 0 wrongly: 90 means the drop failed, 91 means fork or wait
    // failed, and 92 means the child did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
}

void setMode(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

struct FileStatus {
    uid_t owner;
    gid_t group;
    mode_t mode;
    // The defaulted == lets EXPECT_EQ compare owner, group and mode at once, and the << below
    // prints the mode in octal, for example 640.
    bool operator==(const FileStatus&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FileStatus& s) {
    return os << s.owner << ':' << s.group << ' ' << std::oct << s.mode << std::dec;
}

FileStatus statusOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    // The mask keeps the permission bits together with the setuid, setgid and sticky bits, and
    // drops the file type.
    return {st.st_uid, st.st_gid, mode_t(st.st_mode & 07777)};
}

// A group that is not root's primary one, for a file the way the package
// leaves it (root and the service's group).
gid_t otherGroup() {
    const group* g = ::getgrnam("dialout");
    // When no group of that name exists, the helper falls back to 65534.
    return g ? g->gr_gid : gid_t(65534);
}

// Root (the console run by an administrator) writes the packaged settings:
// owner, group and mode stay, directly and through a link.
TEST_F(IniFileTest, WriteKeepsOwnerGroupAndModeDirectlyAndThroughALink) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file another owner and group";
    const QString target = dir.filePath(QStringLiteral("shared.ini"));
    const QString link = dir.filePath(QStringLiteral("modem2.ini"));
    writeBytes(target, "[connection]\nsendcom=1\n");
    ASSERT_EQ(::chown(QFile::encodeName(target).constData(), 65534, otherGroup()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    // The link is relative, yet symLinkTarget() gives the absolute path, which must equal target.
    ASSERT_TRUE(QFile::link(QStringLiteral("shared.ini"), link));  // relative, as ln -s makes it
    const FileStatus packaged{65534, otherGroup(), 0640};

    // Root writes the file both by its own path and through the link, and each time owner, group
    // and mode must stay as packaged.
    IniFile(target).writeInteger("connection", "sendcom", 2);
    EXPECT_EQ(statusOf(target), packaged);
    IniFile(link).writeInteger("connection", "sendcom", 3);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), target);
    EXPECT_EQ(statusOf(target), packaged);
    EXPECT_EQ(readBytes(target), QByteArray("[connection]\nsendcom=3\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              (QStringList{"modem2.ini", "shared.ini"}));  // no temporary file left
}

// A writer that is not root cannot give the file away: it becomes the owner,
// keeps a group of its own, and a group it is not in gets no more than others.
TEST_F(IniFileTest, UnprivilegedWriteKeepsTheModeAndAGroupOfItsOwn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play the other user";
    // The write cannot succeed in a directory that is read-only even when the file itself is
    // writable (see the failed-write test), so the directory is opened to the unprivileged writer.
    setMode(dir.path(), 0777);
    const struct {
        const char* name;
        bool memberOfGroup;
        mode_t before;
        FileStatus after;
    } cases[] = {
        {"writer in the file's group", true, 0660, {65534, otherGroup(), 0660}},
        {"writer outside the file's group", false, 0666, {65534, 65534, 0666}},
        {"the group had more than others", false, 0676, {65534, 65534, 0666}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QStringLiteral("group.ini"));
        QFile::remove(file);
        writeBytes(file, "[connection]\nsendcom=1\n");
        // The file is owned by root with the other group, so the writer, 65534, never starts out
        // as its owner.
        ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 0, otherGroup()), 0);
        setMode(file, c.before);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // setgroups with a count of zero clears the supplementary groups, so whether the
            // writer is in the file's group depends only on memberOfGroup. It has to run before
            // setuid, while the child is still root.
            const gid_t groups[] = {otherGroup()};
            if (::setgroups(c.memberOfGroup ? 1 : 0, groups) != 0 || ::setgid(65534) != 0 ||
                ::setuid(65534) != 0)
                ::_exit(90);
            ::_exit(attemptWrite(file));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // An exit status of 1 means that attemptWrite succeeded, so any other status ends the case
        // before the file is checked.
        ASSERT_EQ(WEXITSTATUS(status), 1);
        // With mode 0676, the group's 7 goes down to the others' 6, giving 0666.
        EXPECT_EQ(statusOf(file), c.after);
        EXPECT_EQ(readBytes(file), QByteArray("[connection]\nsendcom=5\n"));
    }
}

TEST_F(IniFileTest, FailedWriteNamesThePathAndLeavesTheFile) {
    const QByteArray before = "[connection]\nsendcom=1\ncon=keep\n";
    // 0755 on the top directory lets the unprivileged writer pass through it without writing
    // there, so a file in the missing nowhere directory cannot be created either.
    setMode(dir.path(), 0755);
    const QString roDir = dir.filePath(QStringLiteral("ro"));
    const QString rwDir = dir.filePath(QStringLiteral("rw"));
    QDir().mkpath(roDir);
    QDir().mkpath(rwDir);
    const QString inRoDir = roDir + QStringLiteral("/sys.ini");
    const QString roFile = rwDir + QStringLiteral("/sys.ini");
    writeBytes(inRoDir, before);
    writeBytes(roFile, before);
    setMode(inRoDir, 0666);  // the file could be written in place, the directory not
    setMode(roDir, 0555);
    setMode(rwDir, 0777);
    setMode(roFile, 0444);
    const QString isDir = dir.filePath(QStringLiteral("isdir"));
    QDir().mkpath(isDir);

    const QString writable = rwDir + QStringLiteral("/other.ini");
    writeBytes(writable, before);
    setMode(writable, 0666);

    // The same user succeeds where it may write: the failures are the file's.
    EXPECT_EQ(attemptWriteUnprivileged(writable), 1);
    EXPECT_NE(readBytes(writable), before);

    const struct {
        const char* name;
        QString path;
    } cases[] = {
        {"read-only directory, writable file", inRoDir},
        {"read-only file", roFile},
        {"missing directory", dir.filePath(QStringLiteral("nowhere/sys.ini"))},
        {"a directory in the file's place", isDir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attemptWriteUnprivileged(c.path), 0);
        // In the missing-directory and directory cases there is no regular file whose bytes could
        // be compared.
        if (QFileInfo(c.path).isFile()) {
            EXPECT_EQ(readBytes(c.path), before);
        }
    }
    // Only sys.ini may remain in the read-only directory.
    EXPECT_EQ(QDir(roDir).entryList(QDir::Files | QDir::Hidden),
              QStringList{"sys.ini"});  // no stray temp file
    // The mode goes back to 0755 because removing sys.ini needs write permission on ro, so the
    // temporary directory can then be cleaned up.
    setMode(roDir, 0755);
}

TEST_F(IniFileTest, HostileFilesGiveDefaultsOrTheirValue) {
    // A 1 MB line before the key and a 1 MB value.
    put("[connection]\njunk=" + QByteArray(1 << 20, 'j') + "\nsendcom=3\ncon=" + QByteArray(1 << 20, 'c') +
        "\n");
    // The 1 MB line in front does not hide sendcom, and the 1 MB value comes back cut to 2047
    // characters.
    EXPECT_EQ(ini().readString("connection", "sendcom", "1"), "3");
    EXPECT_EQ(ini().readString("connection", "con", "").size(), 2047);

    // Binary noise with NUL bytes, and no section at all.
    QByteArray noise;
    for (int i = 0; i < 65536; ++i)
        noise += char((i * 7919) & 0xFF);
    put(noise);
    // With no match in this file, both reads give their defaults.
    EXPECT_EQ(ini().readString("connection", "sendcom", "1"), "1");
    EXPECT_TRUE(ini().readBool("connection", "isAuto", true));
}

// Random bytes, built from the characters that matter to the format: reading
// never crashes, and a written value always reads back.
TEST_F(IniFileTest, RandomFilesNeverBreakReadingOrWriting) {
    // The fixed seed makes every run produce the same 400 files, so a failure repeats and the
    // round printed with it can be traced.
    std::mt19937 rng(20261216);
    // The literal holds a NUL in the middle. sizeof minus one drops only the terminator, so the
    // inner NUL can still be picked.
    const char alphabet[] = "[]=;\"' \t\r\n\0xcon\xEF\xBB\xBF\xFF\xC3";
    const QString sections[] = {"connection", "ports", "CONNECTION", ""};
    const QString keys[] = {"sendcom", "con", "isAuto", "1", ""};
    for (int round = 0; round < 400; ++round) {
        QByteArray bytes;
        const int size = std::uniform_int_distribution<int>(0, 3000)(rng);
        for (int i = 0; i < size; ++i) {
            // About two bytes in three come from the alphabet, and the rest are any byte at all.
            const bool structural = rng() % 3 != 0;
            bytes += structural ? alphabet[rng() % (sizeof alphabet - 1)] : char(rng() & 0xFF);
        }
        // Every fourth file starts with the section, so the write below also replaces keys in
        // sections that already exist, not only new ones.
        if (round % 4 == 0)
            bytes.prepend("[connection]\n");
        put(bytes);
        IniFile f = ini();
        // The results are discarded, because what counts here is only that no read crashes on any
        // of the section and key names, the empty ones included.
        for (const QString& s : sections)
            for (const QString& k : keys) {
                (void)f.readString(s, k, QStringLiteral("d"));
                (void)f.readBool(s, k, true);
                (void)f.readInteger(s, k, 1);
            }
        (void)f.readKeys(QStringLiteral("ports"));
        (void)Settings(f).ports();

        const QString value = QStringLiteral("v%1").arg(round);
        f.writeString(QStringLiteral("connection"), QStringLiteral("sendcom"), value);
        // Whatever bytes came before, the value just written must read back through the same
        // object.
        ASSERT_EQ(f.readString(QStringLiteral("connection"), QStringLiteral("sendcom"), QString()), value)
            << "round " << round;
    }
}

}  // namespace
