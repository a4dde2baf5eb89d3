// Ticks of the poll timer, the send log, the resend menu item, and errors
// that reach the error report while the timer keeps going.
#include "tests/ui/ConsoleFixture.h"

#include "core/Error.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

namespace smsdp::ui::test {
namespace {

// kSent and kFailed are the status texts expected in an OutBox row's V1 column and in the second
// column of a log line; an in-doubt outcome shows kInDoubtStatus in the log while V1 still reads
// kFailed.
const QString kSent = QStringLiteral("已发");
const QString kFailed = QStringLiteral("失败");

// Returns the four visible columns of top-level log line i (index, status, number, text), or an
// empty list when there is no such line, so a comparison against an expected list fails instead of
// dereferencing null.
QStringList lineOf(const Tsmsdp& w, int i) {
    const QTreeWidgetItem* item = w.RzListView1->topLevelItem(i);
    if (!item)
        return {};
    return {item->text(0), item->text(1), item->text(2), item->text(3)};
}

// With nothing queued, a tick must add no log line, never reach the modem, and write no copy into
// either SendedOutBox or Badoutbox.
TEST_F(ConsoleTest, EmptyQueueTickChangesNothing) {
    Tsmsdp& w = openConnected();
    w.Timer1Timer();
    EXPECT_EQ(w.RzListView1->topLevelItemCount(), 0);
    EXPECT_TRUE(modem().sends.empty());
    EXPECT_EQ(
        inspector_->count(QStringLiteral("SendedOutBox")) + inspector_->count(QStringLiteral("Badoutbox")),
        0);
}

// Both rows are queued before the window opens, and each Timer1Timer call takes exactly one of
// them. After the first tick the second row's V2 is still null, and a third tick on the empty
// queue leaves the log at two lines. longText is 170 'a' plus " end", 174 characters, which the
// simulator receives as two parts.
TEST_F(ConsoleTest, EachTickSendsOneQueuedMessageAndLogsIt) {
    const QString chinese = QStringLiteral("明天上午十点开会，请准时参加。");
    const QString longText = QString(170, u'a') + QStringLiteral(" end");
    const qint64 a = inspector_->queue(QStringLiteral("13800138000"), chinese);
    const qint64 b = inspector_->queue(QStringLiteral("+8613900000000"), longText);
    Tsmsdp& w = openConnected();

    w.Timer1Timer();
    EXPECT_EQ(inspector_->outBox(a).v1.toString(), kSent);
    EXPECT_TRUE(inspector_->outBox(b).v2.isNull()) << "one message per tick";
    EXPECT_EQ(lineOf(w, 0),
              (QStringList{QStringLiteral("0"), kSent, QStringLiteral("13800138000"), chinese}));

    w.Timer1Timer();
    EXPECT_EQ(lineOf(w, 1),
              (QStringList{QStringLiteral("1"), kSent, QStringLiteral("+8613900000000"), longText}));
    w.Timer1Timer();
    EXPECT_EQ(w.RzListView1->topLevelItemCount(), 2);

    // The simulator receives asynchronously, so the test waits up to five seconds before it checks
    // text, order and part count.
    ASSERT_TRUE(sim_.waitForMessages(2, std::chrono::seconds(5)));
    EXPECT_EQ(QString::fromStdString(sim_.received()[0].text), chinese);
    EXPECT_EQ(QString::fromStdString(sim_.received()[1].text), longText);
    EXPECT_EQ(sim_.received()[1].parts, 2);
    EXPECT_EQ(inspector_->count(QStringLiteral("SendedOutBox")), 2);
}

// Each forced result here is the value 2 or one of three library error codes. Every one must end
// as kFailed in OutBox and in the log, leave one copy each in Badoutbox (four in all), and keep
// the modem connected.
TEST_F(ConsoleTest, LibraryAnswersOtherThanOneAreLoggedAsFailed) {
    Tsmsdp& w = openConnected();
    // line follows the log index, because each pass appends one line whose first column is that
    // index.
    int line = 0;
    // Refusals and numbers or texts the library turns down; the modem stays.
    for (int32_t result :
         {int32_t{2}, int32_t{SMS_FAILED}, int32_t{SMS_BAD_NUMBER}, int32_t{SMS_TEXT_TOO_LONG}}) {
        modem().forcedSendResult = result;
        const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("r%1").arg(result));
        w.Timer1Timer();
        EXPECT_EQ(inspector_->outBox(id).v1.toString(), kFailed) << result;
        EXPECT_EQ(lineOf(w, line), (QStringList{QString::number(line), kFailed, QStringLiteral("10086"),
                                                QStringLiteral("r%1").arg(result)}));
        ++line;
    }
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 4);
    EXPECT_TRUE(connectedState(w));
}

// SMS_NOT_CONNECTED is handled as a lost modem rather than a failed message. The tick stops
// Timer1, sets kBannerLost, and writes nothing to OutBox and no log line, so the same row is still
// queued when the gateway has reconnected.
TEST_F(ConsoleTest, ModemThatGoesAwayIsReconnectedAndTheBannerSaysSo) {
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("waits"));
    Tsmsdp& w = openConnected();
    // A 20 ms retry interval lets the reconnection finish inside processUntil's 5000 ms.
    w.gateway().setRetryInterval(20);
    modem().forcedSendResult = SMS_NOT_CONNECTED;
    w.Timer1Timer();
    EXPECT_EQ(w.Label3->text(), smsdp::kBannerLost);
    EXPECT_TRUE(w.Button1->isEnabled()) << "the operator may connect at any time";
    EXPECT_FALSE(w.Timer1->isActive());
    EXPECT_TRUE(inspector_->outBox(id).v2.isNull());
    EXPECT_EQ(w.RzListView1->topLevelItemCount(), 0);

    // Clearing the forced result lets the next reconnection attempt succeed, after which the
    // banner names the chip again and the waiting row goes out as kSent.
    modem().forcedSendResult.reset();
    ASSERT_TRUE(processUntil([&] { return connectedState(w); }, 5000));
    EXPECT_EQ(w.Label3->text(), QStringLiteral("连接成功,芯片为:MODEMSIM GSM 1.0!"));
    w.Timer1Timer();
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kSent);
    // The whole loss and reconnection must show no message box.
    EXPECT_TRUE(shownMessages().empty());
}

// SMS_UNCONFIRMED: OutBox records kFailed, the log line shows kInDoubtStatus instead, and the
// banner reports the modem as lost.
TEST_F(ConsoleTest, MessageWhoseFateIsUnknownSaysSoInTheLog) {
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("maybe"));
    Tsmsdp& w = openConnected();
    modem().forcedSendResult = SMS_UNCONFIRMED;
    w.Timer1Timer();
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kFailed);
    EXPECT_EQ(lineOf(w, 0), (QStringList{QStringLiteral("0"), smsdp::kInDoubtStatus, QStringLiteral("10086"),
                                         QStringLiteral("maybe")}));
    EXPECT_EQ(w.Label3->text(), smsdp::kBannerLost);
}

// The database path points into a directory that does not exist yet, so opening fails at start-up
// with one plain message. interval=3600000 keeps Timer1 from firing by itself during the test.
TEST_F(ConsoleTest, DatabaseDownAtStartIsUsedOnceItComesBack) {
    const QString later = dir_.file(QStringLiteral("later"));
    writeIni("con=sqlite:" + later.toUtf8() + "/sms.db\ninterval=3600000\nsendcom=1\n");
    Tsmsdp& w = open();
    EXPECT_EQ(shown(MessageKind::Plain), std::vector<QString>{QStringLiteral("数据库连接失败")});
    w.Button1Click();  // the modem connects without the database
    ASSERT_TRUE(connectedState(w));

    // While the database is missing, each tick throws DbError out of Timer1Timer and logs nothing;
    // the second tick shows that the failure repeats rather than stopping the ticks.
    EXPECT_THROW(w.Timer1Timer(), smsdp::DbError);
    EXPECT_THROW(w.Timer1Timer(), smsdp::DbError);
    EXPECT_EQ(w.RzListView1->topLevelItemCount(), 0);

    // Creating the directory and the queue schema at the same path lets the next tick use the
    // database without restarting the window and without a second start-up message.
    ASSERT_TRUE(QDir().mkpath(later));
    smsdp::test::createSqliteQueue(later + QStringLiteral("/sms.db"));
    smsdp::test::QueueConnection queue(later + QStringLiteral("/sms.db"));
    const qint64 id = queue.queue(QStringLiteral("10086"), QStringLiteral("back again"));

    w.Timer1Timer();
    EXPECT_EQ(queue.outBox(id).v1.toString(), kSent);
    EXPECT_EQ(lineOf(w, 0), (QStringList{QStringLiteral("0"), kSent, QStringLiteral("10086"),
                                         QStringLiteral("back again")}));
    EXPECT_EQ(shown(MessageKind::Plain).size(), 1u) << "no second start-up message";
}

// Badoutbox is recreated without a V3 column, so copying a failed outcome into it fails every
// time.
TEST_F(ConsoleTest, AnArchiveThatRefusesForGoodReachesTheErrorReportAndSendingGoesOn) {
    inspector_->exec(QStringLiteral("drop table Badoutbox"));
    inspector_->exec(QStringLiteral(
        "create table Badoutbox (ID integer primary key autoincrement, Mbno text, username text, "
        "Msg text, SendTime timestamp, V1 text, V2 text)"));
    const qint64 first = inspector_->queue(QStringLiteral("10086"), QStringLiteral("one"));
    const qint64 second = inspector_->queue(QStringLiteral("10086"), QStringLiteral("two"));
    // A forced result of 2 makes both sends fail, so both outcomes need the Badoutbox copy that
    // can never be written.
    modem().forcedSendResult = 2;

    Tsmsdp& w = openConnected();
    // Timer1 at 20 ms drives the sends through the event loop, so the error reaches the report
    // from a real timer event; the wait ends once the second row's V1 is written.
    w.Timer1->setInterval(20);
    w.Timer1->start();
    ASSERT_TRUE(processUntil([&] { return !inspector_->outBox(second).v1.isNull(); }));
    w.Button2Click();

    // Badoutbox will never take the copy: each outcome is stored in OutBox
    // alone with no log line, the report names the missing column once for
    // the cause, and the next row is sent.
    const auto reports = shown(MessageKind::ErrorReport);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports[0].contains(QStringLiteral("V3"), Qt::CaseInsensitive)) << reports[0].toStdString();
    EXPECT_EQ(inspector_->outBox(first).v1.toString(), QStringLiteral("失败"));
    EXPECT_EQ(inspector_->outBox(second).v1.toString(), QStringLiteral("失败"));
    EXPECT_EQ(modem().sends.size(), 2u);
    // Neither outcome may be left waiting for its copy once both rows are done.
    EXPECT_FALSE(w.gateway().hasPendingOutcome());
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 0);
    EXPECT_EQ(w.RzListView1->topLevelItemCount(), 0);  // no log line for an outcome without its copy
}

// interval=1 and a missing database make every tick throw. Over 3.5 s of event processing exactly
// one real QMessageBox may be visible, and its text must carry the database error together with an
// "(again " count of the repeats.
TEST_F(ConsoleTest, OneErrorReportAtATimeCountsItsRepeats) {
    // The database is gone and the timer ticks as fast as it can.
    writeIni("con=sqlite:" + dir_.file(QStringLiteral("gone/sms.db")).toUtf8() + "\nsendcom=1\ninterval=1\n");
    Tsmsdp& w = open();
    w.Button1Click();
    ASSERT_TRUE(connectedState(w));
    setMessageRecorder({});
    auto boxes = [] {
        int n = 0;
        // Counts the visible top-level QMessageBox widgets; each bool adds 0 or 1.
        for (QWidget* top : QApplication::topLevelWidgets())
            n += qobject_cast<QMessageBox*>(top) && top->isVisible();
        return n;
    };
    // The predicate never holds, so this only processes events for the full 3500 ms.
    processUntil([] { return false; }, 3500);
    const int open = boxes();
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    const QString text = box ? box->text() : QString();
    // Every modal is closed before the recorder is put back, so no box outlives the test.
    while (QWidget* modal = QApplication::activeModalWidget())
        modal->close();
    installRecorder();
    w.Button2Click();

    EXPECT_EQ(open, 1);
    EXPECT_TRUE(text.contains(QStringLiteral("does not exist"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("(again "))) << text.toStdString();
}

// g_failingSends counts sends since the test reset it. failFirstCycle throws only while the count
// is still 0, so only the first send raises smsdp::Error, and it does so after the modem has taken
// the message.
int g_failingSends = 0;

// The first send of a test fails the cycle after the modem took the message.
void failFirstCycle() {
    if (g_failingSends++ == 0)
        throw smsdp::Error(QStringLiteral("the line dropped after the send"));
}

// Four rows are queued and the first send throws, which opens a real modal report. While that
// report is open the timer must keep ticking, so the other rows are sent and logged. The test
// expects three log lines against four messages received.
TEST_F(ConsoleTest, TicksGoOnBehindAnOpenErrorReport) {
    for (int i = 0; i < 4; ++i)
        inspector_->queue(QStringLiteral("10086"), QStringLiteral("behind %1").arg(i));
    Tsmsdp& w = openConnected();
    w.show();
    g_failingSends = 0;
    modem().afterSend = &failFirstCycle;

    setMessageRecorder({});  // the real, modal message box this time
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool sentWhileOpen = false;
    QTimer watch;
    watch.setInterval(20);
    // Every 20 ms the watcher records the modal box's caption, text and icon. It accepts the box
    // only once three log lines exist, which shows that sends went on behind the box.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        if (w.RzListView1->topLevelItemCount() >= 3) {
            sentWhileOpen = true;
            box->accept();
        }
    });
    // giveUp closes every modal after 15 s, so a stalled timer fails the test instead of hanging
    // it.
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [] {
        while (QWidget* box = QApplication::activeModalWidget())
            box->close();
    });

    // The failing event is a tick of the poll timer itself: the next ticks
    // must come while its report is open.
    w.Timer1->setInterval(30);
    w.Timer1->start();
    watch.start();
    giveUp.start(15000);
    // Stops as soon as the box was accepted or giveUp has fired, with 20000 ms as the outer limit.
    processUntil([&] { return sentWhileOpen || !giveUp.isActive(); }, 20000);
    installRecorder();
    w.Button2Click();
    w.hide();
    // The hook is removed so it cannot reach later tests that share the modem.
    modem().afterSend = nullptr;

    EXPECT_TRUE(sentWhileOpen) << "the poll timer stopped behind the report";
    EXPECT_EQ(text, QStringLiteral("the line dropped after the send"));
    EXPECT_EQ(caption, applicationTitle());
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(w.RzListView1->topLevelItemCount(), 3);
    EXPECT_EQ(sim_.received().size(), 4u);
}

// A DbError and a std::runtime_error, each thrown from its own event-loop callback, must each end
// only that event and show their own text as an error report, in the order thrown.
TEST_F(ConsoleTest, ErrorsOfEveryKindEndTheirEventWithTheirText) {
    openWith();
    QTimer::singleShot(0, [] { throw smsdp::DbError(QStringLiteral("no such table: OutBox")); });
    QTimer::singleShot(0, [] { throw std::runtime_error("plain failure"); });
    ASSERT_TRUE(processUntil([] { return shown(MessageKind::ErrorReport).size() == 2; }));
    EXPECT_EQ(shown(MessageKind::ErrorReport), (std::vector<QString>{QStringLiteral("no such table: OutBox"),
                                                                     QStringLiteral("plain failure")}));
}

// withOneLine forces the result for that single tick and then resets it, so later sends, including
// resends, go through unless a test forces another result.
class ResendFromLogTest : public ConsoleTest {
protected:
    // A connected window whose log holds one line, sent with `result` forced.
    Tsmsdp& withOneLine(int32_t result, qint64* id = nullptr) {
        const qint64 row = inspector_->queue(QStringLiteral("+8613700000000"), QStringLiteral("重发测试"));
        if (id)
            *id = row;
        Tsmsdp& w = openConnected();
        modem().forcedSendResult = result;
        w.Timer1Timer();
        modem().forcedSendResult.reset();
        return w;
    }
};

// Resending a failed line through the f1 action changes only the status in the log. OutBox keeps
// kFailed, SendedOutBox stays empty, and Badoutbox keeps the one copy from the original failure.
TEST_F(ResendFromLogTest, FailedLineSentAgainReadsSentInTheLogOnly) {
    qint64 id = 0;
    Tsmsdp& w = withOneLine(0, &id);
    ASSERT_EQ(lineOf(w, 0).value(1), kFailed);
    w.RzListView1->topLevelItem(0)->setSelected(true);
    w.f1->trigger();
    EXPECT_EQ(lineOf(w, 0).value(1), kSent);
    ASSERT_TRUE(sim_.waitForMessages(1, std::chrono::seconds(5)));
    EXPECT_EQ(QString::fromStdString(sim_.received()[0].text), QStringLiteral("重发测试"));
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kFailed);
    EXPECT_EQ(inspector_->count(QStringLiteral("SendedOutBox")), 0);
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 1);
}

// Two resends of a sent line reach the simulator twice but update the same log line rather than
// appending new ones.
TEST_F(ResendFromLogTest, SentLineGoesOutASecondTime) {
    Tsmsdp& w = withOneLine(1);
    w.RzListView1->topLevelItem(0)->setSelected(true);
    w.f1Click();
    w.f1Click();
    ASSERT_TRUE(sim_.waitForMessages(2, std::chrono::seconds(5)));
    EXPECT_EQ(lineOf(w, 0).value(1), kSent);
    EXPECT_EQ(w.RzListView1->topLevelItemCount(), 1);
}

// f1Click with no selection sends nothing. A failed resend still reaches the modem once, leaves
// the line at kFailed, and shows no message.
TEST_F(ResendFromLogTest, FailedResendOrNoSelectionChangesNothing) {
    Tsmsdp& w = withOneLine(0);
    const size_t before = modem().sends.size();
    w.f1Click();  // nothing selected
    EXPECT_EQ(modem().sends.size(), before);

    w.RzListView1->topLevelItem(0)->setSelected(true);
    modem().forcedSendResult = 2;
    w.f1Click();
    EXPECT_EQ(modem().sends.size(), before + 1);
    EXPECT_EQ(lineOf(w, 0).value(1), kFailed);
    EXPECT_TRUE(shownMessages().empty()) << "a failed resend gives no message";
}

}  // namespace
}  // namespace smsdp::ui::test
