// What the programs read from "sys.ini": its path, each key's typed reader
// (a bad value gives the default and one report), the port map; and the
// README's settings section, which lists every key of the table.
#include "core/Settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

using namespace smsdp;

namespace {

TEST(SettingsPath, IsBesideTheExecutable) {
    const struct {
        const char* exe;
        const char* expected;
    } cases[] = {
        {"/opt/smsdp/bin/smsdp", "/opt/smsdp/bin/sys.ini"},
        {"/smsdp", "/sys.ini"},
        {"/opt/sms dp/短信/smsdp", "/opt/sms dp/短信/sys.ini"},
        {"/opt/smsdp/", "/opt/smsdp/sys.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(settingsPathFor(QString::fromUtf8(c.exe)).toStdString(), c.expected);
    }
}

class SettingsFile : public ::testing::Test {
protected:
    IniFile with(const QByteArray& bytes) {
        const QString p = dir.filePath(QStringLiteral("sys.ini"));
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return IniFile(p);
    }
    QTemporaryDir dir;
};

TEST_F(SettingsFile, PollIntervalIsAPositiveIntegerOrTheDefault) {
    const struct {
        const char* line;
        int expected;
    } cases[] = {
        {"interval=500", 500},
        {"interval=0", kDefaultInterval},
        {"interval=-5", kDefaultInterval},
        {"interval=abc", kDefaultInterval},
        {"interval=", kDefaultInterval},
        {"interval=0x10", 16},
        {"interval=99999999999", kDefaultInterval},
        {"", kDefaultInterval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const IniFile ini = with(QByteArray("[connection]\n") + c.line + "\n");
        EXPECT_EQ(Settings(ini).interval(), c.expected);
    }
    const IniFile absent(dir.filePath(QStringLiteral("absent.ini")));
    EXPECT_EQ(Settings(absent).interval(), kDefaultInterval);
}

TEST_F(SettingsFile, PortMapTakesNumberedNonEmptyEntries) {
    const IniFile ini = with(
        "[connection]\n3=/dev/wrong\n"
        "[ports]\n"
        "3=/dev/serial/by-id/usb-modem\n"
        "0=/dev/ircomm1\n"
        "3=/dev/second\n"
        "4=\n"
        "-1=/dev/neg\n"
        "+5=/dev/plus\n"
        "x=/dev/x\n"
        " 7 = /dev/ttyUSB0 \n"
        "99999999999=/dev/huge\n");
    const std::map<int, QString> expected = {
        {0, "/dev/ircomm1"}, {3, "/dev/serial/by-id/usb-modem"}, {7, "/dev/ttyUSB0"}};
    EXPECT_EQ(Settings(ini).ports(), expected);
}

// A value that is present and not valid gives the default, and is reported
// once with the file, the key, the value and what was taken; a good value,
// or the same bad one read again, reports nothing.
TEST_F(SettingsFile, ABadValueIsReportedOnceWithTheDefaultTaken) {
    const IniFile ini = with(
        "[connection]\n"
        "interval=abc\nclaimTimeout=0\npartsTimeout=99999999\nreports=yes\nisAuto=on\nsendcom=COM3\n");
    QStringList lines;
    const Settings keys(ini, [&](const QString& line) { lines << line; });
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(keys.interval(), kDefaultInterval);
        EXPECT_EQ(keys.claimTimeout().count(), kDefaultClaimTimeoutS);
        EXPECT_EQ(keys.partsTimeout().count(), kDefaultPartsTimeoutS);
        EXPECT_FALSE(keys.reports());
        EXPECT_TRUE(keys.isAuto());
        EXPECT_EQ(keys.sendcom(), "COM3");  // shown as it stands
    }
    const QString at = QStringLiteral("settings: %1: [connection] ").arg(ini.path());
    const QStringList expected = {
        at + "interval=abc is not a whole number from 1 to 2147483647: 10000 taken",
        at + "claimTimeout=0 is not a whole number from 1 to 86400: 600 taken",
        at + "partsTimeout=99999999 is not a whole number from 1 to 86400: 300 taken",
        at + "reports=yes is not a whole number (0 = off): 0 taken",
        at + "isAuto=on is not a whole number (0 = off): 1 taken",
        at + "sendcom=COM3 is not a port number: port 1 for the automatic connection taken",
    };
    EXPECT_EQ(lines, expected);

    lines.clear();
    const IniFile goodFile =
        with("[connection]\ninterval=0x10\nclaimTimeout=60\nreports=1\nisAuto=0\nsendcom=3\n");
    const Settings good(goodFile, [&](const QString& line) { lines << line; });
    EXPECT_EQ(good.interval(), 16);
    EXPECT_EQ(good.claimTimeout().count(), 60);
    EXPECT_TRUE(good.reports());
    EXPECT_FALSE(good.isAuto());
    EXPECT_EQ(good.sendcom(), "3");
    EXPECT_EQ(lines, QStringList());
}

// The README's settings section names every key of the table.
TEST(SettingsTable, TheReadmeListsEveryKey) {
    QFile readme(QStringLiteral(SMSDP_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const qsizetype start = text.indexOf(QStringLiteral("\n## Settings"));
    ASSERT_GE(start, 0);
    const qsizetype end = text.indexOf(QStringLiteral("\n## "), start + 1);
    const QString section = text.mid(start, end - start);
    for (const SettingKey& k : settingKeys()) {
        SCOPED_TRACE(k.key);
        EXPECT_TRUE(section.contains(QStringLiteral("`[%1]`").arg(QString::fromLatin1(k.section))));
        if (k.type != SettingType::PortMap)
            EXPECT_TRUE(section.contains(QStringLiteral("| `%1` |").arg(QString::fromLatin1(k.key))));
    }
}

// How often `path` is opened while `f` runs (inotify's IN_OPEN events; the
// closes are watched too, since inotify merges a repeat of the last event).
template <typename F>
int opensDuring(const QString& path, F&& f) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(::inotify_add_watch(fd, QFile::encodeName(path).constData(), IN_OPEN | IN_CLOSE), 0);
    f();
    int opens = 0;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            opens += (e->mask & IN_OPEN) || (e->mask & IN_Q_OVERFLOW) ? 1 : 0;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    ::close(fd);
    return opens;
}

// A map of many ports comes from one reading of the file, not one per key
// (which took minutes for this one); bench_core_ports has the figures.
TEST_F(SettingsFile, PortMapOfSixteenThousandEntriesIsReadInOneReading) {
    constexpr int kPorts = 16000;
    QByteArray bytes = "[connection]\nsendcom=1\n[ports]\n";
    std::map<int, QString> expected;
    for (int n = 0; n < kPorts; ++n) {
        const QString device = QStringLiteral("/dev/serial/by-id/usb-modem-%1").arg(n);
        bytes += QByteArray::number(n) + '=' + device.toUtf8() + '\n';
        expected.emplace(n, device);
    }
    // A later appearance of the section adds keys, and repeats none.
    bytes += "[Ports]\n7=/dev/again\n16000=/dev/last\n";
    expected.emplace(16000, QStringLiteral("/dev/last"));
    const IniFile ini = with(bytes);
    std::map<int, QString> ports;
    EXPECT_EQ(opensDuring(ini.path(), [&] { ports = Settings(ini).ports(); }), 1);
    EXPECT_EQ(ports, expected);
}

}  // namespace
