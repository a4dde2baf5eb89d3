// The console's row in Gateways: written when the window is made, connected
// after the operator's connect, disconnected after the disconnect, and
// stopped when the window closes.
#include "tests/ui/ConsoleFixture.h"

#include <QTest>

namespace smsdp::ui::test {
namespace {

TEST_F(ConsoleTest, TheRowInGatewaysFollowsTheConsoleToItsClose) {
    auto state = [&] { return inspector_->value(QStringLiteral("select State from Gateways")).toString(); };
    // A change is written once the event in hand is over.
    auto becomes = [&](const QString& expected) {
        return QTest::qWaitFor([&] { return state() == expected; }, 5000);
    };
    Tsmsdp& w = openWith("sendcom=1\n");
    EXPECT_EQ(inspector_->count(QStringLiteral("Gateways")), 1);  // at once
    EXPECT_EQ(state(), QStringLiteral("disconnected"));
    w.Button1Click();
    EXPECT_TRUE(becomes(QStringLiteral("connected"))) << state().toStdString();
    EXPECT_EQ(inspector_->value(QStringLiteral("select Port from Gateways")).toInt(), 1);
    w.Button2Click();
    EXPECT_TRUE(becomes(QStringLiteral("disconnected"))) << state().toStdString();
    window_.reset();
    EXPECT_EQ(state(), QStringLiteral("stopped"));
    EXPECT_EQ(inspector_->count(QStringLiteral("Gateways")), 1);
}

}  // namespace
}  // namespace smsdp::ui::test
