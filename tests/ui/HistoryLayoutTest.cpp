// The history window's and the new-message dialog's controls as the operator
// meets them: names, captions, sizes, glyphs, keys.
#include "core/Database.h"
#include "tests/support/UiTestMain.h"
#include "ui/HistoryModel.h"
#include "ui/ImageList.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// One expected control: the object name that findChild looks up, its geometry relative to its own
// parent widget, and the caption to compare. A nullptr caption skips the caption check, for
// controls that are neither buttons nor labels.
struct Placed {
    const char* name;
    QRect geometry;
    const char* text;  // caption, or nullptr
};

// This is a template so that both TForm4 and TForm5 can be checked. Inside it, findChild needs the
// "template" keyword because it is a member template called on a dependent type.
template <typename Window>
void expectPlaced(Window& window, const std::vector<Placed>& controls) {
    for (const Placed& p : controls) {
        SCOPED_TRACE(p.name);
        // findChild searches recursively, so controls that sit inside panels are found too. Their
        // geometry is relative to the panel: the dialog's RzBitBtn1 is at y 6 inside RzPanel3, not
        // at y 178 in the dialog.
        auto* w = window.template findChild<QWidget*>(QString::fromLatin1(p.name));
        // A missing control ends expectPlaced, so the controls listed after it go unchecked.
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), p.geometry);
        if (p.text) {
            // A caption is taken only from a button or a label. Any other widget leaves the text
            // empty, and the check then fails unless the expected caption is also empty.
            QString text;
            if (auto* b = qobject_cast<QAbstractButton*>(w))
                text = b->text();
            if (auto* l = qobject_cast<QLabel*>(w))
                text = l->text();
            EXPECT_EQ(text, QString::fromUtf8(p.text));
        }
    }
}

TEST(HistoryLayout, WindowControlsAreWhereTheOperatorExpectsThem) {
    // TForm4 is built over a Database. The window is never shown here, so no search is made
    // against it.
    smsdp::Database unused(QStringLiteral("layout"));
    TForm4 window(unused);
    EXPECT_EQ(window.objectName(), QStringLiteral("Form4"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("发送短信记录"));
    EXPECT_TRUE(window.isWindow());
    EXPECT_EQ(window.size(), QSize(681, 417));  // 697 x 455 with a window frame
    EXPECT_EQ(window.font().pixelSize(), 12);
    EXPECT_EQ(window.font().family(), QStringLiteral("宋体"));
    // After a resize, the panel keeps its height of 41 and the grid takes the rest of the height:
    // 600 - 41 = 559.
    window.resize(900, 600);  // sizeable: the tool bar stays on top and the grid takes the rest
    // The window is hidden, so its layout would otherwise put off placing the children. activate
    // applies the geometry now.
    window.layout()->activate();
    EXPECT_EQ(window.RzPanel1->geometry(), QRect(0, 0, 900, 41));
    EXPECT_EQ(window.DBGridEh1->geometry(), QRect(0, 41, 900, 559));
    // The window goes back to its designed size before the fixed positions below are compared.
    window.resize(681, 417);
    expectPlaced(window, {
                             {"RzBitBtn1", {11, 11, 75, 25}, "新增"},
                             {"RzBitBtn11", {93, 11, 75, 25}, "删除"},
                             {"RzBitBtn4", {175, 11, 80, 25}, "清除所有"},
                             {"RzComboBox1", {330, 16, 77, 20}, nullptr},
                             {"RzEdit1", {410, 16, 121, 20}, nullptr},
                             {"RzBitBtn2", {535, 14, 78, 25}, "查找"},
                         });
    // The filter order matters: HistoryWindowTest's search() passes these indexes, where 0 is all,
    // 1 sent, 2 failed and 3 unsent.
    QStringList filters;
    for (int i = 0; i < window.RzComboBox1->count(); ++i)
        filters << window.RzComboBox1->itemText(i);
    EXPECT_EQ(filters, (QStringList{"全部", "已发", "失败", "未发"}));
    EXPECT_EQ(window.RzComboBox1->currentIndex(), 0);
    EXPECT_TRUE(window.RzEdit1->text().isEmpty());
    for (QPushButton* b : {window.RzBitBtn1, window.RzBitBtn11, window.RzBitBtn4, window.RzBitBtn2}) {
        SCOPED_TRACE(b->objectName().toStdString());
        EXPECT_FALSE(b->icon().isNull());
        // The colours are checked as hex text in each button's style sheet. The RGB triple in the
        // comment is the same colour.
        EXPECT_TRUE(b->styleSheet().contains(QStringLiteral("#003c74")));  // frame colour (0, 60, 116)
        EXPECT_TRUE(b->styleSheet().contains(QStringLiteral("#f4f4f0")));  // face colour (244, 244, 240)
    }

    QTableView* grid = window.DBGridEh1;
    EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_TRUE(grid->horizontalHeader()->sectionsMovable());
    EXPECT_EQ(grid->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    // The row height equals the header height, so rows and header line up at 16 pixels.
    EXPECT_EQ(grid->verticalHeader()->defaultSectionSize(), 16);
    EXPECT_EQ(grid->horizontalHeader()->height(), 16);
    EXPECT_TRUE(grid->verticalHeader()->isVisible() || !window.isVisible());
    const struct {
        const char* title;
        int width;
        Qt::Alignment vertical;
    } columns[] = {
        {"状态", 101, Qt::AlignVCenter},
        {"电话", 141, Qt::AlignVCenter},
        {"消息", 401, Qt::AlignTop},
        {"回执", 81, Qt::AlignVCenter},  // the delivery report, after the three fixed ones
    };
    // This is an ASSERT so that the loop below never reads the model past the four entries in
    // columns.
    ASSERT_EQ(grid->model()->columnCount(), 4);
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(columns[c].title);
        EXPECT_EQ(grid->model()->headerData(c, Qt::Horizontal).toString(),
                  QString::fromUtf8(columns[c].title));
        EXPECT_EQ(grid->columnWidth(c), columns[c].width);
    }
}

// The list has 12 slots, and slot 2 is empty. An index out of range, such as -1 or 12, gives a
// null icon rather than failing.
TEST(HistoryLayout, ImageListHasTheGlyphsTheWindowsUse) {
    smsdp::ui::ImageList images;
    EXPECT_EQ(images.count(), 12);
    for (int i : {0, 1, 3, 4, 9, 11})
        EXPECT_FALSE(images.icon(i).isNull()) << i;
    EXPECT_TRUE(images.icon(2).isNull());
    EXPECT_TRUE(images.icon(-1).isNull());
    EXPECT_TRUE(images.icon(12).isNull());
}

TEST(NewMessageDialog, ControlsAreWhereTheOperatorExpectsThem) {
    smsdp::ui::ImageList images;
    TForm5 dialog(images);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("Form5"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("新增"));
    EXPECT_TRUE(dialog.isModal());
    // The size excludes the frame. The framed size in the comment is 16 wider and 38 taller.
    EXPECT_EQ(dialog.size(), QSize(434, 208));  // 450 x 246 with a window frame
    EXPECT_EQ(dialog.pos(), QPoint(576, 401));
    EXPECT_EQ(dialog.font().pixelSize(), 12);
    // The dialog is not shown, so the layout is activated to give the panel and its buttons their
    // geometry.
    dialog.layout()->activate();
    // RzBitBtn1 and RzBitBtn2 have coordinates inside RzPanel3, which is the strip along the
    // bottom at y 172.
    expectPlaced(dialog, {
                             {"RzLabel4", {41, 15, 60, 12}, "电话号码："},
                             {"edtbianhao", {109, 8, 246, 20}, nullptr},
                             {"RzLabel1", {41, 35, 60, 12}, "发送短信："},
                             {"RzMemo1", {109, 38, 244, 128}, nullptr},
                             {"RzPanel3", {0, 172, 434, 36}, nullptr},
                             {"RzBitBtn1", {252, 6, 75, 25}, "确定"},
                             {"RzBitBtn2", {341, 6, 75, 25}, "取消"},
                         });
    EXPECT_EQ(dialog.RzMemo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(dialog.RzMemo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // An equal cacheKey means the button holds the very icon that the image list hands out, not a
    // separately loaded copy.
    EXPECT_EQ(dialog.RzBitBtn1->icon().cacheKey(), images.icon(smsdp::ui::ImageList::Ok).cacheKey());
    EXPECT_EQ(dialog.RzBitBtn2->icon().cacheKey(), images.icon(smsdp::ui::ImageList::Cancel).cacheKey());
}

// In a QDialog, Return would normally trigger the default button and close the dialog. Here it
// only moves the focus.
TEST(NewMessageDialog, EnterInTheNumberMovesToTheTextInsteadOfClosing) {
    smsdp::ui::ImageList images;
    TForm5 dialog(images);
    dialog.show();
    dialog.activateWindow();
    // Key clicks and focusWidget reflect the focus only once the window is active. That is why the
    // test waits for this before typing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.edtbianhao->setFocus();
    QTest::keyClicks(dialog.edtbianhao, QStringLiteral("10086"));
    QTest::keyClick(dialog.edtbianhao, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(QApplication::focusWidget(), dialog.RzMemo1);
    EXPECT_EQ(dialog.number(), QStringLiteral("10086"));
    // Return inside the QPlainTextEdit inserts a line break, so the text becomes exactly "\n".
    QTest::keyClick(dialog.RzMemo1, Qt::Key_Return);  // a line break in the text, still open
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.text(), QStringLiteral("\n"));
}

// Each case builds a fresh dialog, so a result or a hidden state cannot carry over from the case
// before.
TEST(NewMessageDialog, ButtonsAndCloseBoxGiveItsResult) {
    smsdp::ui::ImageList images;
    const struct {
        const char* name;
        std::function<void(TForm5&)> act;
        int result;
    } cases[] = {
        {"OK", [](TForm5& d) { d.RzBitBtn1->click(); }, QDialog::Accepted},
        {"cancel", [](TForm5& d) { d.RzBitBtn2->click(); }, QDialog::Rejected},
        {"close box", [](TForm5& d) { d.close(); }, QDialog::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TForm5 dialog(images);
        dialog.show();
        // Rejected is 0, the starting result. Setting -1 means a case cannot pass by leaving the
        // result untouched.
        dialog.setResult(-1);
        c.act(dialog);
        EXPECT_EQ(dialog.result(), c.result);
        EXPECT_FALSE(dialog.isVisible());
    }
}

}  // namespace
