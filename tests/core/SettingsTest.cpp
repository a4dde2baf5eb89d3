// What the gateway reads from "sys.ini": its path, the poll interval and the port map.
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
        EXPECT_EQ(pollInterval(with(QByteArray("[connection]\n") + c.line + "\n")), c.expected);
    }
    EXPECT_EQ(pollInterval(IniFile(dir.filePath(QStringLiteral("absent.ini")))), kDefaultInterval);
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
    EXPECT_EQ(portDevices(ini), expected);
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
    EXPECT_EQ(opensDuring(ini.path(), [&] { ports = portDevices(ini); }), 1);
    EXPECT_EQ(ports, expected);
}

}  // namespace
