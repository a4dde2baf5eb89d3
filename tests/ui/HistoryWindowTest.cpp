// The history window over real message tables (SQLite file and PostgreSQL):
// the search by filter and text, deleting, adding through the dialog, errors
// and the grid's snapshot while the send cycle goes on.
#include "core/Error.h"
#include "core/MessageStore.h"
#include "tests/support/WindowFixture.h"
#include "ui/FindDialog.h"
#include "ui/HistoryModel.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTableView>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <gtest/gtest.h>

#include <iterator>

using smsdp::DbError;
using smsdp::MessageStore;
using smsdp::test::Engine;
using smsdp::test::HistoryTables;
using smsdp::test::Row;
using smsdp::ui::HistoryModel;
using smsdp::ui::MessageKind;
namespace uitest = smsdp::ui::test;

namespace {

// These are the status texts as V1 holds them. kClaimed in V2 marks a row taken by the send cycle.
const QString kSent = QStringLiteral("已发");
const QString kFailed = QStringLiteral("失败");
const QString kClaimed = QStringLiteral("发送中");

// The fixture runs once per Engine, as set at the end of this file. It gives each test the window,
// its model, the tables, and the error reports.
class HistoryWindow : public smsdp::test::WindowFixture<TForm4, QList<qint64>> {
protected:
    // Searches as the operator does: the text, then the filter (a change of
    // filter searches by itself), else "查找".
    void search(int filter, const QString& text) {
        // The text is set first because a change of filter searches at once, using whatever text
        // the edit holds at that moment.
        window().RzEdit1->setText(text);
        // Setting the index the combo box already has emits no change and would search nothing. So
        // the same filter falls back to clicking "查找".
        if (window().RzComboBox1->currentIndex() != filter)
            window().RzComboBox1->setCurrentIndex(filter);
        else
            window().RzBitBtn2->click();
    }
};

// The rows of the search table; each one tells a filter or a pattern apart.
enum RowName {
    // The enumerators index the list of inserted ids, so their order must match kSearchRows.
    NumberWith13,
    TextWith13,
    SpaceAndQuote,
    Percent,
    PercentLookalike,
    Claimed,
    Quote,
    Backslash
};
// The rows hold number, text, V1 and V2. "100%"/"a_b" against "1000"/"axb" shows whether % and _
// are matched literally. Claimed has a null V1 with kClaimed in V2, and SpaceAndQuote has both
// null.
const Row kSearchRows[] = {
    {QStringLiteral("13800000001"), QStringLiteral("早上好"), kSent, kClaimed},
    {QStringLiteral("15900000000"), QStringLiteral("验证码:1357"), kFailed, kClaimed},
    {QStringLiteral("021 5550000"), QStringLiteral("it's fine"), QVariant(), QVariant()},
    {QStringLiteral("100%"), QStringLiteral("a_b"), kSent, kClaimed},
    {QStringLiteral("1000"), QStringLiteral("axb"), kFailed, kClaimed},
    {QStringLiteral("12345"), QStringLiteral("无"), QVariant(), kClaimed},
    {QStringLiteral("18600000000"), QStringLiteral("O'Neil"), kFailed, kClaimed},
    {QStringLiteral("10086"), QStringLiteral("C:\\temp"), kSent, kClaimed},
};

// One search case: the filter index, the search text, and the rows expected, listed in insertion
// order.
struct SearchCase {
    const char* name;
    int filter;
    QString text;
    std::vector<RowName> expected;
};

// shownIds is compared to a list in id order, so each case also checks that the grid keeps the
// insertion order.
TEST_P(HistoryWindow, SearchByFilterAndText) {
    QList<qint64> id;
    for (const Row& r : kSearchRows)
        id << tables().insert(r);
    // The text is matched against both number and message. For example, "13" finds 13800000001 by
    // its number and 验证码:1357 by its text. Under filter 2 only the failed one of the two remains.
    // Filter 3 takes rows with a null V1 whatever V2 holds. The "x') or ('1'='1" case must match
    // nothing.
    const SearchCase cases[] = {
        {"all, empty text",
         0,
         {},
         {NumberWith13, TextWith13, SpaceAndQuote, Percent, PercentLookalike, Claimed, Quote, Backslash}},
        {"sent, empty text", 1, {}, {NumberWith13, Percent, Backslash}},
        {"failed, empty text", 2, {}, {TextWith13, PercentLookalike, Quote}},
        {"unsent (claimed too), empty text", 3, {}, {SpaceAndQuote, Claimed}},
        {"13 in number or text", 0, QStringLiteral("13"), {NumberWith13, TextWith13}},
        {"13 among failed", 2, QStringLiteral("13"), {TextWith13}},
        {"a single quote", 0, QStringLiteral("'"), {SpaceAndQuote, Quote}},
        {"a single quote among unsent", 3, QStringLiteral("'"), {SpaceAndQuote}},
        {"one space", 0, QStringLiteral(" "), {SpaceAndQuote}},
        {"percent sign literally", 0, QStringLiteral("%"), {Percent}},
        {"underscore literally", 0, QStringLiteral("_"), {Percent}},
        {"100% not 1000", 0, QStringLiteral("100%"), {Percent}},
        {"a_b not axb", 0, QStringLiteral("a_b"), {Percent}},
        {"backslash literally", 0, QStringLiteral("\\"), {Backslash}},
        {"text that tries to widen the condition", 0, QStringLiteral("x') or ('1'='1"), {}},
        {"no match", 1, QStringLiteral("nothing like it"), {}},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        search(c.filter, c.text);
        QList<qint64> expected;
        for (RowName r : c.expected)
            expected << id[r];
        EXPECT_EQ(shownIds(), expected);
        // Each search that finds rows puts the current row on the first one.
        if (!expected.isEmpty()) {
            EXPECT_EQ(window().DBGridEh1->currentIndex().row(), 0);
        }
    }
    // No error reached the error report during any of the searches.
    EXPECT_TRUE(reports().empty());
}

// The vertical header numbers the rows from 1. A null V1 shows as an empty status.
TEST_P(HistoryWindow, ShowsStatusNumberAndTextWithRecordNumbers) {
    tables().insert({QStringLiteral("13800000001"), QStringLiteral("你好"), kSent, kClaimed});
    tables().insert({QStringLiteral("13800000002"), QStringLiteral("再见"), QVariant(), QVariant()});
    window().show();
    ASSERT_EQ(model().rowCount(), 2);
    const QAbstractItemModel& m = model();
    EXPECT_EQ(m.index(0, HistoryModel::StatusColumn).data().toString(), kSent);
    EXPECT_EQ(m.index(0, HistoryModel::NumberColumn).data().toString(), QStringLiteral("13800000001"));
    EXPECT_EQ(m.index(0, HistoryModel::TextColumn).data().toString(), QStringLiteral("你好"));
    EXPECT_EQ(m.index(1, HistoryModel::StatusColumn).data().toString(), QString());
    EXPECT_EQ(m.headerData(0, Qt::Vertical).toInt(), 1);
    EXPECT_EQ(m.headerData(1, Qt::Vertical).toInt(), 2);
    // The cells are read-only, which matches the grid's NoEditTriggers.
    EXPECT_FALSE(m.flags(m.index(0, 0)) & Qt::ItemIsEditable);
}

// What the gateway learnt after the send: a fate it does not know, and the
// network's delivery report.
TEST_P(HistoryWindow, ShowsInDoubtStatusAndDeliveryReport) {
    // Each row pairs the stored V1, InDoubt and report values with the status and report cell
    // texts expected, plus fragments of their tooltips. For 0x41, the tip shows both 65 and 0x41,
    // since 0x41 is 65.
    const struct {
        const char* name;
        QVariant v1;
        int inDoubt;  // 0: NULL
        QVariant report;
        QString status, statusTip;  // statusTip: a part of the tooltip
        QString reportText, reportTip;
    } rows[] = {
        {"sent, nothing known yet", kSent, 0, {}, kSent, kSent, {}, {}},
        {"sent and delivered", kSent, 0, 0, kSent, kSent, QStringLiteral("已送达"), QStringLiteral("回执 0")},
        {"sent, still trying", kSent, 0, 0x21, kSent, kSent, QStringLiteral("送达中(0x21)"),
         QStringLiteral("0x21")},
        {"sent, failed for good", kSent, 0, 0x41, kSent, kSent, QStringLiteral("未送达(0x41)"),
         QStringLiteral("回执 65 (TP-Status 0x41)")},
        {"sent, temporary error given up", kSent, 0, 0x62, kSent, kSent, QStringLiteral("未送达(0x62)"),
         QStringLiteral("0x62")},
        {"refused", kFailed, 0, {}, kFailed, kFailed, {}, {}},
        {"handed over, never confirmed",
         kFailed,
         smsdp::kInDoubtUnconfirmed,
         {},
         smsdp::kInDoubtStatus,
         QStringLiteral("可能已到达"),
         {},
         {}},
        {"its gateway stopped mid-send",
         kFailed,
         smsdp::kInDoubtStopped,
         {},
         smsdp::kInDoubtStatus,
         QStringLiteral("网关在发送途中停止"),
         {},
         {}},
        {"waiting", QVariant(), 0, {}, {}, {}, {}, {}},
    };
    QList<qint64> ids;
    for (const auto& r : rows) {
        const qint64 id =
            tables().insert({QStringLiteral("10086"), QString::fromUtf8(r.name), r.v1, kClaimed});
        // An inDoubt of 0 leaves the column NULL, so no update is made.
        if (r.inDoubt)
            tables().exec(QStringLiteral("update OutBox set InDoubt = ? where ID = ?"), {r.inDoubt, id});
        if (!r.report.isNull())
            tables().exec(QStringLiteral("update OutBox set report = ? where ID = ?"), {r.report, id});
        ids << id;
    }
    window().show();
    // The rows are shown in the order they were inserted, so rows[i] describes grid row i.
    ASSERT_EQ(shownIds(), ids);
    EXPECT_EQ(model().headerData(HistoryModel::ReportColumn, Qt::Horizontal).toString(),
              QStringLiteral("回执"));
    const QAbstractItemModel& m = model();
    for (int i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const QModelIndex status = m.index(i, HistoryModel::StatusColumn);
        const QModelIndex report = m.index(i, HistoryModel::ReportColumn);
        EXPECT_EQ(status.data().toString(), rows[i].status);
        EXPECT_TRUE(status.data(Qt::ToolTipRole).toString().contains(rows[i].statusTip))
            << status.data(Qt::ToolTipRole).toString().toStdString();
        EXPECT_EQ(report.data().toString(), rows[i].reportText);
        if (rows[i].reportTip.isEmpty())
            EXPECT_TRUE(report.data(Qt::ToolTipRole).toString().isEmpty());
        else
            EXPECT_TRUE(report.data(Qt::ToolTipRole).toString().contains(rows[i].reportTip))
                << report.data(Qt::ToolTipRole).toString().toStdString();
        EXPECT_EQ(report.data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft | Qt::AlignVCenter));
    }
    // ids[5] to ids[7] are the three rows stored as kFailed, including the two in doubt. The
    // in-doubt row at index 1 shows kInDoubtStatus.
    search(2, {});  // "失败" takes the rows in doubt too
    EXPECT_EQ(shownIds(), (QList<qint64>{ids[5], ids[6], ids[7]}));
    EXPECT_EQ(model().index(1, HistoryModel::StatusColumn).data().toString(), smsdp::kInDoubtStatus);
    EXPECT_TRUE(reports().empty());

    // A table made before InDoubt: the same rows, plain "失败", no error.
    window().hide();  // lets the snapshot go: PostgreSQL's alter table waits for it
    // Without InDoubt, the same failed rows show a plain 失败. Under filter 0, grid row 3 is the
    // 0x41 row, whose report is still read.
    tables().dropColumn(QStringLiteral("InDoubt"));
    window().show();
    search(2, {});
    EXPECT_EQ(shownIds(), (QList<qint64>{ids[5], ids[6], ids[7]}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(model().index(i, HistoryModel::StatusColumn).data().toString(), kFailed) << i;
    search(0, {});
    EXPECT_EQ(model().index(3, HistoryModel::ReportColumn).data().toString(), QStringLiteral("未送达(0x41)"));
    // The streamed message is evaluated only when the expectation fails, so front() is reached
    // only when there is at least one report.
    EXPECT_TRUE(reports().empty()) << reports().front().toStdString();

    // Back again, as the schema file adds it.
    window().hide();
    tables().addColumn(QStringLiteral("InDoubt"), QStringLiteral("integer"));
    // After the column comes back, only ids[5] gets a value. ids[6] lost its value with the
    // column, so it shows a plain 失败.
    tables().exec(QStringLiteral("update OutBox set InDoubt = 2 where ID = ?"), {ids[5]});
    window().show();
    search(2, {});
    EXPECT_EQ(model().index(0, HistoryModel::StatusColumn).data().toString(), smsdp::kInDoubtStatus);
    EXPECT_EQ(model().index(1, HistoryModel::StatusColumn).data().toString(), kFailed);
    EXPECT_TRUE(reports().empty());
}

// What the tooltip of a status cell shows as text, the way a tooltip takes
// it: a text that looks like markup as rich text, else as it is.
QString shownTip(const QModelIndex& cell) {
    const QString tip = cell.data(Qt::ToolTipRole).toString();
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument shown;
    shown.setHtml(tip);
    return shown.toPlainText();
}

// Why a row failed or waits to be tried again, its tries so far and when it
// may go, from OutBox's Reason, Attempts and NotBefore; and the same rows in
// a table made before those columns.
TEST_P(HistoryWindow, StatusTipSaysWhyARowFailedOrWaitsForAnotherTry) {
    // On PostgreSQL, the rows flagged sqliteOnly are never inserted.
    const bool sqlite = GetParam() == Engine::Sqlite;
    const QString unconfirmed =
        smsdp::kInDoubtStatus +
        QStringLiteral("：已交给调制解调器，未得到确认，短信可能已到达对方手机；需要时请重发");
    // The prefix is 16 characters, and 16 + 234 = 250 characters, which is the full width of the
    // column.
    const QString chars250 = QStringLiteral("+CMS ERROR: 500 ") + QString(234, u'长');
    // 249 characters plus one emoji is 250 characters, and the emoji takes two UTF-16 units. The
    // row "a character outside the BMP ends the column's width" expects it kept whole. With 250
    // x's before it, the emoji is cut and replaced by '…'.
    const QString emojiAt250 = QString(249, u'x') + QStringLiteral("😀");
    const QString reasonTip = QStringLiteral("失败\n原因：");
    const struct {
        const char* name;
        QVariant v1, v2;
        int inDoubt = 0;  // 0: NULL
        QVariant reason, attempts, notBefore;
        QString tip;              // as the tooltip shows it
        bool wrapped = false;     // given as rich text, which the tooltip wraps
        bool sqliteOnly = false;  // a value PostgreSQL's column types refuse: an outside writer's on SQLite
    } rows[] = {
        {.name = "sent at the first try", .v1 = kSent, .v2 = kClaimed, .tip = kSent},
        {.name = "sent after a temporary failure",
         .v1 = kSent,
         .v2 = kClaimed,
         .reason = QStringLiteral("+CMS ERROR: 42 congestion"),
         .attempts = 2,
         .tip = QStringLiteral("已发\n备注：+CMS ERROR: 42 congestion\n已尝试 2 次")},
        {.name = "refused for the message",
         .v1 = kFailed,
         .v2 = kClaimed,
         .reason = QStringLiteral("+CMS ERROR: 1 unassigned number"),
         .attempts = 1,
         .tip = reasonTip + QStringLiteral("+CMS ERROR: 1 unassigned number\n已尝试 1 次")},
        {.name = "expired before any try",
         .v1 = kFailed,
         .reason = QStringLiteral("expired"),
         .tip = reasonTip + QStringLiteral("expired")},
        {.name = "in doubt, with the modem's silence",
         .v1 = kFailed,
         .v2 = kClaimed,
         .inDoubt = smsdp::kInDoubtUnconfirmed,
         .reason = QStringLiteral("no answer to AT+CMGS"),
         .attempts = 1,
         .tip = unconfirmed + QStringLiteral("\n原因：no answer to AT+CMGS\n已尝试 1 次")},
        {.name = "waiting for a retry",
         .reason = QStringLiteral("+CMS ERROR: 38 network out of order"),
         .attempts = 2,
         .notBefore = QStringLiteral("2030-01-02 03:04:05"),
         .tip = QStringLiteral("等待重试\n上次失败：+CMS ERROR: 38 network out of order\n已尝试 2 次\n"
                               "不早于 2030-01-02 03:04:05 发送")},
        {.name = "waiting while the line is bad (no try counted)",
         .reason = QStringLiteral("+CME ERROR: 10 SIM not inserted"),
         .tip = QStringLiteral("等待重试\n上次失败：+CME ERROR: 10 SIM not inserted")},
        {.name = "a retry being sent",
         .v2 = kClaimed,
         .reason = QStringLiteral("+CMS ERROR: 42 congestion"),
         .attempts = 1,
         .tip = QStringLiteral("发送中\n上次失败：+CMS ERROR: 42 congestion\n已尝试 1 次")},
        {.name = "scheduled by its submitter",
         .notBefore = QStringLiteral("2030-01-02 03:04:05"),
         .tip = QStringLiteral("等待发送\n不早于 2030-01-02 03:04:05 发送")},
        {.name = "waiting, never tried"},
        {.name = "claimed, never tried", .v2 = kClaimed},
        {.name = "an empty reason (not NULL)",
         .v1 = kFailed,
         .reason = QStringLiteral(""),
         .attempts = 0,
         .tip = kFailed},
        {.name = "a reason of blanks", .v1 = kFailed, .reason = QStringLiteral(" \t\r\n "), .tip = kFailed},
        {.name = "line breaks and tabs in the reason",
         .v1 = kFailed,
         .reason = QStringLiteral("  +CMS ERROR: 38\r\nnetwork\tout  of order\n"),
         .tip = reasonTip + QStringLiteral("+CMS ERROR: 38 network out of order")},
        {.name = "markup in the reason",
         .v1 = kFailed,
         .reason = QStringLiteral("<b>粗</b> &amp; <img src=x>"),
         .tip = reasonTip + QStringLiteral("<b>粗</b> &amp; <img src=x>")},
        {.name = "markup in an outside writer's status",
         .v1 = QStringLiteral("<i>done</i>"),
         .reason = QStringLiteral("&lt;ok&gt;"),
         .tip = QStringLiteral("<i>done</i>\n原因：&lt;ok&gt;"),
         .wrapped = true},
        {.name = "a reason as wide as the column",
         .v1 = kFailed,
         .reason = chars250,
         .tip = reasonTip + chars250,
         .wrapped = true},
        {.name = "a character outside the BMP ends the column's width",
         .v1 = kFailed,
         .reason = emojiAt250,
         .tip = reasonTip + emojiAt250,
         .wrapped = true},
        {.name = "a reason longer than the column",
         .v1 = kFailed,
         .reason = chars250 + QStringLiteral("尾巴"),
         .tip = reasonTip + chars250 + u'…',
         .wrapped = true,
         .sqliteOnly = true},
        {.name = "cut before a character outside the BMP",
         .v1 = kFailed,
         .reason = QString(250, u'x') + QStringLiteral("😀"),
         .tip = reasonTip + QString(250, u'x') + u'…',
         .wrapped = true,
         .sqliteOnly = true},
        {.name = "control characters and direction marks",
         .v1 = kFailed,
         .reason = QStringLiteral("a") + QChar(0) + QStringLiteral("b\u202Ec") + QChar(7) + u'd',
         .tip = reasonTip + QStringLiteral("a bc d"),
         .sqliteOnly = true},
        {.name = "tries and time that are no number and no time",
         .attempts = QStringLiteral("many"),
         .notBefore = QStringLiteral("after lunch"),
         .tip = QStringLiteral("等待发送\n不早于 after lunch 发送"),
         .sqliteOnly = true},
    };
    QList<qint64> ids;
    // cases maps each grid row back to its entry in rows, because skipped entries shift the rows
    // that follow them.
    QList<int> cases;
    for (int i = 0; i < int(std::size(rows)); ++i) {
        const auto& r = rows[i];
        if (r.sqliteOnly && !sqlite)
            continue;
        const qint64 id = tables().insert({QStringLiteral("10086"), QString::fromUtf8(r.name), r.v1, r.v2});
        // InDoubt, Reason, Attempts and NotBefore are set in one update. An inDoubt of 0 is bound
        // as a null QVariant of type int, so the column becomes NULL.
        tables().exec(QStringLiteral("update OutBox set InDoubt = ?, Reason = ?, Attempts = ?, NotBefore = ? "
                                     "where ID = ?"),
                      {r.inDoubt ? QVariant(r.inDoubt) : QVariant(QMetaType::fromType<int>()), r.reason,
                       r.attempts, r.notBefore, id});
        ids << id;
        cases << i;
    }
    window().show();
    ASSERT_EQ(shownIds(), ids);
    for (int n = 0; n < cases.size(); ++n) {
        const auto& r = rows[cases[n]];
        SCOPED_TRACE(r.name);
        const QModelIndex status = model().index(n, HistoryModel::StatusColumn);
        EXPECT_EQ(shownTip(status).toStdString(), r.tip.toStdString());
        // Only the tooltips flagged wrapped may look like rich text. The others are plain text.
        EXPECT_EQ(Qt::mightBeRichText(status.data(Qt::ToolTipRole).toString()), r.wrapped);
    }
    EXPECT_TRUE(reports().empty());

    // A table made before the columns: the same rows, the tooltip as before them.
    window().hide();  // lets the snapshot go: PostgreSQL's alter table waits for it
    // The indexes are dropped first, because SQLite refuses to drop a column that an index uses.
    tables().exec(QStringLiteral("drop index OutBox_pick"));
    tables().exec(QStringLiteral("drop index OutBox_scheduled"));
    for (const char* column : {"Reason", "Attempts", "NotBefore"})
        tables().dropColumn(QString::fromLatin1(column));
    window().show();
    ASSERT_EQ(shownIds(), ids);
    for (int n = 0; n < cases.size(); ++n) {
        const auto& r = rows[cases[n]];
        SCOPED_TRACE(r.name);
        // Without the columns, the tip is only the status line. For a row with null V1, whose
        // first line was a computed waiting label, the tip is empty.
        const QString before = r.v1.isNull() ? QString() : r.tip.section(u'\n', 0, 0);
        EXPECT_EQ(shownTip(model().index(n, HistoryModel::StatusColumn)).toStdString(), before.toStdString());
    }
    EXPECT_TRUE(reports().empty()) << reports().front().toStdString();
}

// Each step checks that the grid still holds the first result, until the window is hidden and
// shown again.
TEST_P(HistoryWindow, SearchRunsOnShowFromHiddenOnlyAndNotWhileTyping) {
    const qint64 first = tables().insert({QStringLiteral("1"), QStringLiteral("a"), QVariant(), QVariant()});
    window().show();
    EXPECT_EQ(shownIds(), QList<qint64>{first});

    const qint64 second = tables().insert({QStringLiteral("2"), QStringLiteral("b"), QVariant(), QVariant()});
    window().show();  // already open: brought forward, not searched again
    window().raise();
    EXPECT_EQ(shownIds(), QList<qint64>{first});

    window().RzEdit1->setText(QStringLiteral("2"));  // typing alone does not search
    EXPECT_EQ(shownIds(), QList<qint64>{first});

    window().hide();
    window().RzEdit1->clear();
    window().show();  // from hidden: searched anew
    EXPECT_EQ(shownIds(), (QList<qint64>{first, second}));
    EXPECT_TRUE(reports().empty());
}

// numberedRows(5) gives 5 rows. Deleting grid row 2 leaves ids 0, 1, 3 and 4, and the current row
// stays at 2, which is now the row that followed.
TEST_P(HistoryWindow, DeleteRemovesTheCurrentRowFromTableAndGrid) {
    const QList<qint64> ids = tables().insertMany(smsdp::test::numberedRows(5));
    search(0, {});
    window().DBGridEh1->setCurrentIndex(model().index(2, 0));
    window().RzBitBtn11->click();
    const QList<qint64> rest = {ids[0], ids[1], ids[3], ids[4]};
    EXPECT_EQ(tables().ids(), rest);
    EXPECT_EQ(shownIds(), rest);
    EXPECT_EQ(window().DBGridEh1->currentIndex().row(), 2);  // on the row that followed

    // Deleting the last row, 3, moves the current row up to the new last row, 2.
    window().DBGridEh1->setCurrentIndex(model().index(3, 0));  // the last row
    window().RzBitBtn11->click();
    EXPECT_EQ(tables().ids(), (QList<qint64>{ids[0], ids[1], ids[3]}));
    EXPECT_EQ(window().DBGridEh1->currentIndex().row(), 2);
    EXPECT_TRUE(reports().empty());
}

// Neither delete nor clear-all touches the table, or reports an error, when the grid is empty.
TEST_P(HistoryWindow, DeleteOnAnEmptyResultDoesNothing) {
    tables().insertMany(smsdp::test::numberedRows(3));
    search(0, QStringLiteral("no such text"));
    ASSERT_EQ(model().rowCount(), 0);
    window().RzBitBtn11->click();
    window().RzBitBtn4->click();
    EXPECT_EQ(tables().count(), 3);
    EXPECT_TRUE(reports().empty());
}

TEST_P(HistoryWindow, ClearAllDeletesOnlyTheRowsShownIncludingThoseNotReadYet) {
    // 900 rows, every third failed: 300 failed rows, more than one batch.
    const QList<qint64> ids = tables().insertMany(smsdp::test::numberedRows(900));
    search(2, {});
    ASSERT_LT(model().rowCount(), 300) << "the first batch should not hold every failed row";
    window().RzBitBtn4->click();
    EXPECT_EQ(model().rowCount(), 0);
    EXPECT_FALSE(model().canFetchMore({}));
    QList<qint64> others;
    for (int n = 0; n < ids.size(); ++n)
        if (n % 3 != 1)
            others << ids[n];
    EXPECT_EQ(tables().ids(), others);
    search(2, {});
    EXPECT_EQ(model().rowCount(), 0);
    search(0, {});
    EXPECT_EQ(shownIds(), others);
}

// Clear-all deletes in order: a and b go, boom is refused and DbError is thrown, and d is kept.
// The grid then holds boom and d, and the sent row is untouched.
TEST_P(HistoryWindow, ClearAllStopsAtARefusedRowAndKeepsTheRestShown) {
    QList<qint64> failed;
    for (const char* n : {"a", "b", "boom", "d"})
        failed << tables().insert({QString::fromLatin1(n), QStringLiteral("x"), kFailed, kClaimed});
    const qint64 sent = tables().insert({QStringLiteral("e"), QStringLiteral("x"), kSent, kClaimed});
    tables().refuseDeleteOf(QStringLiteral("boom"));
    search(2, {});
    // The slot is called directly so that the exception reaches EXPECT_THROW. A real click goes
    // through the event loop, as the next test shows.
    EXPECT_THROW(window().RzBitBtn4Click(), DbError);
    EXPECT_EQ(tables().ids(), (QList<qint64>{failed[2], failed[3], sent}));
    EXPECT_EQ(loadedIds(), (QList<qint64>{failed[2], failed[3]}));

    // A refused single delete leaves everything as it was.
    window().DBGridEh1->setCurrentIndex(model().index(0, 0));
    EXPECT_THROW(window().RzBitBtn11Click(), DbError);
    EXPECT_EQ(loadedIds(), (QList<qint64>{failed[2], failed[3]}));
    EXPECT_EQ(tables().count(), 3);
}

// A mouse click runs inside the event loop. There the DbError becomes an error report, and the
// window stays open with its row.
TEST_P(HistoryWindow, ErrorsEscapingAClickReachTheErrorReportAndTheWindowGoesOn) {
    tables().insert({QStringLiteral("boom"), QStringLiteral("x"), kFailed, kClaimed});
    tables().refuseDeleteOf(QStringLiteral("boom"));
    window().show();
    QTest::mouseClick(window().RzBitBtn11, Qt::LeftButton);
    // processUntil lets events run until the report arrives.
    ASSERT_TRUE(uitest::processUntil([&] { return !reports().empty(); }));
    EXPECT_TRUE(reports().front().contains(QStringLiteral("delete refused")));
    EXPECT_EQ(model().rowCount(), 1);
    EXPECT_TRUE(window().isVisible());
}

// How a test answers the new-message dialog.
enum class Answer { Ok, Cancel, CloseBox, Escape };
// One way through the dialog: what is typed, how it is answered, and whether a row should be
// added.
struct AddCase {
    const char* name;
    QString number, text;
    Answer answer;
    bool added;
};

// Filter 1 matches only sent rows. The new row is waiting, yet it is appended to the grid and made
// current at row 1, until the next search drops it.
TEST_P(HistoryWindow, AddQueuesTheTypedMessageAndShowsItAtOnce) {
    const qint64 existing = tables().insert({QStringLiteral("1"), QStringLiteral("old"), kSent, kClaimed});
    const AddCase cases[] = {
        {"OK", QStringLiteral("13800138000"), QStringLiteral("你好，世界"), Answer::Ok, true},
        {"OK with both fields empty", {}, {}, Answer::Ok, true},
        {"OK keeps a text as typed", QStringLiteral(" 139 "), QStringLiteral("line 1\nline 2 'q' %_"),
         Answer::Ok, true},
        {"cancel", QStringLiteral("13800138000"), QStringLiteral("no"), Answer::Cancel, false},
        {"close box", QStringLiteral("13800138000"), QStringLiteral("no"), Answer::CloseBox, false},
        {"escape key", QStringLiteral("13800138000"), QStringLiteral("no"), Answer::Escape, false},
    };
    window().show();
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        search(1, {});  // "已发": a new message does not match, and shows all the same
        window().setDialogRunner([&](TForm5& dialog) {
            dialog.show();
            dialog.edtbianhao->setText(c.number);
            dialog.RzMemo1->setPlainText(c.text);
            switch (c.answer) {
                case Answer::Ok:
                    dialog.RzBitBtn1->click();
                    break;
                case Answer::Cancel:
                    dialog.RzBitBtn2->click();
                    break;
                case Answer::CloseBox:
                    dialog.close();
                    break;
                case Answer::Escape:
                    QTest::keyClick(&dialog, Qt::Key_Escape);
                    break;
            }
            return dialog.result();
        });
        const qint64 before = tables().count();
        window().RzBitBtn1->click();
        // The dialog is no longer a child of the window once the click returns, whatever the
        // answer was.
        EXPECT_TRUE(window().findChildren<TForm5*>().isEmpty()) << "the dialog is released";
        if (!c.added) {
            EXPECT_EQ(tables().count(), before);
            EXPECT_EQ(loadedIds(), QList<qint64>{existing});
            continue;
        }
        ASSERT_EQ(tables().count(), before + 1);
        const qint64 id = tables().ids().back();
        const Row stored = tables().row(id);
        // Empty fields are stored as empty strings, not NULL. A default QString is null, so the
        // expected value is written as "".
        EXPECT_EQ(stored.mbno, QVariant(c.number.isNull() ? QStringLiteral("") : c.number));
        EXPECT_FALSE(stored.mbno.isNull());
        EXPECT_EQ(stored.msg.toString(), c.text);
        EXPECT_FALSE(stored.msg.isNull());
        EXPECT_TRUE(stored.v1.isNull());
        EXPECT_TRUE(stored.v2.isNull()) << "waiting, so the next tick may send it";
        EXPECT_EQ(loadedIds(), (QList<qint64>{existing, id}));
        EXPECT_EQ(window().DBGridEh1->currentIndex().row(), 1);
        EXPECT_EQ(model().index(1, HistoryModel::NumberColumn).data().toString(), c.number);
        EXPECT_EQ(model().index(1, HistoryModel::TextColumn).data().toString(), c.text);
        search(1, {});  // the next search shows the table as the filter sees it
        EXPECT_EQ(shownIds(), QList<qint64>{existing});
    }
    EXPECT_TRUE(reports().empty());
}

// A single-shot timer with 0 delay fires inside the dialog's own event loop, once the dialog is
// the active modal widget. The ASSERT inside it leaves only the lambda. answered shows whether the
// lambda ran.
TEST_P(HistoryWindow, AddThroughTheRealModalDialog) {
    window().show();
    bool answered = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<TForm5*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->edtbianhao->setText(QStringLiteral("10010"));
        dialog->RzMemo1->setPlainText(QStringLiteral("查询"));
        answered = true;
        dialog->RzBitBtn1->click();
    });
    // Against a hang should the dialog not open: close whatever is modal.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget* w = QApplication::activeModalWidget())
            w->close();
    });
    // After 20 seconds, the guard closes any modal widget, so the test goes on even if the dialog
    // never opened.
    guard.start(20000);
    window().RzBitBtn1Click();
    EXPECT_TRUE(answered);
    ASSERT_EQ(tables().count(), 1);
    EXPECT_EQ(tables().row(tables().ids().front()).mbno.toString(), QStringLiteral("10010"));
    EXPECT_EQ(model().rowCount(), 1);
}

// The insert of "boom" is refused. The DbError still lets the dialog be released, and neither the
// table nor the grid gains a row.
TEST_P(HistoryWindow, RefusedAddReleasesTheDialogAndAddsNothing) {
    tables().refuseInsertOf(QStringLiteral("boom"));
    window().show();
    window().setDialogRunner([](TForm5& dialog) {
        dialog.edtbianhao->setText(QStringLiteral("boom"));
        dialog.RzBitBtn1->click();
        return dialog.result();
    });
    EXPECT_THROW(window().RzBitBtn1Click(), DbError);
    EXPECT_TRUE(window().findChildren<TForm5*>().isEmpty());
    EXPECT_EQ(tables().count(), 0);
    EXPECT_EQ(model().rowCount(), 0);
}

// Dropping report makes every search fail. The report names the column, the grid is left empty
// with nothing to fetch, and the window stays open.
TEST_P(HistoryWindow, MissingColumnFailsTheSearchWhileTheSendCycleGoesOn) {
    tables().insertMany(smsdp::test::numberedRows(3));
    tables().dropColumn(QStringLiteral("report"));
    const qint64 waiting =
        tables().insert({QStringLiteral("10086"), QStringLiteral("hi"), QVariant(), QVariant()});

    window().show();  // the show event's search fails; the report names the column
    ASSERT_TRUE(uitest::processUntil([&] { return !reports().empty(); }));
    EXPECT_TRUE(reports().front().contains(QStringLiteral("report"), Qt::CaseInsensitive))
        << reports().front().toStdString();
    EXPECT_EQ(model().rowCount(), 0);
    EXPECT_FALSE(model().canFetchMore({}));
    EXPECT_TRUE(window().isVisible());

    // The same through a change of filter by keyboard.
    uitest::clearMessages();
    window().RzComboBox1->setFocus();
    // Key_Down moves the combo box to index 1, and that change of filter searches by itself.
    QTest::keyClick(window().RzComboBox1, Qt::Key_Down);
    ASSERT_TRUE(uitest::processUntil([&] { return !reports().empty(); }));
    EXPECT_EQ(window().RzComboBox1->currentIndex(), 1);
    EXPECT_EQ(model().rowCount(), 0);

    // On the main connection, claimNext takes the one waiting row and finish writes kSent into V1,
    // even though the window's searches fail.
    MessageStore store(tables().main());
    const auto claimed = store.claimNext();
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->id, waiting);
    const smsdp::OutBoxRow stored = store.finish(*claimed, smsdp::Outcome::Sent);
    EXPECT_EQ(stored.v1.toString(), kSent);

    // With the column back the window searches again.
    tables().addColumn(QStringLiteral("report"), QStringLiteral("integer"));
    uitest::clearMessages();
    search(0, {});
    // The three numbered rows plus the one that was sent make 4.
    EXPECT_EQ(model().rowCount(), 4);
    EXPECT_TRUE(reports().empty());
}

// 600 rows are more than the first fetch holds, so rows beyond it are read only after the changes
// below.
TEST_P(HistoryWindow, GridIsASnapshotWhileTheSendCycleChangesRows) {
    // More rows than one batch, so part of the result is still in the cursor.
    const QList<qint64> ids = tables().insertMany(smsdp::test::numberedRows(600));
    window().show();
    const int loaded = model().rowCount();
    ASSERT_LT(loaded, 500);
    ASSERT_TRUE(model().canFetchMore({}));

    // The send cycle goes on meanwhile, on the main connection.
    const qint64 queued =
        tables().insert({QStringLiteral("10086"), QStringLiteral("new"), QVariant(), QVariant()});
    MessageStore store(tables().main());
    const auto claimed = store.claimNext();
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->id, queued);
    store.finish(*claimed, smsdp::Outcome::Failed);
    tables().exec(QStringLiteral("update OutBox set V1 = ? where ID = ?"),
                  {QStringLiteral("changed"), ids[10]});
    tables().exec(QStringLiteral("update OutBox set V1 = ? where ID = ?"),
                  {QStringLiteral("changed"), ids[499]});
    tables().exec(QStringLiteral("delete from OutBox where ID = ?"), {ids[20]});
    tables().exec(QStringLiteral("delete from OutBox where ID = ?"), {ids[550]});

    // Rows read before and after the changes show the table as it was.
    EXPECT_EQ(shownIds(), ids);
    EXPECT_EQ(model().index(10, HistoryModel::StatusColumn).data().toString(), kFailed);
    EXPECT_EQ(model().index(499, HistoryModel::StatusColumn).data().toString(), kFailed);

    // A fresh search shows the changes: two rows fewer, and the queued row last, finished as
    // failed.
    search(0, {});
    QList<qint64> now = ids;
    now.removeOne(ids[20]);
    now.removeOne(ids[550]);
    now << queued;
    EXPECT_EQ(shownIds(), now);
    EXPECT_EQ(model().index(10, HistoryModel::StatusColumn).data().toString(), QStringLiteral("changed"));
    EXPECT_EQ(model().index(now.size() - 1, HistoryModel::StatusColumn).data().toString(), kFailed);
    EXPECT_TRUE(reports().empty());
}

// A fetch is left pending, so a snapshot is held.
TEST_P(HistoryWindow, HidingLetsTheSnapshotGo) {
    tables().insertMany(smsdp::test::numberedRows(600));
    window().show();
    ASSERT_TRUE(model().canFetchMore({}));
    const int loaded = model().rowCount();
    // Whether a snapshot older than the table's last change is still held.
    auto snapshotHeld = [&] {
        tables().exec(QStringLiteral("update OutBox set V3 = ? where ID = (select max(ID) from OutBox)"),
                      {QStringLiteral("touch")});
        if (GetParam() == Engine::Sqlite) {
            // Columns of a checkpoint: busy, frames in the log, frames checkpointed.
            QSqlQuery q = tables().main().run(QStringLiteral("pragma wal_checkpoint(PASSIVE)"));
            EXPECT_TRUE(q.next());
            // A reader that holds an older snapshot keeps WAL frames from being checkpointed, so
            // fewer frames are checkpointed than are in the log.
            return q.value(2).toInt() < q.value(1).toInt();
        }
        // Another backend of this database with a non-null backend_xmin is holding a snapshot.
        QSqlQuery q = tables().main().run(
            QStringLiteral("select count(*) from pg_stat_activity where datname = current_database() "
                           "and pid <> pg_backend_pid() and backend_xmin is not null"));
        EXPECT_TRUE(q.next());
        return q.value(0).toInt() > 0;
    };
    EXPECT_TRUE(snapshotHeld());
    // Hiding drops the pending fetch but keeps the rows already loaded.
    window().hide();
    EXPECT_FALSE(model().canFetchMore({}));
    EXPECT_EQ(model().rowCount(), loaded);  // what was shown stays
    EXPECT_FALSE(snapshotHeld());
}

TEST_P(HistoryWindow, ModelStaysConsistentThroughEveryOperation) {
    tables().insertMany(smsdp::test::numberedRows(700));
    // Fatal mode aborts at the first signal that leaves the model inconsistent.
    QAbstractItemModelTester tester(window().model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    window().show();
    while (model().canFetchMore({}))
        model().fetchMore({});
    search(2, QStringLiteral("1"));
    window().DBGridEh1->setCurrentIndex(model().index(3, 0));
    window().RzBitBtn11Click();
    window().setDialogRunner([](TForm5& d) {
        d.edtbianhao->setText(QStringLiteral("1"));
        d.RzBitBtn1Click();
        return d.result();
    });
    window().RzBitBtn1Click();
    window().RzBitBtn4Click();
    EXPECT_EQ(model().rowCount(), 0);
    search(0, {});
    window().hide();  // lets the snapshot go: PostgreSQL's alter table waits for it
    // Without Msg, the search made by "查找" throws, and the grid stays empty.
    tables().dropColumn(QStringLiteral("Msg"));
    EXPECT_THROW(window().RzBitBtn2Click(), DbError);
    EXPECT_EQ(model().rowCount(), 0);
}

// The find dialog searches rows not yet fetched. A failed search leaves the grid where it was and
// shows a status text.
TEST_P(HistoryWindow, FindDialogMovesToTheNextMatchReadingOn) {
    tables().insertMany(smsdp::test::numberedRows(600));
    window().show();
    window().openFindDialog();
    QWidget* find = window().findDialog();
    ASSERT_NE(find, nullptr);
    auto* text = find->findChild<QLineEdit*>(QStringLiteral("edtText"));
    auto* column = find->findChild<QComboBox*>(QStringLiteral("cbColumn"));
    auto* next = find->findChild<QPushButton*>(QStringLiteral("btnFindNext"));
    auto* status = find->findChild<QLabel*>(QStringLiteral("lblStatus"));
    ASSERT_TRUE(text && column && next && status);
    // Index 0 means all columns, and 1 to 4 follow the grid's column titles, so 2 is 电话 and 3 is
    // 消息.
    ASSERT_EQ(column->count(), 5);  // all columns, then the four titles
    EXPECT_EQ(column->itemText(2), QStringLiteral("电话"));

    const struct {
        const char* name;
        QString text;
        int column;
        int row;  // -1: not found, the grid stays where it was
    } steps[] = {
        {"a row not read yet", QStringLiteral("第 450 条"), 0, 450},
        {"in the number column", QStringLiteral("13900000007"), 2, 7},
        {"a number in the text column", QStringLiteral("13900000007"), 3, -1},
        {"the next of several, wrapping to the top", QStringLiteral("第 59"), 3, 59},
        {"the last row", QStringLiteral("第 599 条"), 0, 599},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const int before = window().DBGridEh1->currentIndex().row();
        text->setText(s.text);
        column->setCurrentIndex(s.column);
        next->click();
        EXPECT_EQ(window().DBGridEh1->currentIndex().row(), s.row < 0 ? before : s.row);
        // The status label is empty exactly when a match was found.
        EXPECT_EQ(status->text().isEmpty(), s.row >= 0);
    }
    // Find next again: the following matches of "第 59", then from the top.
    text->setText(QStringLiteral("第 59"));
    column->setCurrentIndex(0);
    // From row 59, the next matches of "第 59" are 590 to 599. The search then wraps to 59, then
    // goes to 590 again, for 12 clicks in all.
    window().DBGridEh1->setCurrentIndex(model().index(59, 0));
    QList<int> rows;
    for (int i = 0; i < 12; ++i) {
        next->click();
        rows << window().DBGridEh1->currentIndex().row();
    }
    EXPECT_EQ(rows, (QList<int>{590, 591, 592, 593, 594, 595, 596, 597, 598, 599, 59, 590}));
}

// Ctrl+F reaches the window only while it is active, hence the wait before the key click.
TEST_P(HistoryWindow, CtrlFOpensTheFindDialog) {
    window().show();
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    QTest::keyClick(window().DBGridEh1, Qt::Key_F, Qt::ControlModifier);
    ASSERT_NE(window().findDialog(), nullptr);
    EXPECT_TRUE(window().findDialog()->isVisible());
}

// Each test runs twice, once against a SQLite file and once against PostgreSQL, named by
// engineLabel.
INSTANTIATE_TEST_SUITE_P(Backends, HistoryWindow, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         smsdp::test::engineLabel);

}  // namespace
