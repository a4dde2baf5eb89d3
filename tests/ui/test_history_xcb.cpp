// The history window and the new-message dialog shown for real on an X
// display (SMSDP_TEST_DISPLAY, an Xvfb server): the window maps, paints its
// rows with CJK glyphs, and a picture of it can be kept
// (SMSDP_HISTORY_SCREENSHOT names the PNG file to write).
#include "tests/ui/history_fixture.h"
#include "ui/Application.h"
#include "ui/ErrorReport.h"
#include "ui/HistoryModel.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"

#include <QFontInfo>
#include <QImage>
#include <QPixmap>
#include <QTableView>
#include <QTest>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

using smsdp::test::Backend;
using smsdp::test::HistoryTables;

namespace {

bool haveDisplay() {
    return !qEnvironmentVariableIsEmpty("SMSDP_TEST_DISPLAY");
}

// Pixels that differ from the most common colour: a blank picture has none.
int inkedPixels(const QImage& image) {
    const QRgb background = image.pixel(image.width() - 2, image.height() - 2);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background)
                ++inked;
    return inked;
}

TEST(HistoryOnX, WindowShowsRowsAndDialogOnARealDisplay) {
    if (!haveDisplay())
        GTEST_SKIP() << "SMSDP_TEST_DISPLAY is not set";
    QString skip;
    // The fixture is given skip, but its content is not looked at here.
    auto tables = HistoryTables::create(Backend::Sqlite, &skip);
    const QString s = QStringLiteral("已发"), f = QStringLiteral("失败"), c = QStringLiteral("发送中");
    // Six rows; a default QVariant stores a null, so the last two rows have empty columns.
    tables->insertMany({
        {QStringLiteral("13800138000"), QStringLiteral("您的验证码是 482913，五分钟内有效。"), s, c},
        {QStringLiteral("13912345678"), QStringLiteral("明天上午九点开会，请准时参加。"), s, c},
        {QStringLiteral("15000000001"), QStringLiteral("货物已发出，单号 SF1234567890。"), f, c},
        {QStringLiteral("18611112222"), QStringLiteral("Meeting moved to 3 pm."), s, c},
        {QStringLiteral("13700001111"), QStringLiteral("余额不足，请及时充值。"), QVariant(), c},
        {QStringLiteral("13600002222"), QStringLiteral("生日快乐！"), QVariant(), QVariant()},
    });
    // A wrong font fails only this check; the resolved family is printed.
    EXPECT_TRUE(QFontInfo(QFont(QStringLiteral("宋体"))).family().contains(QStringLiteral("WenQuanYi")))
        << QFontInfo(QFont(QStringLiteral("宋体"))).family().toStdString();

    TForm4 window(tables->main());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Leaves the event loop 200 ms to paint before rows are counted.
    QTest::qWait(200);
    // One row for each of the six inserted.
    EXPECT_EQ(window.model()->rowCount(), 6);
    EXPECT_EQ(window.size(), QSize(681, 417));

    const QImage picture = window.grab().toImage();
    // A 681x417 picture has 283977 pixels; 5000 is about 1.8 percent of them.
    EXPECT_GT(inkedPixels(picture), 5000);
    const QString out = qEnvironmentVariable("SMSDP_HISTORY_SCREENSHOT");
    // The picture is kept only when a path is given; if saving fails, the path is printed.
    if (!out.isEmpty()) {
        EXPECT_TRUE(picture.save(out, "PNG")) << out.toStdString();
    }

    // The dialog is parented to the window and gets its ilimage.
    TForm5 dialog(window.ilimage(), &window);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_GT(inkedPixels(dialog.grab().toImage()), 1000);
    dialog.reject();
}

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    // Looked for before InitGoogleTest strips gtest flags from argv.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<smsdp::ui::Application> app;
    // Without a display or while listing, no Application is made and the test skips itself.
    if (!listing && haveDisplay()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Copied before the Application is built, so Qt connects to the test display.
        qputenv("DISPLAY", qgetenv("SMSDP_TEST_DISPLAY"));
        app = std::make_unique<smsdp::ui::Application>(argc, argv);
        smsdp::ui::setMessageRecorder([](smsdp::ui::MessageKind, const QString&) {});
    }
    return RUN_ALL_TESTS();
}
