// The history window, the new-message dialog and the InBox window shown for
// real on an X display (SMSDP_TEST_DISPLAY, an Xvfb server): the windows map,
// paint their rows with CJK glyphs, and pictures of them can be kept
// (SMSDP_HISTORY_SCREENSHOT and SMSDP_INBOX_SCREENSHOT name the PNG files to
// write).
#include "core/InBoxStore.h"
#include "tests/support/HistoryFixture.h"
#include "ui/Application.h"
#include "ui/ErrorReport.h"
#include "ui/HistoryModel.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"
#include "ui/Unit6.h"

#include <QFontInfo>
#include <QImage>
#include <QPixmap>
#include <QTableView>
#include <QTest>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

using smsdp::test::Engine;
using smsdp::test::HistoryTables;

namespace {

bool haveDisplay() {
    return !qEnvironmentVariableIsEmpty("SMSDP_TEST_DISPLAY");
}

// Pixels that differ from the most common colour: a blank picture has none.
int inkedPixels(const QImage& image) {
    // The background is taken as the colour of the pixel two in from the bottom-right corner, so
    // if that pixel holds ink, the real background counts as ink instead.
    const QRgb background = image.pixel(image.width() - 2, image.height() - 2);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background)
                ++inked;
    return inked;
}

// Fills the history tables, shows the window, checks its rows, size and painted pixels, then opens
// the dialog on top of it.
TEST(HistoryOnX, WindowShowsRowsAndDialogOnARealDisplay) {
    if (!haveDisplay())
        GTEST_SKIP() << "SMSDP_TEST_DISPLAY is not set";
    QString skip;
    auto tables = HistoryTables::create(Engine::Sqlite, &skip);
    const QString s = QStringLiteral("已发"), f = QStringLiteral("失败"), c = QStringLiteral("发送中");
    // The updates below pick rows by their position in ids(), so they rely on ids() listing rows
    // in this insertion order: ids[6] is the seventh row.
    tables->insertMany({
        {QStringLiteral("13800138000"), QStringLiteral("您的验证码是 482913，五分钟内有效。"), s, c},
        {QStringLiteral("13912345678"), QStringLiteral("明天上午九点开会，请准时参加。"), s, c},
        {QStringLiteral("15000000001"), QStringLiteral("货物已发出，单号 SF1234567890。"), f, c},
        {QStringLiteral("18611112222"), QStringLiteral("Meeting moved to 3 pm."), s, c},
        {QStringLiteral("13700001111"), QStringLiteral("余额不足，请及时充值。"), QVariant(), c},
        {QStringLiteral("13600002222"), QStringLiteral("生日快乐！"), QVariant(), QVariant()},
        {QStringLiteral("13500003333"), QStringLiteral("快递已到，请取件。"), f, c},
    });
    // What came back from the network, and a send whose fate is unknown.
    const QList<qint64> ids = tables->ids();
    // These updates give the first two rows report values and mark the seventh row InDoubt, so the
    // window has those states to draw as well.
    tables->exec(QStringLiteral("update OutBox set report = 0 where ID = ?"), {ids[0]});
    tables->exec(QStringLiteral("update OutBox set report = 65 where ID = ?"), {ids[1]});
    tables->exec(QStringLiteral("update OutBox set InDoubt = 1 where ID = ?"), {ids[6]});
    // EXPECT rather than ASSERT: a wrong font fails only this check and the window is still drawn;
    // the message prints the family that was actually resolved.
    EXPECT_TRUE(QFontInfo(QFont(QStringLiteral("宋体"))).family().contains(QStringLiteral("WenQuanYi")))
        << QFontInfo(QFont(QStringLiteral("宋体"))).family().toStdString();

    TForm4 window(tables->main());
    window.show();
    // If the window is never exposed, the test stops here, because a grab would give an empty
    // picture.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Leaves the event loop 200 ms to paint before the rows are counted and the picture is taken.
    QTest::qWait(200);
    EXPECT_EQ(window.model()->rowCount(), 7);
    EXPECT_EQ(window.size(), QSize(681, 417));

    const QImage picture = window.grab().toImage();
    // A 681x417 picture has 283977 pixels, so 5000 inked pixels is about 1.8 percent of it.
    EXPECT_GT(inkedPixels(picture), 5000);
    const QString out = qEnvironmentVariable("SMSDP_HISTORY_SCREENSHOT");
    if (!out.isEmpty()) {
        EXPECT_TRUE(picture.save(out, "PNG")) << out.toStdString();
    }

    // The dialog gets the window's ilimage and has the window as its parent.
    TForm5 dialog(window.ilimage(), &window);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_GT(inkedPixels(dialog.grab().toImage()), 1000);
    // Closes the dialog without accepting it.
    dialog.reject();
}

TEST(InBoxOnX, WindowShowsReceivedMessagesOnARealDisplay) {
    if (!haveDisplay())
        GTEST_SKIP() << "SMSDP_TEST_DISPLAY is not set";
    QString skip;
    auto tables = HistoryTables::create(Engine::Sqlite, &skip);
    const struct {
        const char* sender;
        const char* text;
        int parts;
        bool complete;
    } received[] = {
        {"10086", "尊敬的客户，您本月话费余额为 23.50 元。", 1, true},
        {"+8613800138000", "收到，谢谢！", 1, true},
        {"95588", "您尾号 1234 的账户于 12 月 16 日支出 200.00 元。", 2, true},
        {"+8613912345678", "明天的会议改到下午三点，地点不变，请通知", 3, false},
        {"+447700900123", "Delivered to the front desk.", 1, true},
    };
    // Each store call moves the time on by 437 s (7 min 17 s), so the five messages get 09:12:40,
    // 09:19:57, 09:27:14, 09:34:31 and 09:41:48.
    QDateTime when = QDateTime::fromString(QStringLiteral("2026-12-16T09:12:40"), Qt::ISODate);
    // The store writes to the same main database that the window reads.
    smsdp::InBoxStore store(tables->main());
    for (const auto& r : received) {
        smsdp::InBoxMessage m;
        m.sender = QString::fromUtf8(r.sender);
        m.msg = QString::fromUtf8(r.text);
        m.parts = r.parts;
        m.complete = r.complete;
        m.comPort = 3;
        // One message per call, each with its own time.
        store.store({m}, when);
        when = when.addSecs(437);
    }
    TForm6 window(tables->main());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);
    // The fourth message, which is incomplete, is expected to show as a row too.
    EXPECT_EQ(window.model()->rowCount(), 5);
    const QImage picture = window.grab().toImage();
    EXPECT_GT(inkedPixels(picture), 5000);
    const QString out = qEnvironmentVariable("SMSDP_INBOX_SCREENSHOT");
    if (!out.isEmpty()) {
        EXPECT_TRUE(picture.save(out, "PNG")) << out.toStdString();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The flag is looked for before InitGoogleTest, which strips gtest flags from argv; comparing
    // 18 characters matches the flag with or without a value.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    ::testing::InitGoogleTest(&argc, argv);
    // The Application lives until RUN_ALL_TESTS returns, across both tests.
    std::unique_ptr<smsdp::ui::Application> app;
    // When listing tests or without a display, no Application is made, and each test skips itself.
    if (!listing && haveDisplay()) {
        // Set before the Application is built, so it connects through xcb to the test display
        // instead of any DISPLAY already set.
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", qgetenv("SMSDP_TEST_DISPLAY"));
        app = std::make_unique<smsdp::ui::Application>(argc, argv);
        // Installs a recorder that does nothing with any message it is given.
        smsdp::ui::setMessageRecorder([](smsdp::ui::MessageKind, const QString&) {});
    }
    return RUN_ALL_TESTS();
}
