// What the gateway reads from "sys.ini": its path, the poll interval and the port map.
#include "core/Settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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

}  // namespace
