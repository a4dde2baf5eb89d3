// Start-up: what the window takes from sys.ini, the database open, and the
// automatic connection with its port scan.
#include "tests/ui/ConsoleFixture.h"

#include "core/IniFile.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace smsdp::ui::test {
namespace {

// The plain message shown once when the database cannot be opened at start-up.
const QString kDbFailed = QStringLiteral("数据库连接失败");

// One start-up scenario. connection is the whole body written under [connection] (nullopt writes
// no sys.ini at all); the other fields are what the window must show afterwards.
struct StartCase {
    const char* name;
    std::optional<QByteArray> connection;  // nullopt: no sys.ini at all
    QString portField;
    int interval;
    bool dbFails;
};

// For each case a fresh window is built from sys.ini. sendcom is taken as text into Edit1 (default
// "1"), and interval becomes the timer period, where non-numeric, zero or negative values keep
// 10000 ms. kDbFailed appears exactly when the database fails to open. Creating the window never
// starts Timer1, never touches the modem, and leaves the banner empty.
TEST_F(ConsoleTest, StartUpReadsTheSettingsAndOpensTheDatabase) {
    const QByteArray con = "con=" + connectionString_.toUtf8() + "\n";
    const StartCase cases[] = {
        {"no sys.ini", std::nullopt, QStringLiteral("1"), 10000, true},
        {"empty section", QByteArray(), QStringLiteral("1"), 10000, true},
        {"working database", con, QStringLiteral("1"), 10000, false},
        {"port abc kept as text", con + "sendcom=abc\n", QStringLiteral("abc"), 10000, false},
        {"port 12", con + "sendcom=12\n", QStringLiteral("12"), 10000, false},
        {"database in a missing directory", "con=sqlite:/nonexistent/smsdp/sms.db\n", QStringLiteral("1"),
         10000, true},
        {"unknown connection string", "con=nothing we know\n", QStringLiteral("1"), 10000, true},
        {"interval 2000", con + "interval=2000\n", QStringLiteral("1"), 2000, false},
        {"interval abc", con + "interval=abc\n", QStringLiteral("1"), 10000, false},
        {"interval 0", con + "interval=0\n", QStringLiteral("1"), 10000, false},
        {"interval -5", con + "interval=-5\n", QStringLiteral("1"), 10000, false},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        clearMessages();
        // Removing the file first keeps one case's sys.ini from carrying over into the next.
        QFile::remove(iniPath_);
        if (c.connection)
            writeIni(*c.connection);
        Tsmsdp& w = open();
        EXPECT_EQ(w.Edit1->text(), c.portField);
        EXPECT_EQ(w.Timer1->interval(), c.interval);
        EXPECT_FALSE(w.Timer1->isActive());
        EXPECT_TRUE(w.Button1->isEnabled());
        EXPECT_TRUE(w.Label3->text().isEmpty());
        EXPECT_EQ(shown(MessageKind::Plain),
                  c.dbFails ? std::vector<QString>{kDbFailed} : std::vector<QString>{});
        EXPECT_TRUE(shown(MessageKind::ErrorReport).empty());
        EXPECT_EQ(w.connection().isOpen(), !c.dbFails);
        EXPECT_TRUE(modem().connectionPorts.empty()) << "creating the window must not reach the modem";
        // Destroying the window before the next case means each case starts from a window built
        // only by its own settings.
        window_.reset();
    }
}

// 7 + 2993 = 3000 characters; only the first 2047 are kept as the connection string, which then
// fails to open.
TEST_F(ConsoleTest, OverlongConnectionStringIsCutAt2047Characters) {
    const QByteArray longCon = "sqlite:" + QByteArray(2993, 'x');  // 3000 characters
    writeIni("con=" + longCon + "\n");
    Tsmsdp& w = open();
    EXPECT_EQ(w.connection().connectionString(), QString::fromLatin1(longCon.left(2047)));
    EXPECT_EQ(shown(MessageKind::Plain), std::vector<QString>{kDbFailed});
}

// A missing sys.ini still yields a window with port field "1"; FormShow then tries ports 1 to 8 in
// order, and reading does not create the file.
TEST_F(ConsoleTest, NoSettingsFileStillStartsAndScansFromPortOne) {
    Tsmsdp& w = open(dir_.file(QStringLiteral("absent/sys.ini")));
    EXPECT_EQ(shown(MessageKind::Plain), std::vector<QString>{kDbFailed});
    // Without sys.ini there is no port map: keep the scan off the real serial ports.
    for (int port = 1; port <= 8; ++port)
        Sms_SetPortDevice(port, "/nonexistent/smsdp-test-port");
    w.FormShow();
    EXPECT_EQ(modem().connectionPorts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(QFile::exists(dir_.file(QStringLiteral("absent/sys.ini"))))
        << "reading must not create the file";
}

struct AutoCase {
    const char* name;
    QByteArray line;  // in [connection]
    bool connects;
};

// Automatic connection stays on when isAuto is absent, empty, text, negative or a nonzero hex
// value. Only values that read as zero turn it off: "0", "00", "0x0" and "0X0".
TEST_F(ConsoleTest, AutomaticConnectionFollowsIsAuto) {
    const AutoCase cases[] = {
        {"absent", "", true},           {"1", "isAuto=1\n", true},       {"0", "isAuto=0\n", false},
        {"abc", "isAuto=abc\n", true},  {"empty", "isAuto=\n", true},    {"0x0", "isAuto=0x0\n", false},
        {"0X0", "isAuto=0X0\n", false}, {"0x10", "isAuto=0x10\n", true}, {"-1", "isAuto=-1\n", true},
        {"00", "isAuto=00\n", false},
    };
    for (const AutoCase& c : cases) {
        SCOPED_TRACE(c.name);
        smsdp::test::resetModem();
        Tsmsdp& w = openWith("sendcom=1\n" + c.line);
        w.FormShow();
        EXPECT_EQ(!modem().connectionPorts.empty(), c.connects);
        EXPECT_EQ(connectedState(w), c.connects);
        window_.reset();
    }
}

struct ScanCase {
    const char* name;
    QByteArray sendcom;            // the [connection] line, may be empty
    std::optional<int> modemPort;  // where the simulator answers
    std::vector<int> tried;
    QString portField;  // afterwards
    QString stored;     // "sendcom" in sys.ini afterwards ("-" for absent)
};

// The configured port is tried first, then ports 1 to 8 in order, stopping at the first that
// answers; for example sendcom=5 with the modem on 3 tries 5, 1, 2, 3. A non-numeric sendcom skips
// the first try, and port 9 is never scanned. A found port is written to Edit1 and to sendcom in
// sys.ini; otherwise both stay as they were and nothing is shown.
TEST_F(ConsoleTest, AutomaticConnectionScansOneToEightAfterTheConfiguredPort) {
    const ScanCase cases[] = {
        {"5, modem on 3", "sendcom=5\n", 3, {5, 1, 2, 3}, QStringLiteral("3"), QStringLiteral("3")},
        {"3, modem on 3", "sendcom=3\n", 3, {3}, QStringLiteral("3"), QStringLiteral("3")},
        {"0, no modem",
         "sendcom=0\n",
         std::nullopt,
         {0, 1, 2, 3, 4, 5, 6, 7, 8},
         QStringLiteral("0"),
         QStringLiteral("0")},
        {"0, modem on infrared", "sendcom=0\n", 0, {0}, QStringLiteral("0"), QStringLiteral("0")},
        {"12, no modem",
         "sendcom=12\n",
         std::nullopt,
         {12, 1, 2, 3, 4, 5, 6, 7, 8},
         QStringLiteral("12"),
         QStringLiteral("12")},
        {"12, modem on 8",
         "sendcom=12\n",
         8,
         {12, 1, 2, 3, 4, 5, 6, 7, 8},
         QStringLiteral("8"),
         QStringLiteral("8")},
        {"abc, no modem",
         "sendcom=abc\n",
         std::nullopt,
         {1, 2, 3, 4, 5, 6, 7, 8},
         QStringLiteral("abc"),
         QStringLiteral("abc")},
        {"abc, modem on 2", "sendcom=abc\n", 2, {1, 2}, QStringLiteral("2"), QStringLiteral("2")},
        {"absent, modem on 1", "", 1, {1}, QStringLiteral("1"), QStringLiteral("1")},
        {"absent, no modem",
         "",
         std::nullopt,
         {1, 2, 3, 4, 5, 6, 7, 8},
         QStringLiteral("1"),
         QStringLiteral("-")},
        {"9, modem on 9: never scanned",
         "sendcom=1\n",
         9,
         {1, 2, 3, 4, 5, 6, 7, 8},
         QStringLiteral("1"),
         QStringLiteral("1")},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        smsdp::test::resetModem();
        Tsmsdp& w = openWith(c.sendcom, c.modemPort);
        w.FormShow();
        EXPECT_EQ(modem().connectionPorts, c.tried);
        EXPECT_EQ(w.Edit1->text(), c.portField);
        EXPECT_EQ(smsdp::IniFile(iniPath_).readString(QStringLiteral("connection"), QStringLiteral("sendcom"),
                                                      QStringLiteral("-")),
                  c.stored);
        // A connection counts as made only when the last port tried is the one where the simulator
        // answers.
        const bool found = c.tried.size() > 0 && c.modemPort && c.tried.back() == *c.modemPort;
        EXPECT_EQ(connectedState(w), found);
        EXPECT_EQ(w.Label3->text(), found ? QStringLiteral("连接成功,芯片为:MODEMSIM GSM 1.0!") : QString());
        EXPECT_TRUE(shownMessages().empty()) << "a failed scan is silent";
        window_.reset();
    }
}

// Connecting rewrites only sendcom, here from 5 to the found 3. con, the [ports] entry and the
// foreign [other] section must all survive the write.
TEST_F(ConsoleTest, ConnectingKeepsTheRestOfSysIni) {
    writeIni(standardConnection() + "sendcom=5\nisAuto=1\n", 3);
    smsdp::test::writeFile(iniPath_, smsdp::test::readFile(iniPath_) + "[other]\nkey=value\n");
    Tsmsdp& w = open();
    w.FormShow();
    ASSERT_TRUE(connectedState(w));
    const smsdp::IniFile ini(iniPath_);
    EXPECT_EQ(ini.readString(QStringLiteral("connection"), QStringLiteral("sendcom"), {}),
              QStringLiteral("3"));
    EXPECT_EQ(ini.readString(QStringLiteral("connection"), QStringLiteral("con"), {}), connectionString_);
    EXPECT_EQ(ini.readString(QStringLiteral("other"), QStringLiteral("key"), {}), QStringLiteral("value"));
    EXPECT_EQ(ini.readString(QStringLiteral("ports"), QStringLiteral("3"), {}),
              QString::fromStdString(sim_.devicePath()));
}

}  // namespace
}  // namespace smsdp::ui::test
