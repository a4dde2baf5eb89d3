// The gateway's recovery on a real SQLite queue with the real modem library
// and the simulator: a modem that goes away, an outcome the database refuses,
// claims of a gateway that stopped, and the order of the tries.
#include "core/Error.h"
#include "core/MessageStore.h"
#include "dispatch/Gateway.h"
#include "dispatch/Journal.h"
#include "dispatch/SendLog.h"
#include "tests/support/OpenWatch.h"
#include "tests/support/QueueConnection.h"
#include "tests/support/RecordingModem.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"
#include "tools/modemsim/ModemSim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace smsdp {
namespace {

using test::QueueConnection;

const QString kSent = QStringLiteral("已发");
const QString kFailed = QStringLiteral("失败");
const QString kClaimed = QStringLiteral("发送中");

bool processUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The journal's lines, read back from a memory stream.
class JournalCapture {
public:
    JournalCapture() : out_(open_memstream(&buffer_, &size_)), journal_(out_) {}
    ~JournalCapture() {
        std::fclose(out_);
        std::free(buffer_);
    }
    Journal& journal() { return journal_; }
    QString text() {
        std::fflush(out_);
        return QString::fromUtf8(buffer_, static_cast<qsizetype>(size_));
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE* out_;
    Journal journal_;
};

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::resetModem();
        dbPath_ = dir_.file(QStringLiteral("sms.db"));
        connectionString_ = test::createSqliteQueue(dbPath_);
        inspector_ = std::make_unique<QueueConnection>(dbPath_);
        iniPath_ = dir_.file(QStringLiteral("sys.ini"));
        writeIni();
    }
    void TearDown() override {
        gateway_.reset();
        test::resetModem();
    }

    void writeIni(const QByteArray& extra = "sendcom=1\n") {
        test::writeFile(iniPath_, "[connection]\ncon=" + connectionString_.toUtf8() + "\ninterval=3600000\n" +
                                      extra + test::portsSection(1, sim_.devicePath()));
    }

    Gateway& start() {
        gateway_ =
            std::make_unique<Gateway>(settings_, db_, archive_, log_, modem_, poll_, capture_.journal());
        gateway_->setRetryInterval(20);
        QObject::connect(gateway_.get(), &Gateway::bannerChanged, [this](const QString& t) { banner_ = t; });
        sendcom_ = gateway_->start(iniPath_).sendcom;
        return *gateway_;
    }

    Gateway& startConnected() {
        Gateway& g = start();
        g.autoConnect(sendcom_);
        EXPECT_EQ(g.modemState(), Gateway::ModemState::Connected);
        return g;
    }

    void writeIniWithPorts(const QByteArray& connection, const QByteArray& ports);
    void watchUnnamedPorts(const std::vector<int>& ports);

    bool reconnected(int ms = 5000) {
        return processUntil([this] { return gateway_->modemState() == Gateway::ModemState::Connected; }, ms);
    }

    test::TempDir dir_;
    QString dbPath_, connectionString_, iniPath_, sendcom_, banner_;
    std::unique_ptr<QueueConnection> inspector_;
    modemsim::ModemSim sim_;
    IniFile settings_;
    Database db_{QStringLiteral("gateway-test")};
    MessageStore archive_{db_};
    MemorySendLog log_;
    ModemApi modem_ = test::recordingModem();
    QTimer poll_;
    JournalCapture capture_;
    test::OpenWatch watch_;
    std::unique_ptr<Gateway> gateway_;
};

TEST_F(GatewayTest, MessageThatNeverReachedTheModemWaitsAgainUntilTheModemIsBack) {
    Gateway& g = startConnected();
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("later"));
    test::modemRecorder().forcedSendResult = SMS_NOT_CONNECTED;
    g.tick();

    EXPECT_EQ(g.modemState(), Gateway::ModemState::Reconnecting);
    EXPECT_FALSE(poll_.isActive()) << "nothing is claimed while the modem is away";
    EXPECT_EQ(banner_, kBannerLost);
    const auto row = inspector_->outBox(id);
    EXPECT_TRUE(row.v2.isNull()) << "the claim is undone";
    EXPECT_TRUE(row.v1.isNull());
    EXPECT_EQ(log_.lineCount(), 0);
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 0);

    test::modemRecorder().forcedSendResult.reset();
    ASSERT_TRUE(reconnected());
    EXPECT_EQ(banner_, QStringLiteral("连接成功,芯片为:MODEMSIM GSM 1.0!"));
    EXPECT_TRUE(poll_.isActive());
    g.tick();
    ASSERT_TRUE(sim_.waitForMessages(1, std::chrono::seconds(5)));
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kSent);
    EXPECT_EQ(sim_.received().size(), 1u);
    const QString journal = capture_.text();
    EXPECT_TRUE(journal.contains(QStringLiteral("modem lost on port 1"))) << journal.toStdString();
    EXPECT_EQ(journal.count(QStringLiteral("smsdp: reconnect: trying ports 1, 0, 2, ")), 1);
    EXPECT_TRUE(journal.contains(QStringLiteral("modem back on port 1")));
}

TEST_F(GatewayTest, UnconfirmedMessageIsAnInDoubtFailureAndIsNeverSentAgain) {
    Gateway& g = startConnected();
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("maybe"));
    test::modemRecorder().forcedSendResult = SMS_UNCONFIRMED;
    g.tick();

    EXPECT_EQ(g.modemState(), Gateway::ModemState::Reconnecting);
    const auto row = inspector_->outBox(id);
    EXPECT_EQ(row.v1.toString(), kFailed);
    EXPECT_EQ(row.v2.toString(), kClaimed);
    EXPECT_EQ(inspector_->value(QStringLiteral("select InDoubt from OutBox where ID = ?"), {id}).toInt(), 1);
    ASSERT_EQ(inspector_->archive(QStringLiteral("Badoutbox")).size(), 1u);
    ASSERT_EQ(log_.lineCount(), 1);
    EXPECT_EQ(log_.line(0).status, kInDoubtStatus);

    test::modemRecorder().forcedSendResult.reset();
    ASSERT_TRUE(reconnected());
    g.tick();
    g.tick();
    EXPECT_TRUE(test::modemRecorder().sends.size() == 1u) << "sent again by itself";
}

TEST_F(GatewayTest, OutcomeTheDatabaseRefusedIsWrittenBeforeAnyNewClaim) {
    Gateway& g = startConnected();
    const qint64 first = inspector_->queue(QStringLiteral("10086"), QStringLiteral("first"));
    const qint64 second = inspector_->queue(QStringLiteral("10086"), QStringLiteral("second"));
    // Another writer holds the database while the modem sends: the outcome
    // cannot be stored for a time (busy, after the busy timeout).
    static QueueConnection* inspector = nullptr;
    inspector = inspector_.get();
    test::modemRecorder().afterSend = [] { inspector->exec(QStringLiteral("begin immediate")); };
    EXPECT_THROW(g.tick(), DbError);
    test::modemRecorder().afterSend = nullptr;
    EXPECT_TRUE(g.hasPendingOutcome());
    EXPECT_TRUE(inspector_->outBox(first).v1.isNull()) << "outcome and copy are one transaction";
    EXPECT_EQ(log_.lineCount(), 0);

    // Still away: the next tick (after the rest a slow failure earns) fails
    // on the kept outcome and claims nothing.
    QThread::msleep(Gateway::kDatabaseRestMs + 50);
    EXPECT_THROW(g.tick(), DbError);
    EXPECT_TRUE(inspector_->outBox(second).v2.isNull());
    EXPECT_EQ(test::modemRecorder().sends.size(), 1u);

    inspector_->exec(QStringLiteral("commit"));
    QThread::msleep(Gateway::kDatabaseRestMs + 50);
    g.tick();
    EXPECT_FALSE(g.hasPendingOutcome());
    EXPECT_EQ(inspector_->outBox(first).v1.toString(), kSent);
    EXPECT_EQ(inspector_->archive(QStringLiteral("SendedOutBox")).size(), 2u)
        << "the kept outcome and the next message";
    EXPECT_EQ(inspector_->outBox(second).v1.toString(), kSent);
    ASSERT_EQ(log_.lineCount(), 2);
    EXPECT_EQ(log_.line(0).message, QStringLiteral("first"));
    ASSERT_TRUE(sim_.waitForMessages(2, std::chrono::seconds(5)));
    const QString journal = capture_.text();
    EXPECT_TRUE(journal.contains(QStringLiteral("database lost"))) << journal.toStdString();
    EXPECT_TRUE(journal.contains(QStringLiteral("database back")));
}

TEST_F(GatewayTest, StartFindsItsOwnUnfinishedClaimAndMarksItInDoubt) {
    // What a gateway killed in the middle of a send leaves behind.
    {
        Gateway& g = start();
        const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("killed"));
        MessageStore store(db_);
        ASSERT_TRUE(store.claimNext(g.name()));
        EXPECT_EQ(inspector_->outBox(id).v2.toString(), kClaimed);
        gateway_.reset();
    }
    start();
    const auto rows = inspector_->archive(QStringLiteral("Badoutbox"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].msg.toString(), QStringLiteral("killed"));
    EXPECT_EQ(inspector_->value(QStringLiteral("select InDoubt from OutBox")).toInt(), 2);
    EXPECT_EQ(inspector_->value(QStringLiteral("select V1 from OutBox")).toString(), kFailed);
    ASSERT_EQ(log_.lineCount(), 1);
    EXPECT_EQ(log_.line(0).status, kInDoubtStatus);
}

// A second gateway under the name of a running one (a copied sys.ini, or a
// cloned machine without name=) on the same queue is refused at start: it
// claims nothing, sweeps none of the running one's claims and leaves the
// modem alone; once the other one is gone, the operator's connect starts it,
// and its start sweeps what the gone one left.
TEST_F(GatewayTest, SecondGatewayUnderTheSameNameIsRefusedAndTouchesNoClaim) {
    Gateway& first = start();
    const qint64 live =
        inspector_->queue(QStringLiteral("10086"), QStringLiteral("in the first one's modem"));
    const qint64 waiting = inspector_->queue(QStringLiteral("10086"), QStringLiteral("waiting"));
    ASSERT_EQ(MessageStore(db_).claimNext(first.name(), first.run())->id, live);

    IniFile settings;
    Database db(QStringLiteral("gateway-test-second"));
    MessageStore archive(db);
    MemorySendLog log;
    QTimer poll;
    JournalCapture capture;
    Gateway second(settings, db, archive, log, modem_, poll, capture.journal());
    QStringList refusals;
    QObject::connect(&second, &Gateway::refused, [&](const QString& why) { refusals << why; });
    const Gateway::Startup started = second.start(iniPath_);
    EXPECT_EQ(second.name(), first.name());
    EXPECT_NE(second.run(), first.run());
    const QString expected =
        QStringLiteral("another gateway named \"%1\" is running on this queue").arg(first.name());
    EXPECT_TRUE(started.refusal.startsWith(expected)) << started.refusal.toStdString();
    EXPECT_TRUE(started.refusal.contains(first.run()))
        << "names the holder: " << started.refusal.toStdString();
    EXPECT_EQ(refusals.size(), 1);
    EXPECT_TRUE(capture.text().contains(QStringLiteral("refused: ") + expected))
        << capture.text().toStdString();
    EXPECT_THROW(second.autoConnect(sendcom_), Error);
    EXPECT_THROW(second.operatorConnect(sendcom_), Error);
    EXPECT_TRUE(test::modemRecorder().connectionPorts.empty()) << "the refused one touched the modem";
    EXPECT_EQ(inspector_->outBox(live).v2.toString(), kClaimed);
    EXPECT_TRUE(inspector_->outBox(live).v1.isNull()) << "the live claim was swept";
    EXPECT_TRUE(inspector_->outBox(waiting).v2.isNull());
    EXPECT_EQ(log.lineCount(), 0);

    gateway_.reset();  // the first one stops (its claim stays, as after a kill)
    second.operatorConnect(sendcom_);
    EXPECT_EQ(second.modemState(), Gateway::ModemState::Connected);
    EXPECT_TRUE(second.refusal().isEmpty());
    EXPECT_TRUE(capture.text().contains(QStringLiteral("is gone: this one starts claiming")));
    EXPECT_EQ(inspector_->outBox(live).v1.toString(), kFailed);
    EXPECT_EQ(inspector_->value(QStringLiteral("select InDoubt from OutBox where ID = ?"), {live}).toInt(),
              2);
    second.tick();
    ASSERT_TRUE(sim_.waitForMessages(1, std::chrono::seconds(5)));
    EXPECT_EQ(inspector_->outBox(waiting).v1.toString(), kSent);
    EXPECT_EQ(
        inspector_->value(QStringLiteral("select ClaimRun from OutBox where ID = ?"), {waiting}).toString(),
        second.run());
}

// A send that a sweep took for abandoned while the modem was at it (here:
// another gateway whose claim timeout the send outlived): the sender stores
// and logs what the modem said, with its one archive copy.
TEST_F(GatewayTest, SendSweptWhileTheModemWasAtItIsStoredAsTheModemSaid) {
    writeIni("sendcom=1\nreports=1\n");
    Gateway& g = startConnected();
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("slow"));
    static const QString* cs = nullptr;
    static QueueConnection* inspector = nullptr;
    cs = &connectionString_;
    inspector = inspector_.get();
    test::modemRecorder().afterSend = [] {
        inspector->exec(
            QStringLiteral("update OutBox set ClaimTime = datetime('now', 'localtime', '-700 seconds')"));
        Database other(QStringLiteral("other-gateway"));
        other.setConnectionString(*cs);
        MessageStore(other).sweepAbandonedClaims(QString(), std::chrono::seconds(600));
    };
    g.tick();
    test::modemRecorder().afterSend = nullptr;
    ASSERT_TRUE(sim_.waitForMessages(1, std::chrono::seconds(5)));
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kSent);
    EXPECT_TRUE(inspector_->value(QStringLiteral("select InDoubt from OutBox where ID = ?"), {id}).isNull());
    EXPECT_EQ(inspector_->count(QStringLiteral("SendedOutBox")), 1);
    EXPECT_EQ(inspector_->count(QStringLiteral("Badoutbox")), 0) << "the sweep's copy stayed";
    ASSERT_EQ(log_.lineCount(), 1);
    EXPECT_EQ(log_.line(0).status, kSent);
    EXPECT_FALSE(inspector_->value(QStringLiteral("select Refs from OutBox where ID = ?"), {id}).isNull())
        << "its reports would match no row";
    const QString journal = capture_.text();
    EXPECT_TRUE(
        journal.contains(QStringLiteral("row %1 to 10086 was taken for abandoned and marked 失败(不明) by a "
                                        "sweep while it was being sent: what the modem said (已发) is stored")
                             .arg(id)))
        << journal.toStdString();
}

// A text the gateway does not send: 失败 before the modem, its reason in the journal.
TEST_F(GatewayTest, TextTooLongIsJournaledWithItsReason) {
    Gateway& g = startConnected();
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QString(201, u'x'));
    g.tick();
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kFailed);
    EXPECT_TRUE(test::modemRecorder().sends.empty());
    const QString journal = capture_.text();
    EXPECT_TRUE(
        journal.contains(QStringLiteral("row %1 to 10086 is 失败 before the modem: text too long (201 "
                                        "characters, at most 200)")
                             .arg(id)))
        << journal.toStdString();
    EXPECT_EQ(g.modemState(), Gateway::ModemState::Connected);
}

// The settings of the tries' tests: `connection` lines and a [ports] of
// their own (not every port mapped, unlike writeIni's).
void GatewayTest::writeIniWithPorts(const QByteArray& connection, const QByteArray& ports) {
    test::writeFile(iniPath_, "[connection]\ncon=" + connectionString_.toUtf8() + "\ninterval=3600000\n" +
                                  connection + "[ports]\n" + ports);
}

// Points each of `ports` (the scan's ports that [ports] does not name) at a
// plain file of its own and watches it: the library opens it and fails at
// once (it is no terminal), and the watch sees every open.
void GatewayTest::watchUnnamedPorts(const std::vector<int>& ports) {
    for (int port : ports) {
        const QString path = dir_.file(QStringLiteral("unnamed-port-%1").arg(port));
        test::writeFile(path, {});
        Sms_SetPortDevice(port, path.toUtf8().constData());
        ASSERT_TRUE(watch_.watch(path)) << path.toStdString();
    }
}

// While the modem is away the tries go to the last port, every other try,
// and to the ports [ports] names in between: never to the scan's other ports,
// which only the automatic connection at start tries.
TEST_F(GatewayTest, RetriesTryTheLastPortEveryOtherTimeAndThePortsSectionsInBetween) {
    const QString watchedNamed = dir_.file(QStringLiteral("named-port-7"));
    test::writeFile(watchedNamed, {});
    writeIniWithPorts("sendcom=3\n",
                      "3=/nonexistent/smsdp-test-port-3\n5=/nonexistent/smsdp-test-port-5\n7=" +
                          watchedNamed.toUtf8() + "\n");
    Gateway& g = start();
    watchUnnamedPorts({1, 2, 4, 6, 8});
    ASSERT_TRUE(watch_.watch(watchedNamed));
    g.autoConnect(sendcom_);
    EXPECT_EQ(g.modemState(), Gateway::ModemState::Reconnecting);
    EXPECT_TRUE(banner_.isEmpty()) << "a failed automatic connection stays silent";
    auto& ports = test::modemRecorder().connectionPorts;
    ASSERT_EQ(ports, (std::vector<int>{3, 1, 2, 4, 5, 6, 7, 8}));
    for (const auto& [path, opens] : watch_.all())
        EXPECT_GE(opens, 1) << path.toStdString() << ": the scan at start did not reach it";

    watch_.clear();
    ports.clear();
    ASSERT_TRUE(processUntil([&] { return ports.size() >= 12; }, 5000));
    EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 8), (std::vector<int>{3, 5, 3, 7, 3, 5, 3, 7}));
    for (int port : ports)
        EXPECT_TRUE(port == 3 || port == 5 || port == 7) << "a try on port " << port;
    for (const auto& [path, opens] : watch_.all())
        EXPECT_TRUE(path == watchedNamed || opens == 0) << path.toStdString() << " was opened by a try";
    EXPECT_GE(watch_.opens(watchedNamed), 1) << "[ports]' port 7 was never tried";
    QString journal = capture_.text();
    EXPECT_EQ(journal.count(QStringLiteral("reconnect: trying")), 1) << journal.toStdString();
    EXPECT_FALSE(journal.contains(QStringLiteral("still trying"))) << "a line a minute, not one a try";
    EXPECT_TRUE(journal.contains(
        QStringLiteral("smsdp: reconnect: trying ports 3, 5, 7 in turn until a modem answers (the last port "
                       "and those [ports] names)\n")))
        << journal.toStdString();

    // The modem turns up on port 5.
    Sms_SetPortDevice(5, sim_.devicePath().c_str());
    ASSERT_TRUE(reconnected());
    EXPECT_EQ(IniFile(iniPath_).readString(QStringLiteral("connection"), QStringLiteral("sendcom"), {}),
              QStringLiteral("5"));
    journal = capture_.text();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("modem back on port 5 after \\d+ tries\n"))
                    .match(journal)
                    .hasMatch())
        << journal.toStdString();
}

// "scan=0": the automatic connection tries the configured port alone; the
// tries after it, and after the modem is lost later, stay on the last port
// and [ports]' ports, and the journal tells of them once, then now and then
// (here after every try) with their count and the last port's reason.
TEST_F(GatewayTest, ScanOffTriesTheConfiguredPortAloneAndTheTriesStayOnTheirPorts) {
    writeIniWithPorts("sendcom=3\nscan=0\n",
                      "3=/nonexistent/smsdp-test-port-3\n5=/nonexistent/smsdp-test-port-5\n");
    Gateway& g = start();
    g.setRetryReportInterval(0);
    watchUnnamedPorts({1, 2, 4, 6, 7, 8});
    auto& ports = test::modemRecorder().connectionPorts;
    g.autoConnect(sendcom_);
    EXPECT_EQ(g.modemState(), Gateway::ModemState::Reconnecting);
    EXPECT_EQ(ports, std::vector<int>{3});
    ASSERT_TRUE(processUntil([&] { return ports.size() >= 5; }, 5000));
    EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 5), (std::vector<int>{3, 3, 5, 3, 5}));
    QString journal = capture_.text();
    const QString missing = QStringLiteral("/nonexistent/smsdp-test-port-3: open: No such file or directory");
    EXPECT_TRUE(journal.contains(
        QStringLiteral("smsdp: no modem answered on port 3 (scan is off): trying again: %1\n").arg(missing)))
        << journal.toStdString();
    EXPECT_TRUE(
        journal.contains(QStringLiteral("smsdp: still trying ports 3, 5: 2 tries: %1\n").arg(missing)))
        << journal.toStdString();

    // Back on port 3, then lost in the middle of a send: the same two ports.
    Sms_SetPortDevice(3, sim_.devicePath().c_str());
    ASSERT_TRUE(reconnected());
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("after the tries"));
    test::modemRecorder().forcedSendResult = SMS_NOT_CONNECTED;
    g.tick();
    ASSERT_EQ(g.modemState(), Gateway::ModemState::Reconnecting);
    test::modemRecorder().forcedSendResult.reset();
    Sms_SetPortDevice(3, "/nonexistent/smsdp-test-port-3");
    ports.clear();
    ASSERT_TRUE(processUntil([&] { return ports.size() >= 6; }, 5000));
    for (int port : ports)
        EXPECT_TRUE(port == 3 || port == 5) << "a try on port " << port;
    for (const auto& [path, opens] : watch_.all())
        EXPECT_EQ(opens, 0) << path.toStdString() << " was opened";
    journal = capture_.text();
    EXPECT_EQ(journal.count(QStringLiteral("smsdp: reconnect: trying ports 3, 5 in turn")), 2)
        << "once each time the tries began\n"
        << journal.toStdString();

    Sms_SetPortDevice(3, sim_.devicePath().c_str());
    ASSERT_TRUE(reconnected());
    g.tick();
    ASSERT_TRUE(sim_.waitForMessages(1, std::chrono::seconds(5)));
    EXPECT_EQ(inspector_->outBox(id).v1.toString(), kSent);
    EXPECT_EQ(sim_.received().size(), 1u);
}

// The automatic connection probes its nine ports at once: where no modem
// answers, they hold the gateway for one port's probes (one by one they
// took 7.2 s), the journal gives the configured port's reason, and a modem
// on the last port of the scan is found as soon as the others have failed.
TEST_F(GatewayTest, AutomaticConnectionProbesItsPortsAtOnce) {
    modemsim::Behaviour quiet;
    quiet.silent = true;
    std::vector<std::unique_ptr<modemsim::ModemSim>> silent;
    for (int i = 0; i < 8; ++i)
        silent.push_back(std::make_unique<modemsim::ModemSim>(quiet));
    for (const bool modemOnEight : {false, true}) {
        SCOPED_TRACE(modemOnEight ? "a modem on port 8" : "no modem");
        test::resetModem();
        gateway_.reset();
        QByteArray ports = "[ports]\n";
        for (int p = 0; p <= test::kHighestPort; ++p) {
            const std::string device = p == 8 && modemOnEight ? sim_.devicePath()
                                       : p >= 1 && p <= 8
                                           ? silent[static_cast<std::size_t>(p - 1)]->devicePath()
                                           : "/nonexistent/smsdp-test-port-" + std::to_string(p);
            ports += QByteArray::number(p) + '=' + QByteArray::fromStdString(device) + '\n';
        }
        test::writeFile(iniPath_, "[connection]\ncon=" + connectionString_.toUtf8() +
                                      "\ninterval=3600000\nsendcom=3\n" + ports);
        Gateway& g = start();
        QString field;
        QObject::connect(&g, &Gateway::portFieldChanged, [&field](const QString& t) { field = t; });
        QElapsedTimer took;
        took.start();
        g.autoConnect(sendcom_);
        EXPECT_LT(took.elapsed(), 2000) << "bound: the probes' 0.8 s once, and one connect";
        EXPECT_EQ(test::modemRecorder().connectionPorts, (std::vector<int>{3, 1, 2, 4, 5, 6, 7, 8}));
        if (modemOnEight) {
            EXPECT_EQ(g.modemState(), Gateway::ModemState::Connected);
            EXPECT_EQ(field, QStringLiteral("8"));
            EXPECT_EQ(
                IniFile(iniPath_).readString(QStringLiteral("connection"), QStringLiteral("sendcom"), {}),
                QStringLiteral("8"));
        } else {
            EXPECT_EQ(g.modemState(), Gateway::ModemState::Reconnecting);
            EXPECT_TRUE(banner_.isEmpty()) << "a failed automatic connection stays silent";
            EXPECT_TRUE(capture_.text().contains(
                QStringLiteral("no modem answered on port 3 or the ports of the scan: trying again: %1: no "
                               "modem answers")
                    .arg(QString::fromStdString(silent[2]->devicePath()))))
                << capture_.text().toStdString();
        }
    }
}

TEST_F(GatewayTest, OperatorDisconnectEndsTheRetries) {
    Gateway& g = startConnected();
    inspector_->queue(QStringLiteral("10086"), QStringLiteral("x"));
    test::modemRecorder().forcedSendResult = SMS_NOT_CONNECTED;
    g.tick();
    ASSERT_EQ(g.modemState(), Gateway::ModemState::Reconnecting);
    g.operatorDisconnect();
    EXPECT_EQ(banner_, QStringLiteral("已断开!"));
    test::modemRecorder().connectionPorts.clear();
    processUntil([] { return false; }, 200);
    EXPECT_TRUE(test::modemRecorder().connectionPorts.empty());
    EXPECT_EQ(g.modemState(), Gateway::ModemState::Disconnected);
}

TEST(JournalTest, RepeatsAreCountedNotWritten) {
    JournalCapture capture;
    Journal& j = capture.journal();
    j.setScrubber(
        [](const QString& t) { return QString(t).replace(QStringLiteral("secret"), QStringLiteral("***")); });
    for (int i = 0; i < 1000; ++i)
        j.line(QStringLiteral("database lost: password secret refused"));
    j.line(QStringLiteral("database\nback"));
    EXPECT_EQ(capture.text(), QStringLiteral("smsdp: database lost: password *** refused\n"
                                             "smsdp: (again 999 times) database lost: password *** refused\n"
                                             "smsdp: database back\n"));
}

// A refusal that speaks of the line leaves the row waiting and holds
// claiming; after the pause one row is tried, and a send that goes lets
// claiming go on.
TEST_F(GatewayTest, ALineFaultHoldsClaimingWithoutFailingTheRow) {
    modemsim::Behaviour noNetwork;
    noNetwork.failSend = 1;  // the first send meets "no network service"
    noNetwork.cmsError = 331;
    sim_.setBehaviour(noNetwork);
    Gateway& g = startConnected();
    const qint64 first = inspector_->queue(QStringLiteral("10086"), QStringLiteral("first"));
    const qint64 second = inspector_->queue(QStringLiteral("10086"), QStringLiteral("second"));
    g.tick();
    EXPECT_EQ(g.lineDown(), QStringLiteral("+CMS ERROR: 331 no network service"));
    auto row = inspector_->outBox(first);
    EXPECT_TRUE(row.v2.isNull()) << "the row waits again";
    EXPECT_TRUE(row.v1.isNull());
    EXPECT_EQ(log_.lineCount(), 0);
    g.tick();  // within the pause: nothing is claimed
    EXPECT_EQ(test::modemRecorder().sends.size(), 1u);
    EXPECT_TRUE(inspector_->outBox(second).v2.isNull());

    QThread::msleep(Gateway::kLineCheckMs + 100);
    g.tick();
    EXPECT_TRUE(g.lineDown().isEmpty());
    EXPECT_EQ(inspector_->outBox(first).v1.toString(), kSent) << "the same row, tried again";
    g.tick();
    EXPECT_EQ(inspector_->outBox(second).v1.toString(), kSent);
    const QString journal = capture_.text();
    EXPECT_TRUE(
        journal.contains(QStringLiteral("the modem cannot send now: +CMS ERROR: 331 no network service")))
        << journal.toStdString();
    EXPECT_TRUE(journal.contains(QStringLiteral("the modem sends again"))) << journal.toStdString();
}

// A cap holds claiming once the gateway's own rows in the window reach it,
// also for a gateway started anew.
TEST_F(GatewayTest, ACapHoldsClaimingAcrossARestart) {
    writeIni("sendcom=1\nmaxPerHour=2\n");
    for (int i = 0; i < 4; ++i)
        inspector_->queue(QStringLiteral("10086"), QStringLiteral("capped %1").arg(i));
    {
        Gateway& g = startConnected();
        for (int i = 0; i < 4; ++i)
            g.tick();
        EXPECT_EQ(test::modemRecorder().sends.size(), 2u);
        gateway_.reset();
    }
    Gateway& g = startConnected();
    g.tick();
    g.tick();
    EXPECT_EQ(test::modemRecorder().sends.size(), 2u) << "the count comes from the rows";
    EXPECT_EQ(inspector_->value(QStringLiteral("select count(*) from OutBox where V2 is null")).toInt(), 2);
    const QString journal = capture_.text();
    EXPECT_EQ(journal.count(QStringLiteral("maxPerHour=2 reached")), 2)
        << journal.toStdString();  // once a run
}

int gNetworkQuestions = 0;
int32_t countedNetworkStatus(SmsNetwork* net) {
    ++gNetworkQuestions;
    return Sms_NetworkStatus(net);
}

// The network is asked at the connect, then between two sends only once its
// interval has passed: never a question per tick.
TEST_F(GatewayTest, TheNetworkIsAskedAtTheConnectAndThenOncePerInterval) {
    gNetworkQuestions = 0;
    modem_.networkStatus = &countedNetworkStatus;
    Gateway& g = startConnected();
    EXPECT_EQ(gNetworkQuestions, 1);
    EXPECT_EQ(g.modemInfo().registration, QStringLiteral("home"));
    EXPECT_EQ(g.modemInfo().operatorName, QStringLiteral("MODEMSIM"));
    EXPECT_EQ(g.modemInfo().rssi, 21);
    EXPECT_EQ(g.modemInfo().dbm, -71);
    EXPECT_TRUE(g.modemInfo().paused.isEmpty());
    for (int i = 0; i < 3; ++i)
        inspector_->queue(QStringLiteral("10086"), QStringLiteral("asked %1").arg(i));
    for (int i = 0; i < 3; ++i)
        g.tick();
    EXPECT_EQ(sim_.received().size(), 3u);
    EXPECT_EQ(gNetworkQuestions, 1) << "the default interval is a minute";

    g.setNetworkCheckInterval(0);
    int changes = 0;
    QObject::connect(&g, &Gateway::modemInfoChanged, [&] { ++changes; });
    g.tick();
    EXPECT_EQ(gNetworkQuestions, 2);
    EXPECT_EQ(changes, 0) << "nothing changed";
    sim_.setSignal(9);
    g.tick();
    EXPECT_EQ(gNetworkQuestions, 3);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(g.modemInfo().dbm, -95);
}

// A modem that comes while the gateway is trying again, its SIM asking for
// the PIN, is given pin= at that try, once, and what waited goes.
TEST_F(GatewayTest, AReconnectTryEntersThePinOnceAndWhatWaitedGoes) {
    modemsim::Behaviour b;
    b.simPin = "8642";
    // On a link that stays on its path while the modem is away (a pty's own
    // path may go to another program's modem meanwhile).
    const std::string link = dir_.file(QStringLiteral("modem")).toStdString();
    modemsim::ModemSim sim(b, link);
    sim.unplug();
    test::writeFile(iniPath_, "[connection]\ncon=" + connectionString_.toUtf8() +
                                  "\ninterval=3600000\nsendcom=1\npin=8642\n" + test::portsSection(1, link));
    Gateway& g = start();
    const qint64 id = inspector_->queue(QStringLiteral("10086"), QStringLiteral("once the modem is there"));
    g.autoConnect(sendcom_);
    ASSERT_EQ(g.modemState(), Gateway::ModemState::Reconnecting);
    sim.plugIn();
    ASSERT_TRUE(processUntil([&] { return inspector_->outBox(id).v1.toString() == kSent; }, 10000))
        << capture_.text().toStdString() << g.modemInfo().lastFailure.toStdString();
    ASSERT_EQ(sim.pinEntries().size(), 1u);
    EXPECT_EQ(sim.pinEntries()[0].kind, modemsim::PinEntry::Kind::PinAccepted);
    ASSERT_TRUE(sim.waitForMessages(1, std::chrono::seconds(5)));
    EXPECT_EQ(sim.received().size(), 1u);
    EXPECT_FALSE(capture_.text().contains(QStringLiteral("8642"))) << capture_.text().toStdString();
}

}  // namespace
}  // namespace smsdp
