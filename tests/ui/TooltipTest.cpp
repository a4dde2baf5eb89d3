// The banner's and the tray icon's tooltips tell what the gateway knows of
// its modem, SIM and network, while the banner keeps its own texts: a modem
// connected on a network, one connected without a network (nothing is
// sent), a SIM that wants its PIN when none is set. And the PIN in no error report.
#include "tests/ui/ConsoleFixture.h"

#include "ui/ModemTip.h"

#include <QLabel>
#include <QSystemTrayIcon>

namespace smsdp::ui::test {
namespace {

const QString kBannerOk = QStringLiteral("连接成功,芯片为:MODEMSIM GSM 1.0!");

TEST_F(ConsoleTest, TooltipsTellTheModemTheSimAndTheNetworkAndTheBannerStaysAsItWas) {
    struct Case {
        const char* name;
        modemsim::NetworkState network;
        const char* banner;
        QStringList lines;  // every one in both tooltips
    };
    const QString port = QStringLiteral("端口：1（%1）").arg(QString::fromStdString(sim_.devicePath()));
    const Case cases[] = {
        {"registered",
         modemsim::NetworkState::Home,
         "连接成功,芯片为:MODEMSIM GSM 1.0!",
         {port, QStringLiteral("芯片：MODEMSIM GSM 1.0"), QStringLiteral("IMEI：356938035643809"),
          QStringLiteral("运营商：MODEMSIM"), QStringLiteral("网络制式：GSM"),
          QStringLiteral("注册：已注册本地网络"), QStringLiteral("信号：-71 dBm（rssi 21）")}},
        {"no network",
         modemsim::NetworkState::Searching,
         "连接成功,芯片为:MODEMSIM GSM 1.0!",
         {port, QStringLiteral("注册：正在搜索网络"), QStringLiteral("状态：无网络，暂停发送"),
          QStringLiteral("上次失败：not registered (searching)")}},
        {"denied",
         modemsim::NetworkState::Denied,
         "连接成功,芯片为:MODEMSIM GSM 1.0!",
         {QStringLiteral("注册：网络拒绝注册"), QStringLiteral("状态：网络拒绝注册，暂停发送"),
          QStringLiteral("上次失败：registration denied")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::Behaviour b;
        b.network = c.network;
        sim_.setBehaviour(b);
        Tsmsdp& w = openConnected();
        EXPECT_EQ(w.Label3->text(), QString::fromUtf8(c.banner));
        const QString banner = w.Label3->toolTip();
        const QString tray = w.RzTrayIcon1->toolTip();
        EXPECT_TRUE(tray.startsWith(kTrayHint + u'\n')) << tray.toStdString();
        for (const QString& line : c.lines) {
            EXPECT_TRUE(banner.split(u'\n').contains(line)) << line.toStdString() << "\n"
                                                            << banner.toStdString();
            EXPECT_TRUE(tray.split(u'\n').contains(line)) << line.toStdString() << "\n" << tray.toStdString();
        }
        window_.reset();
    }
}

TEST_F(ConsoleTest, ASimThatWantsItsPinIsInTheTooltipsAndTheBannerSaysConnectFailed) {
    modemsim::Behaviour b;
    b.simPin = "8642";
    sim_.setBehaviour(b);
    sim_.plugIn();  // powered on with that SIM
    Tsmsdp& w = openWith("sendcom=1\n");
    EXPECT_EQ(w.RzTrayIcon1->toolTip(), kTrayHint) << "nothing known yet";
    w.Button1Click();
    EXPECT_EQ(w.Label3->text(), QStringLiteral("连接失败!"));
    const QString failure = QStringLiteral("上次失败：PIN needed (no pin= is set in [connection])");
    EXPECT_TRUE(w.Label3->toolTip().contains(failure)) << w.Label3->toolTip().toStdString();
    EXPECT_TRUE(w.RzTrayIcon1->toolTip().contains(failure)) << w.RzTrayIcon1->toolTip().toStdString();
    EXPECT_TRUE(sim_.pinEntries().empty());
}

// The PIN of pin= is in no error report, whatever the error's text holds.
TEST_F(ConsoleTest, TheErrorReportNeverShowsThePin) {
    openWith("sendcom=1\npin=8642\n");
    showErrorReport(QStringLiteral("AT+CPIN=\"8642\" refused, number 13986420000 kept"));
    EXPECT_EQ(shown(MessageKind::ErrorReport),
              std::vector<QString>{QStringLiteral("AT+CPIN=\"***\" refused, number 13986420000 kept")});
}

}  // namespace
}  // namespace smsdp::ui::test
