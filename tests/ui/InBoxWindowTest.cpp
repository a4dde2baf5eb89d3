// The InBox window over real message tables (SQLite file and PostgreSQL):
// newest first, the search in number or text, reading in pages from a
// snapshot, the mark of an incomplete message, the find dialog, and a
// database without the table.
#include "core/InBoxStore.h"
#include "tests/support/WindowFixture.h"
#include "ui/FindDialog.h"
#include "ui/HistoryModel.h"
#include "ui/ImageList.h"
#include "ui/Unit6.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

using smsdp::InBoxMessage;
using smsdp::InBoxStore;
using smsdp::test::Engine;
using smsdp::test::HistoryTables;
using smsdp::ui::InBoxModel;
using smsdp::ui::MessageKind;
namespace uitest = smsdp::ui::test;

namespace {

// Builds one received message from the given sender, text, part count and completeness. The
// service time, port and gateway are fixed, so messages differ only in what the test passes.
InBoxMessage message(const QString& sender, const QString& msg, int parts = 1, bool complete = true) {
    InBoxMessage m;
    m.sender = sender;
    m.msg = msg;
    m.scTime = QStringLiteral("2026-12-16 10:00:00+08:00");
    m.parts = parts;
    m.complete = complete;
    m.comPort = 3;
    m.gateway = QStringLiteral("gw");
    return m;
}

// Each TEST_P below runs once per database engine (see the instantiation) against a TForm6 window
// over freshly made tables.
class InBoxWindow : public smsdp::test::WindowFixture<TForm6, std::vector<qint64>> {
protected:
    // Stores through InBoxStore on the fixture's main tables and returns the new IDs in input
    // order. The tests pass a receipt time when they need a definite order; a later time sorts
    // first in the grid.
    std::vector<qint64> store(const std::vector<InBoxMessage>& messages, const QDateTime& when = {}) {
        return InBoxStore(tables().main()).store(messages, when);
    }
    // Acts like the user: it sets the text, then clicks the find button. Setting the text alone
    // does not search, as the search test checks after its cases.
    void search(const QString& text) {
        window().RzEdit1->setText(text);
        window().RzBitBtn2->click();
    }
};

// Stores three messages 60 s apart and checks that the grid shows them newest first, with each
// column's text, the mark and the row numbers.
TEST_P(InBoxWindow, ShowsNewestFirstWithTimeSenderTextPartsAndMark) {
    const QDateTime early = QDateTime::fromString(QStringLiteral("2026-12-16T09:15:02"), Qt::ISODate);
    // Each call stores one message, so [0] is its ID.
    const qint64 first = store({message(QStringLiteral("10086"), QStringLiteral("余额不足"))}, early)[0];
    const qint64 second =
        store({message(QStringLiteral("+8613800138000"), QStringLiteral("第一段第二段"), 3, false)},
              early.addSecs(60))[0];
    const qint64 third =
        store({message(QStringLiteral("95588"), QStringLiteral("验证码 4711"), 2)}, early.addSecs(120))[0];
    window().show();
    // This is an ASSERT because every cell check below indexes rows 0 to 2 and assumes this order.
    ASSERT_EQ(shownIds(), (std::vector<qint64>{third, second, first}));
    EXPECT_EQ(window().DBGridEh1->currentIndex().row(), 0);
    const QAbstractItemModel& m = model();
    auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return m.index(row, column).data(role).toString();
    };
    // The time column shows the receipt time passed to store(), not scTime: early plus 120 s turns
    // 09:15:02 into 09:17:02.
    EXPECT_EQ(cell(0, InBoxModel::TimeColumn), QStringLiteral("2026-12-16 09:17:02"));
    EXPECT_EQ(cell(0, InBoxModel::SenderColumn), QStringLiteral("95588"));
    EXPECT_EQ(cell(0, InBoxModel::TextColumn), QStringLiteral("验证码 4711"));
    EXPECT_EQ(cell(0, InBoxModel::PartsColumn), QStringLiteral("2"));
    EXPECT_EQ(cell(0, InBoxModel::MarkColumn), QString());
    EXPECT_EQ(cell(1, InBoxModel::TimeColumn), QStringLiteral("2026-12-16 09:16:02"));
    EXPECT_EQ(cell(1, InBoxModel::PartsColumn), QStringLiteral("3"));
    // Only the message stored with complete=false carries the mark, and its tooltip gives the
    // reason.
    EXPECT_EQ(cell(1, InBoxModel::MarkColumn), QStringLiteral("不完整"));
    EXPECT_TRUE(cell(1, InBoxModel::MarkColumn, Qt::ToolTipRole).contains(QStringLiteral("没有收到")));
    EXPECT_EQ(cell(2, InBoxModel::SenderColumn), QStringLiteral("10086"));
    EXPECT_EQ(cell(2, InBoxModel::MarkColumn), QString());
    // The vertical header numbers rows from 1, so row 0 reads 1 and row 2 reads 3.
    EXPECT_EQ(m.headerData(0, Qt::Vertical).toInt(), 1);
    EXPECT_EQ(m.headerData(2, Qt::Vertical).toInt(), 3);
    EXPECT_FALSE(m.flags(m.index(0, 0)) & Qt::ItemIsEditable);
    EXPECT_TRUE(reports().empty());
}

TEST_P(InBoxWindow, SearchFindsTheTextInNumberOrMessage) {
    // The number after each message is its index in id, which the expected lists below refer to.
    const std::vector<qint64> id = store({
        message(QStringLiteral("10086"), QStringLiteral("hello there")),        // 0
        message(QStringLiteral("13800138000"), QStringLiteral("验证码 1008")),  // 1
        message(QStringLiteral("95588"), QStringLiteral("it's 100% done")),     // 2
        message(QStringLiteral("021 555"), QStringLiteral("a_b")),              // 3
        message(QStringLiteral("1000"), QStringLiteral("axb")),                 // 4
    });
    // Each case lists indexes into id in display order. All five share one store call, so the
    // later input shows first.
    const struct {
        const char* name;
        // The text is matched literally and against the sender and the message. "100%" finds only
        // message 2, although a % wildcard would also take 0, 1 and 4. "_" finds only 3, not "axb"
        // in 4. " " finds 0 to 3, each of which has a space in its number or text.
        QString text;
        std::vector<int> expected;  // newest first
    } cases[] = {
        {"empty: every message", {}, {4, 3, 2, 1, 0}},
        {"in the number or the text", QStringLiteral("1008"), {1, 0}},
        {"in the text only", QStringLiteral("验证码"), {1}},
        {"case does not matter", QStringLiteral("HELLO"), {0}},
        {"a single quote", QStringLiteral("'"), {2}},
        {"percent literally", QStringLiteral("100%"), {2}},
        {"underscore literally", QStringLiteral("_"), {3}},
        {"one space", QStringLiteral(" "), {3, 2, 1, 0}},
        {"text that tries to widen the condition", QStringLiteral("x') or ('1'='1"), {}},
        {"no match", QStringLiteral("nothing like it"), {}},
    };
    window().show();
    // All cases run in turn on one window, so each search replaces the previous result rather than
    // narrowing it. The HELLO case shows this: it finds 0 right after a search that showed only 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        search(c.text);
        std::vector<qint64> expected;
        for (int i : c.expected)
            expected.push_back(id[static_cast<size_t>(i)]);
        EXPECT_EQ(shownIds(), expected);
    }
    // Enter in the field searches too; typing alone does not.
    window().RzEdit1->setText(QStringLiteral("95588"));
    // The last case left the grid empty, and it stays empty after the new text, which proves that
    // setText does not search.
    EXPECT_EQ(shownIds(), std::vector<qint64>{});
    QTest::keyClick(window().RzEdit1, Qt::Key_Return);
    EXPECT_EQ(shownIds(), std::vector<qint64>{id[2]});
    EXPECT_TRUE(reports().empty());
}

TEST_P(InBoxWindow, ReadsInPagesFromTheSnapshotOfTheSearch) {
    std::vector<InBoxMessage> many;
    for (int n = 0; n < 700; ++n)
        many.push_back(
            message(QStringLiteral("139%1").arg(n, 8, 10, QLatin1Char('0')),
                    (n % 2 ? QStringLiteral("奇数 第 %1 条") : QStringLiteral("偶数 第 %1 条")).arg(n), 1,
                    n % 100 != 7));
    // Every message is stored in one call. n = 7, 107, …, 607 are incomplete, and odd and even n
    // get different texts so that a search can take half the table.
    const std::vector<qint64> ids = store(many);
    // Newest first is the reverse of input order, so message n sits at row 699 - n.
    const std::vector<qint64> newestFirst(ids.rbegin(), ids.rend());
    // The tester checks the model's consistency on every change, paging included, and aborts the
    // test on the first violation.
    QAbstractItemModelTester tester(window().model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    window().show();
    ASSERT_LE(model().rowCount(), InBoxModel::kBatchSize) << "one page at first";
    ASSERT_TRUE(model().canFetchMore({}));

    // Stored and deleted meanwhile: the grid still shows the table as it was.
    const qint64 later = store({message(QStringLiteral("10010"), QStringLiteral("new"))})[0];
    // The row is deleted straight in the table, behind the window's back.
    tables().exec(QStringLiteral("delete from InBox where ID = ?"), {ids[10]});
    // The grid still lists all 700 original IDs and neither later nor the loss of ids[10]: the
    // pages still to come are read from the snapshot.
    EXPECT_EQ(shownIds(), newestFirst);
    // Message 7 sits at row 692 and is marked; message 8 at row 691 is not.
    EXPECT_EQ(model().index(699 - 7, InBoxModel::MarkColumn).data().toString(), QStringLiteral("不完整"));
    EXPECT_EQ(model().index(699 - 8, InBoxModel::MarkColumn).data().toString(), QString());

    // A search of part of the table pages as well.
    search(QStringLiteral("偶数"));
    std::vector<qint64> even;
    // A new search reads the table as it is now, so n = 10, deleted above, is absent. later's text
    // does not contain the search term either.
    for (int n = 699; n >= 0; --n)
        if (n % 2 == 0 && n != 10)
            even.push_back(ids[static_cast<size_t>(n)]);
    // That leaves 349 even rows, which must exceed one page for this search to exercise paging.
    EXPECT_GT(even.size(), size_t(InBoxModel::kBatchSize)) << "more than one page";
    EXPECT_EQ(shownIds(), even);

    // An empty search takes a fresh snapshot: later appears on top and ids[10] is gone.
    search({});
    std::vector<qint64> now = {later};
    for (qint64 id : newestFirst)
        if (id != ids[10])
            now.push_back(id);
    EXPECT_EQ(shownIds(), now);

    // Hidden, the window lets the snapshot go and keeps what it shows.
    search({});
    ASSERT_TRUE(model().canFetchMore({}));
    const int loaded = model().rowCount();
    window().hide();
    // Hiding drops the snapshot: nothing more can be fetched, yet the rows already loaded stay.
    EXPECT_FALSE(model().canFetchMore({}));
    EXPECT_EQ(model().rowCount(), loaded);
    EXPECT_TRUE(reports().empty());
}

TEST_P(InBoxWindow, FindDialogAndCtrlF) {
    std::vector<InBoxMessage> many;
    for (int n = 0; n < 400; ++n)
        many.push_back(message(QStringLiteral("139%1").arg(n, 8, 10, QLatin1Char('0')),
                               QStringLiteral("第 %1 条").arg(n)));
    store(many);
    window().show();
    window().activateWindow();
    // The Ctrl+F key click needs the window to be active to reach the grid.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    QTest::keyClick(window().DBGridEh1, Qt::Key_F, Qt::ControlModifier);
    QWidget* find = window().findDialog();
    ASSERT_NE(find, nullptr);
    EXPECT_TRUE(find->isVisible());
    auto* text = find->findChild<QLineEdit*>(QStringLiteral("edtText"));
    auto* column = find->findChild<QComboBox*>(QStringLiteral("cbColumn"));
    auto* next = find->findChild<QPushButton*>(QStringLiteral("btnFindNext"));
    ASSERT_TRUE(text && column && next);
    // Entry 0 stands for all columns and entries 1 to 5 follow the column titles, so entry 3 is
    // the message text column.
    ASSERT_EQ(column->count(), 6);  // all columns, then the five titles
    EXPECT_EQ(column->itemText(2), QStringLiteral("号码"));
    // Among the texts for 0 to 399, "第 3 条" is contained only in n = 3, because "第 30 条" has a 0
    // after the 3. Newest first, n = 3 sits at row 399 - 3 = 396.
    text->setText(QStringLiteral("第 3 条"));  // the 397th row, beyond the first page
    column->setCurrentIndex(3);
    next->click();
    // To reach row 396 the find has to fetch rows beyond the first page.
    EXPECT_EQ(window().DBGridEh1->currentIndex().row(), 396);
}

TEST_P(InBoxWindow, ADatabaseWithoutTheTableIsReportedAndTheWindowGoesOn) {
    // The table is dropped before showing, so the very first load fails.
    tables().exec(QStringLiteral("drop table InBox"));
    window().show();
    // The report arrives through the event loop, so the test waits until it appears.
    ASSERT_TRUE(uitest::processUntil([&] { return !reports().empty(); }));
    EXPECT_TRUE(reports().front().contains(QStringLiteral("inbox"), Qt::CaseInsensitive))
        << reports().front().toStdString();
    // The window is left empty, with nothing to fetch, and stays open.
    EXPECT_EQ(model().rowCount(), 0);
    EXPECT_FALSE(model().canFetchMore({}));
    EXPECT_TRUE(window().isVisible());
}

// engineLabel names each instance after its engine.
INSTANTIATE_TEST_SUITE_P(Backends, InBoxWindow, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         smsdp::test::engineLabel);

// The window is built directly on a database that is never queried here, to check only the form's
// layout.
TEST(InBoxLayout, ControlsAndColumns) {
    smsdp::Database unused(QStringLiteral("inbox-layout"));
    TForm6 window(unused);
    EXPECT_EQ(window.objectName(), QStringLiteral("Form6"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("收件箱"));
    EXPECT_TRUE(window.isWindow());
    EXPECT_EQ(window.font().family(), QStringLiteral("宋体"));
    window.resize(900, 600);
    window.layout()->activate();
    // The panel is 41 high across the top, and the grid fills the rest: 600 - 41 = 559.
    EXPECT_EQ(window.RzPanel1->geometry(), QRect(0, 0, 900, 41));
    EXPECT_EQ(window.DBGridEh1->geometry(), QRect(0, 41, 900, 559));
    EXPECT_EQ(window.RzEdit1->geometry(), QRect(11, 16, 121, 20));
    EXPECT_EQ(window.RzBitBtn2->text(), QStringLiteral("查找"));
    EXPECT_FALSE(window.RzBitBtn2->icon().isNull());
    EXPECT_TRUE(window.RzBitBtn2->styleSheet().contains(QStringLiteral("#003c74")));
    QTableView* grid = window.DBGridEh1;
    EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(grid->verticalHeader()->defaultSectionSize(), 16);
    // These titles also make up entries 1 to 5 of the find dialog's column list.
    const char* const titles[] = {"时间", "号码", "短信内容", "条数", "备注"};
    ASSERT_EQ(grid->model()->columnCount(), 5);
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(grid->model()->headerData(c, Qt::Horizontal).toString(), QString::fromUtf8(titles[c]));
}

}  // namespace
