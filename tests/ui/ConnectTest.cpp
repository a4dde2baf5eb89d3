// The operator's connect and disconnect, and a settings file that cannot be written.
#include "tests/ui/ConsoleFixture.h"

#include "core/Error.h"
#include "core/IniFile.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace smsdp::ui::test {
namespace {

// The banner the console shows after a successful connect to the simulator.
const QString kBannerOk = QStringLiteral("连接成功,芯片为:MODEMSIM GSM 1.0!");

// The "-" default tells a missing sendcom key apart from any stored port.
QString storedPort(const QString& ini) {
    return smsdp::IniFile(ini).readString(QStringLiteral("connection"), QStringLiteral("sendcom"),
                                          QStringLiteral("-"));
}

TEST_F(ConsoleTest, ConnectOnTheTypedPortStoresIt) {
    // The simulator sits on port 7 while sys.ini says 1, so the connect must use the typed port
    // and only then store 7.
    Tsmsdp& w = openWith("sendcom=1\n", 7);
    w.Edit1->setText(QStringLiteral("7"));
    w.Button1Click();
    EXPECT_EQ(modem().connectionPorts, std::vector<int>{7});
    EXPECT_TRUE(connectedState(w));
    EXPECT_EQ(w.Label3->text(), kBannerOk);
    EXPECT_EQ(storedPort(iniPath_), QStringLiteral("7"));
    // The interval comes from standardConnection's interval=3600000, so the timer runs but never
    // fires during the test.
    EXPECT_EQ(w.Timer1->interval(), 3600000);
}

TEST_F(ConsoleTest, ConnectWhereNoModemAnswersSaysSoAndChangesNothingElse) {
    // The simulator is on port 2 and the typed port 4 maps to a nonexistent device, so the single
    // connect attempt fails.
    Tsmsdp& w = openWith("sendcom=1\n", 2);
    w.Edit1->setText(QStringLiteral("4"));
    w.Button1Click();
    EXPECT_EQ(modem().connectionPorts, std::vector<int>{4});
    EXPECT_EQ(w.Label3->text(), QStringLiteral("连接失败!"));
    EXPECT_TRUE(w.Button1->isEnabled());
    EXPECT_FALSE(w.Timer1->isActive());
    // A failed connect leaves the stored sendcom at 1.
    EXPECT_EQ(storedPort(iniPath_), QStringLiteral("1"));
}

TEST_F(ConsoleTest, PortFieldThatIsNotAnIntegerIsReportedAndNothingHappens) {
    // Empty text and "1.5" are rejected like "abc"; each gets a fresh window, dropped at the end
    // of the pass.
    for (const QString& text : {QStringLiteral("abc"), QString(), QStringLiteral("1.5")}) {
        Tsmsdp& w = openWith("sendcom=1\n");
        w.Edit1->setText(text);
        try {
            w.Button1Click();
            ADD_FAILURE() << "accepted '" << text.toStdString() << "'";
        } catch (const smsdp::Error& e) {
            // The message quotes the field as typed, e.g. "'1.5' is not a valid integer value".
            EXPECT_EQ(e.text(), QStringLiteral("'%1' is not a valid integer value").arg(text));
        }
        EXPECT_TRUE(modem().connectionPorts.empty());
        EXPECT_TRUE(w.Label3->text().isEmpty());
        EXPECT_TRUE(w.Button1->isEnabled());
        window_.reset();
    }
}

TEST_F(ConsoleTest, ClickedConnectErrorReachesTheErrorReportAndTheWindowGoesOn) {
    Tsmsdp& w = openWith("sendcom=1\nisAuto=0\n", 3);
    w.show();
    w.Edit1->setText(QStringLiteral("abc"));
    // A real click goes through the event loop, so the thrown error ends up in the error report,
    // not in the test; processUntil waits for it to be recorded.
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    ASSERT_TRUE(processUntil([] { return !shown(MessageKind::ErrorReport).empty(); }, 5000));
    EXPECT_EQ(shown(MessageKind::ErrorReport),
              std::vector<QString>{QStringLiteral("'abc' is not a valid integer value")});
    EXPECT_TRUE(modem().connectionPorts.empty());

    // The button still works after the failed event.
    w.Edit1->setText(QStringLiteral("3"));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    // Button1 turning disabled is the sign that the connect succeeded.
    EXPECT_TRUE(processUntil([&] { return !w.Button1->isEnabled(); }, 5000));
    EXPECT_EQ(w.Label3->text(), kBannerOk);
    // Still one report: the second click added none.
    EXPECT_EQ(shown(MessageKind::ErrorReport).size(), 1u);
    w.hide();
}

TEST_F(ConsoleTest, DisconnectCallsTheLibraryEvenWhenNotConnected) {
    Tsmsdp& w = openWith("sendcom=1\n");
    // Nothing is connected yet, yet the library's disconnect is still called once.
    w.Button2Click();
    EXPECT_EQ(modem().disconnections, 1);
    EXPECT_EQ(w.Label3->text(), QStringLiteral("已断开!"));
    EXPECT_TRUE(w.Button1->isEnabled());
    EXPECT_FALSE(w.Timer1->isActive());

    w.Button1Click();
    ASSERT_TRUE(connectedState(w));
    w.Button2Click();
    // Each click counts, so the earlier disconnect without a connection makes this the second.
    EXPECT_EQ(modem().disconnections, 2);
    EXPECT_EQ(w.Label3->text(), QStringLiteral("已断开!"));
    EXPECT_TRUE(w.Button1->isEnabled());
    EXPECT_FALSE(w.Timer1->isActive());
    // The modem is really closed: a send now finds no modem.
    EXPECT_EQ(Sms_Send("10086", "x"), SMS_NOT_CONNECTED);
}

struct UnwritableCase {
    const char* name;
    bool automatic;  // FormShow, else Button1Click
    bool pathIsDir;  // sys.ini is a directory, else it lies under a plain file
};

TEST_F(ConsoleTest, UnwritableSettingsFileIsReportedAfterTheBannerAndTheTimer) {
    const UnwritableCase cases[] = {
        {"connect, sys.ini is a directory", false, true},
        {"connect, sys.ini under a plain file", false, false},
        {"automatic, sys.ini is a directory", true, true},
        {"automatic, sys.ini under a plain file", true, false},
    };
    int n = 0;
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE(c.name);
        smsdp::test::resetModem();
        clearMessages();
        // Running as root, a read-only directory is still writable; these are not.
        const QString base = dir_.file(QStringLiteral("case%1").arg(n++));
        QString ini;
        if (c.pathIsDir) {
            ini = base + QStringLiteral("/sys.ini");
            // mkpath makes sys.ini itself a directory, so it cannot be opened as a file.
            ASSERT_TRUE(QDir().mkpath(ini));
        } else {
            // base becomes a plain file, so nothing can be created at base/sys.ini.
            smsdp::test::writeFile(base, "not a directory\n");
            ini = base + QStringLiteral("/sys.ini");
        }
        // Nothing can be read from such a sys.ini either, so the port map comes from here.
        Sms_SetPortDevice(1, sim_.devicePath().c_str());
        Tsmsdp& w = open(ini);
        // With no readable settings the port field still holds 1, the port the simulator was just
        // mapped to.
        EXPECT_EQ(w.Edit1->text(), QStringLiteral("1"));
        try {
            // FormShow takes the automatic connect path, Button1Click the clicked one; both must
            // throw SettingsWriteError.
            c.automatic ? w.FormShow() : w.Button1Click();
            ADD_FAILURE() << "the write did not fail";
        } catch (const smsdp::SettingsWriteError& e) {
            EXPECT_EQ(e.text(), QStringLiteral("Unable to write to ") + ini);
        }
        // The banner and a running timer show the connect finished before the failed write of
        // sendcom threw.
        EXPECT_EQ(w.Label3->text(), kBannerOk);
        EXPECT_TRUE(w.Timer1->isActive());
        EXPECT_TRUE(w.Button1->isEnabled()) << "the error comes before the button is disabled";
        EXPECT_EQ(modem().connectionPorts, std::vector<int>{1});
        // The modem stays open.
        EXPECT_EQ(Sms_Send("10086", "still open"), SMS_SENT);
        window_.reset();
    }
}

}  // namespace
}  // namespace smsdp::ui::test
