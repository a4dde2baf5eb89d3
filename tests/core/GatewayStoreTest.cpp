// The table Gateways on every engine: one row per name, written whole and
// replaced by the next write, texts cut to their columns (which PostgreSQL
// would refuse otherwise), and a database without the table refusing for
// good rather than looking away.
#include "tests/support/TestDb.h"

#include "core/GatewayStore.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// Each test runs once for every engine in the instantiation below; SetUp skips an engine whenever
// unavailable() gives a reason, so t is set in every test body that does run.
class GatewayTable : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
        // now is cut to whole seconds, and every timestamp in full() is derived from it, so a row
        // that is written and read back can be compared whole with EXPECT_EQ.
        const QDateTime n = QDateTime::currentDateTime();
        now = n.addMSecs(-n.time().msec());
    }

    // Builds a row with every column filled, including a non-ASCII operator name; the replacement
    // test compares it whole after the round trip, and the cut test overwrites one of its text
    // fields at a time.
    GatewayRow full(const QString& name) const {
        GatewayRow r;
        r.name = name;
        r.run = QStringLiteral("host:42:20240501100000:0badcafe");
        r.host = QStringLiteral("host");
        r.settingsFile = QStringLiteral("/etc/smsdp/sys.ini");
        r.version = QStringLiteral("1.2.3");
        r.started = now.addSecs(-3600);
        r.lastSeen = now;
        r.heartbeatS = 30;
        r.state = kGatewayPaused;
        r.stateSince = now.addSecs(-60);
        r.paused = QStringLiteral("no network");
        r.lastFailure = QStringLiteral("+CMS ERROR: 38 network out of order");
        r.port = 3;
        r.device = QStringLiteral("/dev/serial/by-id/usb-modem");
        r.chip = QStringLiteral("SIM800");
        r.imei = QStringLiteral("490154203237518");
        r.operatorName = QStringLiteral("中国移动");
        r.technology = QStringLiteral("LTE");
        r.registration = QStringLiteral("home");
        r.signalDbm = -71;
        r.sent = 12;
        r.failed = 1;
        return r;
    }

    std::unique_ptr<TestDb> t;
    QDateTime now;
};

TEST_P(GatewayTable, OneRowPerNameWrittenWholeAndReplaced) {
    GatewayStore store(t->db());
    const GatewayRow a = full(QStringLiteral("a"));
    store.write(a);
    std::vector<GatewayRow> rows = store.all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], a);

    // The next write replaces every column, unknowns included.
    GatewayRow later;
    // later sets only name, run, the timestamps, heartbeat and state, and leaves port and
    // signalDbm unset; the checks below prove the write cleared a's 3 and -71 instead of keeping
    // them.
    later.name = a.name;
    later.run = QStringLiteral("host:43:20240501110000:00c0ffee");
    later.started = now;
    later.lastSeen = now.addSecs(5);
    later.heartbeatS = 1;
    later.state = kGatewayReconnecting;
    later.stateSince = now.addSecs(5);
    store.write(later);
    // A second name adds its own row rather than replacing the first, which gives two rows.
    store.write(full(QStringLiteral("b")));
    rows = store.all();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], later);
    EXPECT_FALSE(rows[0].port);
    EXPECT_FALSE(rows[0].signalDbm);
    EXPECT_EQ(rows[1].name, QStringLiteral("b"));
}

TEST_P(GatewayTable, TextsAreCutToTheirColumns) {
    // Each text column with its size; the character at the cut is one
    // outside the BMP, which is never split.
    struct Column {
        const char* name;
        QString GatewayRow::*field;
        int chars;
    };
    // Each size is the longest text the store keeps for that field; the loop below checks the cut
    // one column at a time.
    const Column columns[] = {
        {"Name", &GatewayRow::name, 100},
        {"Run", &GatewayRow::run, 100},
        {"Host", &GatewayRow::host, 100},
        {"SettingsFile", &GatewayRow::settingsFile, 1024},
        {"Version", &GatewayRow::version, 32},
        {"State", &GatewayRow::state, 20},
        {"Paused", &GatewayRow::paused, 250},
        {"LastFailure", &GatewayRow::lastFailure, 250},
        {"Device", &GatewayRow::device, 255},
        {"Chip", &GatewayRow::chip, 100},
        {"IMEI", &GatewayRow::imei, 32},
        {"OperatorName", &GatewayRow::operatorName, 100},
        {"Technology", &GatewayRow::technology, 20},
        {"Registration", &GatewayRow::registration, 20},
    };
    const QString emoji = QString::fromUtf8("\xF0\x9F\x93\xB6");  // two UTF-16 units
    GatewayStore store(t->db());
    for (const Column& c : columns) {
        SCOPED_TRACE(c.name);
        // Empties the table before each column, so all() returns only this iteration's row.
        t->admin(QStringLiteral("delete from Gateways"));
        GatewayRow r = full(QStringLiteral("cut"));
        // Builds chars-1 units of 'x', then the two-unit character across the limit, then a tail.
        // For Version at 32, the x's fill units 1 to 31 and the character would need units 32 and
        // 33, so the store drops it and the tail and keeps 31 x's.
        r.*c.field = QString(c.chars - 1, u'x') + emoji + QStringLiteral("tail");
        ASSERT_NO_THROW(store.write(r));
        const std::vector<GatewayRow> rows = store.all();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].*c.field, QString(c.chars - 1, u'x'));
    }
}

// Drops the table before the store is built. Both write() and all() must throw DbError with
// permanent() true, and reaching the line after either call records a failure.
TEST_P(GatewayTable, ADatabaseWithoutTheTableRefusesForGood) {
    t->admin(QStringLiteral("drop table Gateways"));
    GatewayStore store(t->db());
    try {
        store.write(full(QStringLiteral("a")));
        ADD_FAILURE() << "written without a table";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.permanent()) << e.text().toStdString();
    }
    try {
        store.all();
        ADD_FAILURE() << "read without a table";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.permanent()) << e.text().toStdString();
    }
}

// The engine's name becomes the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Core, GatewayTable,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace
