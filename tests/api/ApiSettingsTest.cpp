// The [api] section of sys.ini: its defaults, its values, and a bad value
// reported once and replaced by the default, as every section's are.
#include "core/IniFile.h"
#include "core/Settings.h"
#include "tests/support/ScratchFiles.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace smsdp::test {
namespace {

// Writes `body` as sys.ini in a fresh directory and reads it back with IniFile. Each call
// overwrites the same file.
class ApiSettingsFile : public ::testing::Test {
protected:
    IniFile with(const QByteArray& body) {
        writeFile(dir_.file(QStringLiteral("sys.ini")), body);
        return IniFile(dir_.file(QStringLiteral("sys.ini")));
    }
    TempDir dir_;
};

// With no [api] section every value is its default, and listen is loopback only on port 8080.
TEST_F(ApiSettingsFile, DefaultsListenOnLoopbackWithTheBounds) {
    const IniFile ini = with("[connection]\ncon=sqlite:/tmp/x.db\n");
    const ApiSettings a = Settings(ini).api();
    EXPECT_EQ(a.listen, "127.0.0.1:8080");
    EXPECT_TRUE(a.cert.isEmpty());
    EXPECT_TRUE(a.key.isEmpty());
    EXPECT_EQ(a.maxConnections, 2048);
    EXPECT_EQ(a.maxBodyBytes, 65536);
    EXPECT_EQ(a.maxHeaderBytes, 16384);
    EXPECT_EQ(a.headerTimeoutS, 10);
    EXPECT_EQ(a.idleTimeoutS, 60);
    EXPECT_EQ(a.ratePerMinute, 600);
    EXPECT_FALSE(a.kannel);
}

// The section name in capitals, blanks around "=" and a hex maxBody (0x800 = 2048) are all read.
// rate=0 is within its range, 0 to 1000000, so nothing is reported and lines stays empty.
TEST_F(ApiSettingsFile, ValuesAreReadAndBadOnesGiveTheDefaultOnce) {
    const IniFile ini = with(
        "[API]\nlisten = [::1]:9090\ncert=/etc/smsdp/api.pem\nkey=/etc/smsdp/api.key\nmaxConnections=10\n"
        "maxBody=0x800\nmaxHeader=2048\nheaderTimeout=3\nidleTimeout=5\nrate=0\nkannel=1\n");
    QStringList lines;
    // The second argument receives each problem line the settings report.
    const Settings good(ini, [&](const QString& l) { lines << l; });
    const ApiSettings a = good.api();
    EXPECT_EQ(a.listen, "[::1]:9090");
    EXPECT_EQ(a.cert, "/etc/smsdp/api.pem");
    EXPECT_EQ(a.key, "/etc/smsdp/api.key");
    EXPECT_EQ(a.maxConnections, 10);
    EXPECT_EQ(a.maxBodyBytes, 2048);
    EXPECT_EQ(a.maxHeaderBytes, 2048);
    EXPECT_EQ(a.headerTimeoutS, 3);
    EXPECT_EQ(a.idleTimeoutS, 5);
    EXPECT_EQ(a.ratePerMinute, 0);
    EXPECT_TRUE(a.kannel);
    EXPECT_EQ(lines, QStringList());

    // Every value here is out of range or not a number. listen is empty: it falls back to the
    // default without a line, since the expected list below has none for it.
    const IniFile badFile = with(
        "[api]\nlisten=\nmaxConnections=0\nmaxBody=100\nmaxHeader=abc\nheaderTimeout=-1\nidleTimeout=999999\n"
        "rate=lots\nkannel=yes\n");
    const Settings bad(badFile, [&](const QString& l) { lines << l; });
    const ApiSettings b = bad.api();
    // The second api() call must add no lines, because each bad value is reported once per
    // Settings object.
    bad.api();                              // each bad value is said once
    EXPECT_EQ(b.listen, "127.0.0.1:8080");  // empty: the default
    EXPECT_EQ(b.maxConnections, 2048);
    EXPECT_EQ(b.maxBodyBytes, 65536);
    EXPECT_EQ(b.maxHeaderBytes, 16384);
    EXPECT_EQ(b.headerTimeoutS, 10);
    EXPECT_EQ(b.idleTimeoutS, 60);
    EXPECT_EQ(b.ratePerMinute, 600);
    EXPECT_FALSE(b.kannel);
    // Each report names the file and the section, then gives the bad key=value, the allowed range
    // and the default taken. For example, maxBody=100 is below 1024, so 65536 is taken.
    const QString at = QStringLiteral("settings: %1: [api] ").arg(badFile.path());
    const QStringList expected = {
        at + "maxConnections=0 is not a whole number from 1 to 1000000: 2048 taken",
        at + "maxBody=100 is not a whole number from 1024 to 67108864: 65536 taken",
        at + "maxHeader=abc is not a whole number from 1024 to 1048576: 16384 taken",
        at + "headerTimeout=-1 is not a whole number from 1 to 3600: 10 taken",
        at + "idleTimeout=999999 is not a whole number from 1 to 86400: 60 taken",
        at + "rate=lots is not a whole number from 0 to 1000000: 600 taken",
        at + "kannel=yes is not a whole number (0 = off): 0 taken",
    };
    EXPECT_EQ(lines, expected);
}

// parseListenAddress takes HOST:PORT with a port from 0 to 65535 and trims blanks around it. An
// IPv6 host must be in brackets and comes back without them. A missing part, a scheme, or a blank
// inside the host gives no value.
TEST(ListenAddress, HostAndPortFormsAreReadAndOthersAreNot) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:8443", true, "::1", 8443},
        {"[::]:0", true, "::", 0},
        {" localhost:65535 ", true, "localhost", 65535},
        {"api.example.org:8080", true, "api.example.org", 8080},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":8080", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
        {"::1:8080", false, "", 0},  // IPv6 needs its brackets
        {"[::1]8080", false, "", 0},
        {"[]:8080", false, "", 0},
        {"http://127.0.0.1:8080", false, "", 0},
        {"a b:8080", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = parseListenAddress(QString::fromLatin1(c.text));
        ASSERT_EQ(bool(a), c.ok);
        if (!a)
            continue;
        EXPECT_EQ(a->host, QString::fromLatin1(c.host));
        EXPECT_EQ(a->port, c.port);
    }
    // The configuration check reads listen= by the same rule.
    const SettingKey* k = settingKeyFor(QStringLiteral("api"), QStringLiteral("listen"));
    ASSERT_TRUE(k);
    EXPECT_FALSE(settingValueProblem(*k, QStringLiteral("listen"), QStringLiteral("[::1]:8080")));
    const auto p = settingValueProblem(*k, QStringLiteral("listen"), QStringLiteral("8080"));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->error);
}

}  // namespace
}  // namespace smsdp::test
