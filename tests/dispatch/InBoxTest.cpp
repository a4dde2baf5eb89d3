// Delivery reports and incoming messages through the gateway's tick, on a
// real SQLite queue, the real modem library and the simulator: reports
// matched to their rows across interleaved sends, a reconnect and a
// restart; received messages of every coding, in pieces, joined, stored and
// deleted from the SIM; a message whose parts never all come.
#include "core/InBoxStore.h"
#include "core/MessageStore.h"
#include "core/ReportStore.h"
#include "dispatch/Gateway.h"
#include "dispatch/Journal.h"
#include "dispatch/SendLog.h"
#include "tests/support/QueueConnection.h"
#include "tests/support/RecordingModem.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"
#include "tools/modemsim/ModemSim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <tuple>

namespace smsdp {
namespace {

using test::QueueConnection;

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
        journal_.flush();
        std::fflush(out_);
        return QString::fromUtf8(buffer_, static_cast<qsizetype>(size_));
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE* out_;
    Journal journal_;
};

constexpr int kBoundMs = 15000;

class InboxTest : public ::testing::Test {
protected:
    explicit InboxTest(modemsim::Behaviour behaviour = {}) : sim_(behaviour) {}

    void SetUp() override {
        test::resetModem();
        dbPath_ = dir_.file(QStringLiteral("sms.db"));
        connectionString_ = test::createSqliteQueue(dbPath_);
        inspector_ = std::make_unique<QueueConnection>(dbPath_);
        iniPath_ = dir_.file(QStringLiteral("sys.ini"));
        writeIni("reports=1\npartsTimeout=2\n");
    }
    void TearDown() override {
        gateway_.reset();
        test::resetModem();
    }

    void writeIni(const QByteArray& extra) {
        test::writeFile(iniPath_, "[connection]\ncon=" + connectionString_.toUtf8() +
                                      "\ninterval=3600000\nsendcom=1\nname=gw-test\n" + extra +
                                      test::portsSection(1, sim_.devicePath()));
    }

    // A gateway on the queue, connected. A second call is a restart: the
    // old gateway goes, the modem is closed, a new one starts.
    Gateway& startConnected() {
        gateway_.reset();
        modem_.disconnection();
        db_ = std::make_unique<Database>(QStringLiteral("inbox-test"));
        archive_ = std::make_unique<MessageStore>(*db_);
        gateway_ =
            std::make_unique<Gateway>(settings_, *db_, *archive_, log_, modem_, poll_, capture_.journal());
        gateway_->setRetryInterval(20);
        const QString sendcom = gateway_->start(iniPath_).sendcom;
        gateway_->autoConnect(sendcom);
        EXPECT_EQ(gateway_->modemState(), Gateway::ModemState::Connected);
        return *gateway_;
    }

    // Ticks (and serves events) until `done`, at most `ms`.
    bool tickUntil(const std::function<bool()>& done, int ms = kBoundMs) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            gateway_->tick();
            if (done())
                return true;
            if (t.elapsed() > ms)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        }
    }

    std::optional<int> report(qint64 id) {
        const QVariant v = inspector_->value(QStringLiteral("select report from OutBox where ID = ?"), {id});
        return v.isNull() ? std::nullopt : std::optional<int>(v.toInt());
    }
    QString refs(qint64 id) {
        return inspector_->value(QStringLiteral("select Refs from OutBox where ID = ?"), {id}).toString();
    }
    int sent() {
        return inspector_->value(QStringLiteral("select count(*) from OutBox where V1 is not null")).toInt();
    }
    std::vector<InBoxRow> inbox() {
        Database look(QStringLiteral("inbox-look"));
        look.setConnectionString(connectionString_);
        look.open();
        return InBoxStore(look).all();
    }

    test::TempDir dir_;
    QString dbPath_, connectionString_, iniPath_;
    std::unique_ptr<QueueConnection> inspector_;
    modemsim::ModemSim sim_;
    IniFile settings_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<MessageStore> archive_;
    MemorySendLog log_;
    ModemApi modem_ = test::recordingModem();
    QTimer poll_;
    JournalCapture capture_;
    std::unique_ptr<Gateway> gateway_;
};

modemsim::Behaviour reportsAfter(std::vector<int> statuses, int delayMs) {
    modemsim::Behaviour b;
    b.reportStatuses = std::move(statuses);
    b.reportDelayMs = delayMs;
    return b;
}

// Each message gets its own report sequence; the reports come a second
// after the part, while the next messages are being sent, so their order on
// the line is not the order of the rows.
TEST_F(InboxTest, ReportsFindTheirRowsAfterInterleavedSends) {
    std::string longText;
    for (int i = 0; i < 12; ++i)
        longText += "long message " + std::to_string(i) + " ";  // 182 characters: two parts
    struct Case {
        const char* number;
        std::string text;
        std::vector<int> statuses;
        std::optional<int> report;  // OutBox.report at the end
    };
    const Case cases[] = {
        {"13800000001", "delivered", {0x00}, 0},
        {"13800000002", "failed for good", {0x41}, 0x41},
        {"13800000003", "temporary, then delivered", {0x21, 0x00}, 0},
        {"13800000004", "temporary, then given up", {0x30, 0x62}, 0x62},
        {"13800000005", longText, {0x00}, 0},  // two parts, both delivered
        {"13800000006", "no report ever", {}, std::nullopt},
        {"13800000007", "still trying", {0x22}, 0x22},
    };
    Gateway& g = startConnected();
    ASSERT_TRUE(g.reportsOn());
    std::vector<qint64> ids;
    for (const Case& c : cases)
        ids.push_back(inspector_->queue(QString::fromLatin1(c.number), QString::fromStdString(c.text)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        sim_.setBehaviour(reportsAfter(cases[i].statuses, 700));
        g.tick();
        ASSERT_EQ(sent(), static_cast<int>(i + 1));
        EXPECT_EQ(parseRefs(refs(ids[i])).size(), i == 4 ? 2u : 1u) << refs(ids[i]).toStdString();
    }
    size_t expectedReports = 0;
    for (const Case& c : cases)
        expectedReports += c.statuses.size() * (c.text.size() > 160 ? 2 : 1);
    ASSERT_TRUE(sim_.waitForReports(expectedReports, std::chrono::milliseconds(kBoundMs)));
    ASSERT_TRUE(tickUntil([&] {
        for (size_t i = 0; i < std::size(cases); ++i)
            if (report(ids[i]) != cases[i].report)
                return false;
        return true;
    })) << capture_.text().toStdString();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report(ids[i]), cases[i].report);
    }
    EXPECT_FALSE(report(ids[5]));
    EXPECT_EQ(sim_.stored(), 0u);
}

// The same report twice, and a temporary one after a final one, change
// nothing; a report for no row is named in the journal and dropped.
TEST_F(InboxTest, ReportTwiceOrTemporaryAfterFinalChangesNothing) {
    Gateway& g = startConnected();
    const qint64 a = inspector_->queue(QStringLiteral("13800000011"), QStringLiteral("twice"));
    const qint64 b = inspector_->queue(QStringLiteral("13800000012"), QStringLiteral("final first"));
    sim_.setBehaviour(reportsAfter({0x00, 0x00}, 100));
    g.tick();
    sim_.setBehaviour(reportsAfter({0x45, 0x21, 0x00}, 100));
    g.tick();
    ASSERT_TRUE(sim_.waitForReports(5, std::chrono::milliseconds(kBoundMs)));
    ASSERT_TRUE(tickUntil([&] {
        return capture_.text().count(QStringLiteral("status report for row")) >= 5;
    })) << capture_.text().toStdString();
    EXPECT_EQ(report(a), 0);
    EXPECT_EQ(report(b), 0x45);
    EXPECT_TRUE(refs(b).endsWith(QStringLiteral(":69"))) << refs(b).toStdString();
    EXPECT_GE(capture_.text().count(QStringLiteral("changes nothing")), 3) << capture_.text().toStdString();

    // A row of another gateway with the reference the next send gets, sent
    // later as far as the table says, is not this gateway's.
    const int next = parseRefs(refs(b)).front().reference + 1;
    inspector_->exec(QStringLiteral("update OutBox set ClaimedBy = 'gw-other', report = null, Refs = ?, "
                                    "SendTime = '2099-01-01 00:00:00' where ID = ?"),
                     {QString::number(next), a});
    sim_.setBehaviour(reportsAfter({0x00}, 100));
    const qint64 c = inspector_->queue(QStringLiteral("13800000013"), QStringLiteral("third"));
    g.tick();
    ASSERT_TRUE(sim_.waitForReports(6, std::chrono::milliseconds(kBoundMs)));
    ASSERT_TRUE(tickUntil([&] { return report(c) == 0; }));
    EXPECT_FALSE(report(a));
    inspector_->exec(QStringLiteral("update OutBox set Refs = null where ID = ?"), {c});
    const qint64 d = inspector_->queue(QStringLiteral("13800000014"), QStringLiteral("fourth"));
    g.tick();
    inspector_->exec(QStringLiteral("update OutBox set Refs = null where ID = ?"), {d});
    ASSERT_TRUE(sim_.waitForReports(7, std::chrono::milliseconds(kBoundMs)));
    ASSERT_TRUE(tickUntil([&] { return capture_.text().contains(QStringLiteral("matches no row")); }))
        << capture_.text().toStdString();
}

// A report that comes while the modem is away and back, and one that comes
// to a gateway started again on the same queue, still finds its row.
TEST_F(InboxTest, ReportsFindTheirRowsAfterAReconnectAndARestart) {
    Gateway& g = startConnected();
    const qint64 a = inspector_->queue(QStringLiteral("13800000021"), QStringLiteral("before the reconnect"));
    sim_.setBehaviour(reportsAfter({0x00}, 1500));
    g.tick();
    ASSERT_EQ(sent(), 1);
    g.operatorDisconnect();
    g.operatorConnect(QStringLiteral("1"));
    ASSERT_EQ(g.modemState(), Gateway::ModemState::Connected);
    ASSERT_TRUE(sim_.waitForReports(1, std::chrono::milliseconds(kBoundMs)));
    ASSERT_TRUE(tickUntil([&] { return report(a) == 0; })) << capture_.text().toStdString();

    // Stored on the SIM (+CDSI) while no gateway runs: the new one finds it.
    modemsim::Behaviour stored = reportsAfter({0x41}, 1500);
    stored.cnmi = modemsim::CnmiSupport::StoredReports;
    sim_.setBehaviour(stored);
    startConnected();
    const qint64 b = inspector_->queue(QStringLiteral("13800000022"), QStringLiteral("before the restart"));
    gateway_->tick();
    ASSERT_EQ(sent(), 2);
    gateway_.reset();
    modem_.disconnection();
    ASSERT_TRUE(sim_.waitForReports(2, std::chrono::milliseconds(kBoundMs)));
    ASSERT_TRUE(sim_.waitForStored(1, std::chrono::milliseconds(kBoundMs)));
    startConnected();
    ASSERT_TRUE(tickUntil([&] { return report(b) == 0x41; })) << capture_.text().toStdString();
    EXPECT_EQ(report(a), 0);
    EXPECT_TRUE(tickUntil([&] { return sim_.stored() == 0; }));
}

// Messages of every coding, one part and concatenated (8- and 16-bit
// references, out of order, spread over several readings of the store):
// one InBox row each, the SIM store empty afterwards.
TEST_F(InboxTest, IncomingMessagesOfEveryCodingAreJoinedStoredAndDeleted) {
    Gateway& g = startConnected();
    modemsim::DeliverOptions ucs2;
    ucs2.coding = modemsim::Coding::Ucs2;
    modemsim::DeliverOptions eight;
    eight.coding = modemsim::Coding::Eight;
    std::string latin;
    for (int i = 0; i < 40; ++i)
        latin += "part " + std::to_string(100 + i) + "; ";  // three parts
    std::string chinese;
    for (int i = 0; i < 50; ++i)
        chinese += "\u5206\u6BB5";  // two parts of UCS-2
    modemsim::DeliverOptions pieces;
    pieces.reference = 200;
    pieces.order = {3, 1, 2};
    pieces.gapMs = 700;  // each part in a reading of its own
    modemsim::DeliverOptions wide;
    wide.reference16 = true;
    wide.reference = 0xABCD;
    wide.order = {2, 1};
    wide.gapMs = 400;
    struct Case {
        std::string sender, text;
        modemsim::DeliverOptions options;
        QString msg;
        int parts;
    };
    const std::vector<Case> cases = {
        {"+8613800138000", "Hello {world} ~ \u20AC", {}, QStringLiteral("Hello {world} ~ \u20AC"), 1},
        {"10086", "\u77ED\u4FE1 \U0001F600", {}, QString::fromUtf8("\u77ED\u4FE1 \U0001F600"), 1},
        {"+1", "plain but UCS-2", ucs2, QStringLiteral("plain but UCS-2"), 1},
        {"+2", std::string("\x00\x7F\xFF", 3), eight, QStringLiteral("007FFF"), 1},
        // A zero-terminated text cannot carry U+0000: it comes as U+FFFD, the rest kept.
        {"+3", std::string("before\0after", 12), ucs2, QStringLiteral("before\uFFFDafter"), 1},
        {"MyBank", "code 1234", {}, QStringLiteral("code 1234"), 1},
        {"+8613800000001", latin, pieces, QString::fromStdString(latin), 3},
        {"+8613800000002", chinese, wide, QString::fromStdString(chinese), 2},
    };
    size_t parts = 0;
    for (const Case& c : cases)
        parts += static_cast<size_t>(sim_.deliver(c.sender, c.text, c.options));
    ASSERT_EQ(parts, 11u);
    ASSERT_TRUE(tickUntil([&] { return sim_.delivered().size() == parts && inbox().size() == cases.size(); }))
        << capture_.text().toStdString();
    const std::vector<InBoxRow> rows = inbox();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const InBoxRow& r) {
            return r.sender == QString::fromStdString(c.sender);
        });
        ASSERT_NE(it, rows.end());
        EXPECT_EQ(it->msg, c.msg);
        EXPECT_EQ(it->parts, c.parts);
        EXPECT_TRUE(it->complete);
        EXPECT_EQ(it->scTime, QStringLiteral("2026-01-16 12:00:00+08:00"));
        EXPECT_EQ(it->comPort, QVariant(1));
        EXPECT_EQ(it->gateway, QStringLiteral("gw-test"));
        EXPECT_TRUE(it->receivedTime.toDateTime().isValid());
    }
    EXPECT_TRUE(tickUntil([&] { return sim_.stored() == 0; }));
    EXPECT_EQ(sim_.deleted().size(), parts);
    EXPECT_EQ(g.inbox().partsWaiting(), 0u);
    EXPECT_EQ(capture_.text().count(QStringLiteral("U+0000")), 1) << capture_.text().toStdString();
    EXPECT_TRUE(capture_.text().contains(QRegularExpression(QStringLiteral("message from \\+3 .*U\\+0000"))))
        << capture_.text().toStdString();
    // Newest first is the order of storing.
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_GT(rows[i - 1].id, rows[i].id);
}

// Two of three parts: kept (and on the SIM) until partsTimeout after the
// last one, then stored with what came, Complete 0, and deleted.
TEST_F(InboxTest, MessageWhosePartsNeverAllComeIsStoredIncompleteAfterTheLimit) {
    Gateway& g = startConnected();
    std::string latin;
    for (int i = 0; i < 40; ++i)
        latin += "part " + std::to_string(100 + i) + "; ";
    modemsim::DeliverOptions missing;
    missing.order = {1, 3};
    ASSERT_EQ(sim_.deliver("+8613800000009", latin, missing), 2);
    ASSERT_TRUE(tickUntil([&] { return g.inbox().partsWaiting() == 2; }));
    EXPECT_TRUE(inbox().empty());
    EXPECT_EQ(sim_.stored(), 2u);
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(tickUntil([&] { return !inbox().empty(); }, 10000)) << capture_.text().toStdString();
    EXPECT_GE(waited.elapsed(), 1500);  // partsTimeout=2, counted from the last part
    const InBoxRow row = inbox().front();
    EXPECT_FALSE(row.complete);
    EXPECT_EQ(row.parts, 2);
    EXPECT_TRUE(row.msg.startsWith(QStringLiteral("part 100; ")));
    EXPECT_TRUE(row.msg.endsWith(QStringLiteral("part 139; ")));
    EXPECT_TRUE(tickUntil([&] { return sim_.stored() == 0; }));
    EXPECT_TRUE(capture_.text().contains(QStringLiteral("2 of its 3 parts came")))
        << capture_.text().toStdString();
}

// A table without Refs: the gateway sends all the same, says once what is
// lost, and drops the reports.
TEST_F(InboxTest, TableWithoutRefsStillSendsAndWarnsOnce) {
    inspector_->exec(QStringLiteral("drop table OutBox"));
    inspector_->exec(QStringLiteral(
        "create table OutBox (ID integer primary key autoincrement, username varchar(50), Mbno varchar(50), "
        "Msg varchar(200), SendTime timestamp, ComPort integer, report integer, V1 varchar(250), "
        "V2 varchar(250), V3 varchar(250), V4 varchar(250), V5 varchar(250), ClaimTime timestamp, "
        "ClaimedBy varchar(100), InDoubt integer)"));
    Gateway& g = startConnected();
    sim_.setBehaviour(reportsAfter({0x00}, 100));
    for (int i = 0; i < 3; ++i)
        inspector_->queue(QStringLiteral("1380000004%1").arg(i), QStringLiteral("without Refs %1").arg(i));
    for (int i = 0; i < 3; ++i)
        g.tick();
    EXPECT_EQ(sent(), 3);
    EXPECT_EQ(inspector_->value(QStringLiteral("select count(*) from OutBox where V1 = '已发'")).toInt(), 3);
    ASSERT_TRUE(sim_.waitForReports(3, std::chrono::milliseconds(kBoundMs)));
    ASSERT_TRUE(tickUntil([&] { return capture_.text().count(QStringLiteral("matches no row")) >= 1; }))
        << capture_.text().toStdString();
    EXPECT_EQ(capture_.text().count(QStringLiteral("OutBox has no column Refs")), 1)
        << capture_.text().toStdString();
    EXPECT_EQ(inspector_->value(QStringLiteral("select count(report) from OutBox")).toInt(), 0);
}

// Without an InBox table the gateway goes on sending; the message stays on
// the SIM, named once, and is stored once the table is there.
TEST_F(InboxTest, DatabaseWithoutInBoxStillSendsAndKeepsTheMessagesOnTheSim) {
    inspector_->exec(QStringLiteral("drop table InBox"));
    Gateway& g = startConnected();
    ASSERT_EQ(sim_.deliver("+8613800000051", "waits on the SIM"), 1);
    ASSERT_TRUE(tickUntil([&] { return capture_.text().contains(QStringLiteral("InBox did not take")); }))
        << capture_.text().toStdString();
    inspector_->queue(QStringLiteral("13800000052"), QStringLiteral("still sent"));
    g.tick();
    EXPECT_EQ(sent(), 1);
    EXPECT_EQ(sim_.stored(), 1u);
    EXPECT_EQ(sim_.deliver("+8613800000053", "the second waits too"), 1);
    ASSERT_TRUE(sim_.waitForStored(2, std::chrono::milliseconds(kBoundMs)));
    tickUntil([] { return false; }, 500);
    EXPECT_EQ(capture_.text().count(QStringLiteral("InBox did not take")), 1)
        << capture_.text().toStdString();

    inspector_->exec(QStringLiteral(
        "create table InBox (ID integer primary key autoincrement, Sender varchar(64), Msg text, "
        "SCTime varchar(32), ReceivedTime timestamp, Parts integer, Complete integer, ComPort integer, "
        "Gateway varchar(100))"));
    ASSERT_EQ(sim_.deliver("+8613800000054", "brings a reading"), 1);
    ASSERT_TRUE(tickUntil([&] { return inbox().size() == 3 && sim_.stored() == 0; }))
        << capture_.text().toStdString();
}

// Two concatenated messages from one sender with the same reference and
// number of parts (a sender with a fixed reference, or one that wrapped
// round): each part is stored in a row before its entry leaves the SIM, two
// parts that claim one place are never joined into one row, and a part the
// network brings twice is stored once.
struct Delivery {
    char message;            // 'A' or 'B'
    std::vector<int> order;  // the parts that come
    int second = 0;          // TP-SCTS: seconds after 12:00:00
    bool afterConnect = false;
};
struct ExpectedRow {
    const char* msg;  // "A", "B", or one part: "A1", "B2"
    int parts;
    bool complete;
};
struct CollisionCase {
    const char* name;
    std::vector<Delivery> deliveries;
    std::vector<ExpectedRow> rows;
    bool keptApart;  // the journal names two messages on one reference
};
void PrintTo(const CollisionCase& c, std::ostream* os) {
    *os << c.name;
}

const CollisionCase kCollisions[] = {
    {"BothWholeOnTheSimAtOnce", {{'A', {1, 2}}, {'B', {1, 2}}}, {{"A", 2, true}, {"B", 2, true}}, true},
    {"FirstLacksPart2ThenSecondComesWhole",
     {{'A', {1}}, {'B', {1, 2}, 0, true}},
     {{"B", 2, true}, {"A1", 1, false}},
     true},
    {"FirstLacksPart2AndSecondOnTheSimAtOnce",
     {{'A', {1}}, {'B', {1, 2}}},
     {{"B", 2, true}, {"A1", 1, false}},
     true},
    {"FirstsPart2ComesAfterTheSecond",
     {{'A', {1}}, {'B', {1, 2}}, {'A', {2}, 0, true}},
     {{"B", 2, true}, {"A", 2, true}},
     true},
    {"InterleavedToldApartByTheirTimeStamps",
     {{'A', {1}, 0}, {'B', {1}, 300}, {'A', {2}, 1}, {'B', {2}, 301}},
     {{"A", 2, true}, {"B", 2, true}},
     true},
    {"SamePartTwiceIsStoredOnce", {{'A', {2}}, {'A', {2}}, {'A', {1}}}, {{"A", 2, true}}, false},
};

class InboxCollisionTest : public InboxTest, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(InboxCollisionTest, EveryPartIsStoredOnceAndPartsOfOnePlaceStayApart) {
    const CollisionCase& c = GetParam();
    writeIni("partsTimeout=4\n");
    const std::string sender = "+8613911112222";
    std::map<char, std::string> texts;
    for (const char m : {'A', 'B'}) {
        std::string t;
        for (int i = 0; i < 17; ++i)
            t += std::string(9, m) + std::to_string(i % 10);  // 170 characters: two parts of GSM 7-bit
        texts[m] = t;
    }
    auto expected = [&](const char* name) {
        const std::string& t = texts[name[0]];
        return name[1] == '\0' ? t : name[1] == '1' ? t.substr(0, 153) : t.substr(153);
    };
    int delay = 0;
    auto deliver = [&](const Delivery& d) {
        modemsim::DeliverOptions o;
        o.reference = 9;
        o.order = d.order;
        o.second = d.second % 60;
        o.minute = d.second / 60;
        o.delayMs = delay += 20;  // in the order of the table
        ASSERT_EQ(sim_.deliver(sender, texts[d.message], o), static_cast<int>(d.order.size()));
    };
    size_t before = 0;
    for (const Delivery& d : c.deliveries)
        if (!d.afterConnect) {
            deliver(d);
            before += d.order.size();
        }
    ASSERT_TRUE(sim_.waitForStored(before, std::chrono::milliseconds(kBoundMs)));
    Gateway& g = startConnected();
    g.tick();  // the reading at connect
    for (const Delivery& d : c.deliveries)
        if (d.afterConnect) {
            delay = 0;
            deliver(d);
            ASSERT_TRUE(tickUntil([&] { return sim_.waiting() == 0; }));
        }
    ASSERT_TRUE(tickUntil([&] { return inbox().size() >= c.rows.size() && sim_.stored() == 0; }))
        << capture_.text().toStdString();
    tickUntil([] { return false; }, 300);

    std::multiset<std::tuple<std::string, std::string, int, bool>> want, got;
    for (const ExpectedRow& r : c.rows)
        want.insert({sender, expected(r.msg), r.parts, r.complete});
    for (const InBoxRow& r : inbox())
        got.insert({r.sender.toStdString(), r.msg.toStdString(), r.parts, r.complete});
    EXPECT_EQ(got, want) << capture_.text().toStdString();
    EXPECT_EQ(sim_.stored(), 0u);
    EXPECT_EQ(sim_.deleted().size(), sim_.delivered().size());
    EXPECT_EQ(g.inbox().partsWaiting(), 0u);
    EXPECT_EQ(capture_.text().contains(QStringLiteral("kept apart")), c.keptApart)
        << capture_.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(SameReference, InboxCollisionTest, ::testing::ValuesIn(kCollisions),
                         [](const auto& info) { return std::string(info.param.name); });

int (*gRealDelete)(int32_t) = nullptr;
int gRefusals = 0;
int32_t refuseFirstDeletes(int32_t index) {
    if (gRefusals > 0) {
        --gRefusals;
        return SMS_REFUSED;
    }
    return gRealDelete(index);
}

// A delete the modem refuses after the row is stored is tried again at the
// next reading, without storing the message again; an entry that is neither
// a message nor a report stays, named once.
TEST_F(InboxTest, RefusedDeleteIsRetriedWithoutASecondRowAndOtherEntriesStay) {
    gRealDelete = modem_.deleteMessage;
    gRefusals = 1;
    modem_.deleteMessage = &refuseFirstDeletes;
    // An SMS-SUBMIT kept on the SIM (stat 3: stored, sent).
    ASSERT_TRUE(sim_.storeRaw("0011000B916131000000F00000AA03C8329B", 3));
    startConnected();
    // The reading at connect first, so the message comes with an indication
    // and only the next reading may try its delete again.
    ASSERT_TRUE(tickUntil([&] {
        return capture_.text().contains(QStringLiteral("neither a received message"));
    })) << capture_.text().toStdString();
    ASSERT_EQ(sim_.deliver("+8613800000031", "refused once"), 1);
    ASSERT_TRUE(tickUntil([&] { return inbox().size() == 1; })) << capture_.text().toStdString();
    EXPECT_EQ(sim_.stored(), 2u);  // the delete was refused
    EXPECT_TRUE(capture_.text().contains(QStringLiteral("refused to delete")))
        << capture_.text().toStdString();
    // The next reading: the minute's, brought forward by a new message.
    ASSERT_EQ(sim_.deliver("+8613800000032", "the next one"), 1);
    ASSERT_TRUE(tickUntil([&] { return inbox().size() == 2 && sim_.stored() == 1; }))
        << capture_.text().toStdString();
    tickUntil([] { return false; }, 500);
    EXPECT_EQ(inbox().size(), 2u);
    EXPECT_EQ(capture_.text().count(QStringLiteral("neither a received message")), 1)
        << capture_.text().toStdString();
}

}  // namespace
}  // namespace smsdp
