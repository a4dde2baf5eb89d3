// The send cycle against a real SQLite queue, the real modem library and the
// modem simulator on a pseudo-terminal; the library's answer is forced only
// where the simulator cannot give it.
#include "core/Error.h"
#include "dispatch/ModemApi.h"
#include "dispatch/Resend.h"
#include "dispatch/SendLog.h"
#include "dispatch/SmsThread.h"
#include "tests/support/QueueConnection.h"
#include "tests/support/RecordingModem.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"

#include "tools/modemsim/ModemSim.h"

#include <QDateTime>
#include <gtest/gtest.h>
#include <string>

namespace smsdp {
namespace {

using test::QueueConnection;

// kSent and kFailed are the outcomes expected in OutBox.V1, in the archive copies and as the log's
// status; kClaimed is the mark expected in OutBox.V2 once the cycle has taken a row.
const QString kSent = QStringLiteral("已发");
const QString kFailed = QStringLiteral("失败");
const QString kClaimed = QStringLiteral("发送中");

// A plain function hooked into the modem recorder, such as renameV1Away, cannot reach the fixture,
// so SetUp publishes the inspector here and TearDown sets it back to null, so it never points at
// the connection of a finished test.
QueueConnection* g_inspector = nullptr;  // for the modem seam's hooks

class SendCycleTest : public ::testing::Test {
protected:
    // The order matters: recorder state is reset before anything else, so no forced result or
    // recorded send leaks in from an earlier test. The inspector is a second connection onto the
    // same SQLite file, which reads what the cycle wrote.
    void SetUp() override {
        test::resetModem();
        connectionString_ = test::createSqliteQueue(dir_.file(QStringLiteral("sms.db")));
        inspector_ = std::make_unique<QueueConnection>(dir_.file(QStringLiteral("sms.db")));
        g_inspector = inspector_.get();
        db_.setConnectionString(connectionString_);
        db_.open();
        // Port 1 is pointed at the simulator's pseudo-terminal before connectModem opens port 1.
        Sms_SetPortDevice(1, sim_.devicePath().c_str());
        ASSERT_TRUE(connectModem(modem_, 1)) << "the library did not open the simulator";
    }
    void TearDown() override {
        // Cleared before the reset so no hook can reach the inspector while the fixture is being
        // taken apart.
        g_inspector = nullptr;
        test::resetModem();
    }

    // One tick's worth: one run of the cycle.
    bool cycle() {
        // Building an SmsThread runs one whole cycle; the tests that pass a CycleReport read it
        // right after construction. foundRow is false only when no row was there to take.
        SmsThread job(db_, archive_, log_, modem_);
        return job.foundRow();
    }

    // Declared first, so it is destroyed last, after every member that uses a file inside it.
    test::TempDir dir_;
    QString connectionString_;
    std::unique_ptr<QueueConnection> inspector_;
    modemsim::ModemSim sim_;
    // Members are built in declaration order, and archive_ is built from db_, so db_ must stay
    // above it.
    Database db_{QStringLiteral("send-cycle-test")};
    MessageStore archive_{db_};
    MemorySendLog log_;
    // The ModemApi whose sends show up in test::modemRecorder(), where forcedSendResult and
    // afterSend steer them.
    ModemApi modem_ = test::recordingModem();
};

// An empty queue leaves every table, the log and the modem untouched.
TEST_F(SendCycleTest, EmptyQueueWritesNothingAndLogsNothing) {
    EXPECT_FALSE(cycle());
    EXPECT_EQ(log_.lineCount(), 0);
    EXPECT_TRUE(test::modemRecorder().sends.empty());
    EXPECT_EQ(inspector_->count(QStringLiteral("SendedOutBox")), 0);
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 0);
}

TEST_F(SendCycleTest, OneMessageTravelsFromQueueToModemArchiveAndLog) {
    // The list fills the columns named in the last argument, in order: username gets "billing" and
    // V3 gets "ref-17", and the archive copy must carry both over.
    const qint64 id = inspector_->queue(QStringLiteral("+8613912345678"), QStringLiteral("hello"),
                                        {QStringLiteral("billing"), QStringLiteral("ref-17")},
                                        QStringLiteral("username, V3"));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    EXPECT_TRUE(cycle());

    // The simulator receives asynchronously, so the test waits for the message instead of reading
    // it at once.
    ASSERT_TRUE(sim_.waitForMessages(1, std::chrono::seconds(5)));
    EXPECT_EQ(sim_.received().at(0).number, "+8613912345678");
    EXPECT_EQ(sim_.received().at(0).text, "hello");

    const auto row = inspector_->outBox(id);
    EXPECT_EQ(row.v1.toString(), kSent);
    // The claim mark stays in V2 after the outcome is written; only V1 and SendTime change.
    EXPECT_EQ(row.v2.toString(), kClaimed);
    ASSERT_FALSE(row.sendTime.isNull());
    const QDateTime sendTime = row.sendTime.toDateTime();
    EXPECT_TRUE(sendTime.isValid()) << row.sendTime.toString().toStdString();
    EXPECT_GE(sendTime, before);

    const auto copies = inspector_->archive(QStringLiteral("SendedOutBox"));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].mbno.toString(), QStringLiteral("+8613912345678"));
    EXPECT_EQ(copies[0].username.toString(), QStringLiteral("billing"));
    EXPECT_EQ(copies[0].msg.toString(), QStringLiteral("hello"));
    // The archive copy holds the very send time written to OutBox, not a second reading of the
    // clock.
    EXPECT_EQ(copies[0].sendTime.toDateTime(), sendTime);
    EXPECT_EQ(copies[0].v1.toString(), kSent);
    EXPECT_EQ(copies[0].v2.toString(), kClaimed);
    EXPECT_EQ(copies[0].v3.toString(), QStringLiteral("ref-17"));
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 0);

    ASSERT_EQ(log_.lineCount(), 1);
    // The log's captions count from zero, so the first line is "0".
    EXPECT_EQ(log_.caption(0), QStringLiteral("0"));
    EXPECT_EQ(log_.line(0).status, kSent);
    EXPECT_EQ(log_.line(0).phone, QStringLiteral("+8613912345678"));
    EXPECT_EQ(log_.line(0).message, QStringLiteral("hello"));
}

// Each cycle takes exactly one row, the earlier queued one first; the later row keeps V1 and V2
// null until its own cycle. The third cycle finds nothing.
TEST_F(SendCycleTest, OneRowPerRunOldestFirstAndTheLogCountsFromZero) {
    const qint64 first = inspector_->queue(QStringLiteral("10086"), QStringLiteral("first"));
    const qint64 second = inspector_->queue(QStringLiteral("10010"), QStringLiteral("second"));

    EXPECT_TRUE(cycle());
    EXPECT_EQ(inspector_->outBox(first).v1.toString(), kSent);
    EXPECT_TRUE(inspector_->outBox(second).v1.isNull());
    EXPECT_TRUE(inspector_->outBox(second).v2.isNull());

    EXPECT_TRUE(cycle());
    EXPECT_EQ(inspector_->outBox(second).v1.toString(), kSent);
    EXPECT_FALSE(cycle());

    ASSERT_EQ(log_.lineCount(), 2);
    EXPECT_EQ(log_.caption(0), QStringLiteral("0"));
    EXPECT_EQ(log_.caption(1), QStringLiteral("1"));
    EXPECT_EQ(log_.line(0).message, QStringLiteral("first"));
    EXPECT_EQ(log_.line(1).message, QStringLiteral("second"));
    ASSERT_TRUE(sim_.waitForMessages(2, std::chrono::seconds(5)));
    EXPECT_EQ(sim_.received().at(0).text, "first");
    EXPECT_EQ(sim_.received().at(1).text, "second");
    EXPECT_EQ(inspector_->count(QStringLiteral("SendedOutBox")), 2);
}

// parts is how many SMS parts the simulator reassembled. For example, 200 GSM characters exceed
// one part's 160 and fill two parts of at most 153; 150 UCS-2 characters exceed 70 and need three
// parts of at most 67.
TEST_F(SendCycleTest, TextsArriveAsQueued) {
    struct Case {
        const char* name;
        QString text;
        int parts;
    } cases[] = {
        {"chinese", QStringLiteral("您的验证码是 4711，五分钟内有效。"), 1},
        {"gsm extension characters", QStringLiteral("price: 5€ [net] {ok} ~^|\\"), 1},
        {"long latin", QString(200, u'x'), 2},
        {"long chinese", QString(150, QChar(0x77ED)), 3},
        // 200 characters, 400 UTF-16 units: at the bound, counted as PostgreSQL counts them.
        {"longest emoji", QString::fromUcs4(std::u32string(200, U'\U0001F600').data(), 200), 7},
    };
    for (const Case& c : cases) {
        // Cleared so that at(0) is this case's message; the log is not cleared, so its last line
        // is checked.
        sim_.clearReceived();
        inspector_->queue(QStringLiteral("13800138000"), c.text);
        EXPECT_TRUE(cycle()) << c.name;
        ASSERT_TRUE(sim_.waitForMessages(1, std::chrono::seconds(10))) << c.name;
        const auto got = sim_.received().at(0);
        EXPECT_EQ(QString::fromStdString(got.text), c.text) << c.name;
        EXPECT_EQ(got.parts, c.parts) << c.name;
        EXPECT_EQ(log_.line(log_.lineCount() - 1).status, kSent) << c.name;
    }
}

// Only a library result of 1 counts as sent. Every other value, whether 0, 2, negative or
// SMS_UNCONFIRMED, writes kFailed to V1 and goes to Badoutbox. The unconfirmed result alone gets a
// status of its own in the log.
TEST_F(SendCycleTest, OnlyExactlyOneIsSent) {
    struct Case {
        int32_t result;
        const QString& word;
        const char* archive;
        const char* logged;  // the log's status
    } cases[] = {
        {1, kSent, "SendedOutBox", "已发"}, {2, kFailed, "Badoutbox", "失败"},
        {0, kFailed, "Badoutbox", "失败"},  {-2, kFailed, "Badoutbox", "失败"},
        {-3, kFailed, "Badoutbox", "失败"}, {SMS_UNCONFIRMED, kFailed, "Badoutbox", "失败(不明)"},
    };
    for (const Case& c : cases) {
        // Forced because the simulator cannot produce each of these answers itself.
        test::modemRecorder().forcedSendResult = c.result;
        const QString table = QString::fromLatin1(c.archive);
        // Counted per case, so each case must add exactly one row to its own archive table.
        const int before = inspector_->count(table);
        const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("result"));
        EXPECT_TRUE(cycle());
        EXPECT_EQ(inspector_->outBox(id).v1.toString(), c.word) << "result " << c.result;
        EXPECT_EQ(inspector_->count(table), before + 1) << "result " << c.result;
        EXPECT_EQ(inspector_->archive(table).back().v1.toString(), c.word);
        EXPECT_EQ(log_.line(log_.lineCount() - 1).status, QString::fromUtf8(c.logged))
            << "result " << c.result;
    }
    // Six cases give six archive rows across both tables, none lost and none doubled.
    EXPECT_EQ(
        inspector_->count(QStringLiteral("SendedOutBox")) + inspector_->count(QStringLiteral("Badoutbox")),
        6);
}

// A text longer than OutBox.Msg's 200 characters (which SQLite does not
// enforce) or one with a NUL (which the library, taking a C string, would cut
// there) is 失败 before any byte reaches the modem, with its reason.
TEST_F(SendCycleTest, TextTheGatewayDoesNotSendFailsBeforeTheModemWithItsReason) {
    // Length counts characters, not UTF-16 units: 201 emoji are 402 units, and the reason still
    // says 201. NUL positions count from 1, so "before" plus NUL puts it at character 7. The
    // 17000-character case checks that a long text is refused whole and never cut down.
    const struct {
        const char* name;
        QString text;
        const char* reason;
    } cases[] = {
        {"latin", QString(201, u'x'), "text too long (201 characters, at most 200)"},
        {"17000 characters", QString(17000, u'y'), "text too long (17000 characters, at most 200)"},
        {"chinese", QString(201, QChar(0x77ED)), "text too long (201 characters, at most 200)"},
        {"emoji", QString::fromUcs4(std::u32string(201, U'\U0001F600').data(), 201),
         "text too long (201 characters, at most 200)"},
        {"nul", QStringLiteral("before") + QChar(0) + QStringLiteral("after"),
         "text holds a NUL character (U+0000) at character 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int line = log_.lineCount();
        const qint64 id = inspector_->queue(QStringLiteral("10086"), c.text);
        // SQLite keeps the whole text, so the refusal below comes from the cycle and not from the
        // database.
        ASSERT_EQ(inspector_->outBox(id).msg.toString(), c.text) << "stored as queued";
        CycleReport report;
        SmsThread job(db_, archive_, log_, modem_, &report);
        EXPECT_TRUE(report.foundRow);
        // A refused text is a failure of the message, not a lost modem, so the row is not put back
        // to wait.
        EXPECT_FALSE(report.modemGone);
        EXPECT_EQ(report.refusal, QString::fromUtf8(c.reason));
        EXPECT_EQ(inspector_->outBox(id).v1.toString(), kFailed);
        EXPECT_EQ(inspector_->archive(QStringLiteral("Badoutbox")).back().msg.toString(), c.text);
        ASSERT_EQ(log_.lineCount(), line + 1);
        EXPECT_EQ(log_.line(line).status, kFailed);
        EXPECT_EQ(log_.line(line).reason, QString::fromUtf8(c.reason));
    }
    // Checked after all five cases: not one refused text reached the library.
    EXPECT_TRUE(test::modemRecorder().sends.empty()) << "a byte reached the modem";
    EXPECT_EQ(inspector_->count(QStringLiteral("SendedOutBox")), 0);
    EXPECT_TRUE(sim_.received().empty());
}

// SMS_NOT_CONNECTED means nothing went out. The claim is undone, V1 and V2 are null again, and the
// row leaves no log line and no archive copy, so a later cycle takes it again.
TEST_F(SendCycleTest, MessageThatNeverReachedTheModemWaitsAgain) {
    test::modemRecorder().forcedSendResult = SMS_NOT_CONNECTED;
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("not yet"));
    CycleReport report;
    SmsThread job(db_, archive_, log_, modem_, &report);
    EXPECT_TRUE(report.foundRow);
    EXPECT_TRUE(report.modemGone);
    const auto row = inspector_->outBox(id);
    EXPECT_TRUE(row.v2.isNull());
    EXPECT_TRUE(row.v1.isNull());
    EXPECT_EQ(log_.lineCount(), 0);
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 0);
}

// NULL Mbno and Msg are passed on as null pointers rather than empty strings, as the recorded send
// shows.
TEST_F(SendCycleTest, NullNumberAndTextReachTheLibraryAsNullPointers) {
    const qint64 id = inspector_->queue(std::nullopt, std::nullopt);
    EXPECT_TRUE(cycle());

    const auto& sends = test::modemRecorder().sends;
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(sends[0].numberNull);
    EXPECT_TRUE(sends[0].textNull);

    // The library refuses an empty number, so the row failed.
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kFailed);
    const auto copies = inspector_->archive(QStringLiteral("Badoutbox"));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].mbno.toString().isEmpty());
    // The archive copy and the log line show the missing values as empty text.
    EXPECT_TRUE(copies[0].msg.toString().isEmpty());
    ASSERT_EQ(log_.lineCount(), 1);
    EXPECT_EQ(log_.line(0).phone, QString());
    EXPECT_EQ(log_.line(0).message, QString());
}

// A row whose V2 is set, by anyone, is never picked. A row with only V1 set is picked, and its old
// V1 is overwritten. With the marked row ineligible, the second cycle finds nothing.
TEST_F(SendCycleTest, OnlyRowsWithoutClaimMarkArePicked) {
    const qint64 marked = inspector_->queue(QStringLiteral("10086"), QStringLiteral("taken"),
                                            {QStringLiteral("someone else")}, QStringLiteral("V2"));
    const qint64 resent =
        inspector_->queue(QStringLiteral("10086"), QStringLiteral("again"), {kSent}, QStringLiteral("V1"));
    // Forced to 0 so the picked row's new V1, kFailed, differs from the kSent it was queued with.
    test::modemRecorder().forcedSendResult = 0;

    EXPECT_TRUE(cycle());
    EXPECT_FALSE(cycle());

    EXPECT_EQ(inspector_->outBox(resent).v1.toString(), kFailed);  // overwritten by the new outcome
    EXPECT_EQ(inspector_->outBox(marked).v2.toString(), QStringLiteral("someone else"));
    EXPECT_TRUE(inspector_->outBox(marked).v1.isNull());
    ASSERT_EQ(test::modemRecorder().sends.size(), 1u);
    EXPECT_EQ(test::modemRecorder().sends[0].text, "again");
}

TEST_F(SendCycleTest, ArchiveWithoutV3StoresTheOutcomeInOutBoxAloneAndSaysWhy) {
    // Badoutbox is rebuilt with every column except V3, so the insert of a failed copy can never
    // succeed.
    inspector_->exec(QStringLiteral("drop table Badoutbox"));
    inspector_->exec(QStringLiteral(
        "create table Badoutbox (ID integer primary key autoincrement, Mbno text, username text, "
        "Msg text, SendTime datetime, V1 text, V2 text)"));
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("lost copy"));
    // A forced 2 is a failure, which sends the copy to the table that cannot take it.
    test::modemRecorder().forcedSendResult = 2;

    CycleReport report;
    SmsThread job(db_, archive_, log_, modem_, &report);
    // The archive will never take the copy: the outcome goes to OutBox alone
    // and the queue goes on.
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kFailed);
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 0);
    EXPECT_TRUE(report.archiveRefused.contains(QStringLiteral("V3"), Qt::CaseInsensitive))
        << report.archiveRefused.toStdString();
    // The outcome itself was stored in OutBox, so the report does not call it unrecorded even
    // though the archive refused the copy.
    EXPECT_FALSE(report.unrecorded);
    EXPECT_EQ(log_.lineCount(), 0);  // no line for an outcome stored without its copy
    EXPECT_TRUE(inspector_->outBox(id).v2.toString() == kClaimed);
    EXPECT_FALSE(cycle());  // finished: nothing is left to claim
}

// Run by the recorder right after the send, so OutBox loses V1 between the send and the storing of
// its outcome.
void renameV1Away() {
    g_inspector->exec(QStringLiteral("alter table OutBox rename column V1 to V1gone"));
}

TEST_F(SendCycleTest, AnOutcomeOutBoxRefusesForGoodLeavesTheRowClaimed) {
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("unrecorded"));
    // afterSend runs just after the send reaches the library.
    test::modemRecorder().afterSend = &renameV1Away;

    CycleReport report;
    SmsThread job(db_, archive_, log_, modem_, &report);
    // Unhooked at once so that no later send renames the column again.
    test::modemRecorder().afterSend = nullptr;
    // Never stored, never kept to be tried again: the caller tells.
    ASSERT_TRUE(report.refused);
    EXPECT_EQ(report.refused->claimed.id, id);
    // The report keeps the claimed row and its fate, so the caller can still tell that this
    // message was sent.
    EXPECT_EQ(report.refused->fate, Outcome::Sent);
    EXPECT_FALSE(report.unrecorded);
    // Renamed back before outBox(id) reads the row through V1.
    inspector_->exec(QStringLiteral("alter table OutBox rename column V1gone to V1"));

    ASSERT_TRUE(sim_.waitForMessages(1, std::chrono::seconds(5)));  // sent without a record
    const auto row = inspector_->outBox(id);
    EXPECT_EQ(row.v2.toString(), kClaimed);
    EXPECT_TRUE(row.v1.isNull());
    EXPECT_TRUE(row.sendTime.isNull());
    EXPECT_EQ(log_.lineCount(), 0);
    // The row keeps its claim in V2, so the next cycle does not send it a second time.
    EXPECT_FALSE(cycle());
    EXPECT_EQ(sim_.received().size(), 1u);
}

// A DbError before the claim leaves V2 null and nothing sent. Once the column is back, the row is
// taken and sent as usual.
TEST_F(SendCycleTest, FailureBeforeTheClaimLeavesTheRowWaiting) {
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("later"));
    inspector_->exec(QStringLiteral("alter table OutBox rename column V2 to V2gone"));
    EXPECT_THROW(cycle(), DbError);
    inspector_->exec(QStringLiteral("alter table OutBox rename column V2gone to V2"));

    EXPECT_TRUE(inspector_->outBox(id).v2.isNull());
    EXPECT_TRUE(test::modemRecorder().sends.empty());
    EXPECT_TRUE(cycle());
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kSent);
}

// The operator's resend works on the log alone.
class ResendTest : public SendCycleTest {
protected:
    // Queues and sends one message with the library's answer forced to `result`.
    qint64 sendOnce(int32_t result) {
        // Each call queues a new row, so later tests index the log by the order of these calls.
        test::modemRecorder().forcedSendResult = result;
        const qint64 id = inspector_->queue(QStringLiteral("+447700900123"), QStringLiteral("again"));
        EXPECT_TRUE(cycle());
        // Reset so that resends go through the real library to the simulator.
        test::modemRecorder().forcedSendResult.reset();
        return id;
    }
};

// A resend reads only the log line. A success rewrites that line's status but adds no line and
// leaves OutBox and both archives as the cycle left them.
TEST_F(ResendTest, FailedLineSentNowReadsSentInTheLogOnly) {
    const qint64 id = sendOnce(0);
    ASSERT_EQ(log_.line(0).status, kFailed);

    EXPECT_EQ(resendLine(log_, 0, modem_), SMS_SENT);
    EXPECT_EQ(log_.line(0).status, kSent);
    ASSERT_TRUE(sim_.waitForMessages(1, std::chrono::seconds(5)));
    EXPECT_EQ(sim_.received().at(0).number, "+447700900123");
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kFailed);
    EXPECT_EQ(inspector_->count(QStringLiteral("SendedOutBox")), 0);
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 1);
    EXPECT_EQ(log_.lineCount(), 1);
}

TEST_F(ResendTest, SentLineGoesOutASecondTime) {
    // A forced 1 logged kSent without a real send, so the two resends are the only messages the
    // simulator ever gets.
    sendOnce(1);  // forced: nothing reached the simulator yet
    EXPECT_EQ(resendLine(log_, 0, modem_), SMS_SENT);
    EXPECT_EQ(resendLine(log_, 0, modem_), SMS_SENT);
    ASSERT_TRUE(sim_.waitForMessages(2, std::chrono::seconds(5)));
    EXPECT_EQ(log_.line(0).status, kSent);
    EXPECT_EQ(inspector_->count(QStringLiteral("SendedOutBox")), 1);
}

// A failed resend returns the library's answer unchanged, and the line keeps kFailed.
TEST_F(ResendTest, FailedResendChangesNothing) {
    sendOnce(0);
    for (int32_t result : {0, 2, -1}) {
        test::modemRecorder().forcedSendResult = result;
        EXPECT_EQ(resendLine(log_, 0, modem_), result);
        EXPECT_EQ(log_.line(0).status, kFailed);
    }
}

// The operator's resend goes through the same check: never half a text.
TEST_F(ResendTest, TextTheGatewayDoesNotSendIsNotResent) {
    // Both texts are refused by resendLine and by sendMessage with kTextRefused, before the
    // recorder sees any send.
    for (const QString& text :
         {QStringLiteral("before") + QChar(0) + QStringLiteral("after"), QString(201, u'x')}) {
        log_.appendLine(QString::number(log_.lineCount()), {kFailed, QStringLiteral("10086"), text, 1});
        EXPECT_EQ(resendLine(log_, log_.lineCount() - 1, modem_), kTextRefused);
        EXPECT_EQ(log_.line(log_.lineCount() - 1).status, kFailed);
        EXPECT_EQ(sendMessage(modem_, QStringLiteral("10086"), text), kTextRefused);
    }
    EXPECT_TRUE(test::modemRecorder().sends.empty());
}

TEST_F(ResendTest, NoSuchLineSendsNothing) {
    sendOnce(0);
    const size_t before = test::modemRecorder().sends.size();
    EXPECT_FALSE(resendLine(log_, -1, modem_));
    EXPECT_FALSE(resendLine(log_, 1, modem_));
    EXPECT_EQ(test::modemRecorder().sends.size(), before);
}

}  // namespace
}  // namespace smsdp
