// /metrics read back by a reader of the Prometheus text format as strict as
// its grammar (tests/api/PrometheusText.h): the queue by state and the age
// of its oldest due row, each gateway of Gateways (a name that needs
// escaping among them), the API's requests by route and status with their
// durations, webhook deliveries and backlog, on SQLite and PostgreSQL; a
// database that is away or lacks tables; and the reader itself refusing
// texts that break the format.
#include "tests/api/PrometheusText.h"
#include "tests/api/RouterFixture.h"

#include "api/Metrics.h"
#include "core/GatewayStore.h"
#include "core/SqlRows.h"

#include <QSqlQuery>
#include <gtest/gtest.h>

using namespace smsdp;
using namespace smsdp::test;

namespace {

using Labels = QMap<QString, QString>;

// Parses the scrape body and, on failure, records a non-fatal failure with the reader's error and
// the whole body, then returns an empty PromText so later lookups fail one by one instead of
// crashing.
PromText parsed(const QByteArray& body) {
    const PromParse p = parsePrometheusText(body);
    EXPECT_TRUE(p.text) << p.error.toStdString() << "\n" << body.constData();
    return p.text.value_or(PromText{});
}

class Metrics : public ::testing::TestWithParam<Engine> {
protected:
    // Tests for an engine that cannot be reached are skipped before any fixture is built, so f is
    // set in every test that runs.
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        f = std::make_unique<RouterFixture>(GetParam());
    }
    // Returns a quoted SQL literal of the current local time minus s seconds in kSendTimeFormat,
    // so it can be spliced directly into the values of insert().
    QString ago(qint64 s) const {
        return "'" + QDateTime::currentDateTime().addSecs(-s).toString(kSendTimeFormat) + "'";
    }
    // Every row gets Mbno '10086' and Msg 'x'; columns and values are appended only when
    // non-empty, each with its own leading comma, so both must list the same number of items in
    // the same order.
    void insert(const QString& columns, const QString& values) {
        f->t().admin(QStringLiteral("insert into OutBox (Mbno, Msg%1) values ('10086', 'x'%2)")
                         .arg(columns.isEmpty() ? QString() : ", " + columns,
                              values.isEmpty() ? QString() : ", " + values));
    }
    std::unique_ptr<RouterFixture> f;
};

TEST_P(Metrics, TellTheQueueTheGatewaysAndTheRequestsInTheTextFormat) {
    const QString soon = "'" + QDateTime::currentDateTime().addSecs(3600).toString(kSendTimeFormat) + "'";
    // The row queued 120 seconds ago is the oldest due row and sets the lower bound on
    // smsdp_queue_oldest_waiting_seconds below.
    insert("QueueTime", ago(120));
    insert("QueueTime", ago(30));
    // NotBefore an hour ahead makes this row waiting but not due, which is the one scheduled.
    insert("NotBefore", soon);
    insert("V2, ClaimTime", "'发送中', " + ago(4));
    insert("V2", "'on hold'");
    // These two rows both have a SendTime a minute ago, inside the 1h window, and the test expects
    // one counted as sent and one as failed; the second also carries InDoubt = 1, the single
    // in_doubt row.
    insert("V1, V2, SendTime", "'已发', '发送中', " + ago(60));
    insert("V1, V2, SendTime, InDoubt", "'失败', '发送中', " + ago(60) + ", 1");

    const QDateTime now = QDateTime::currentDateTime();
    GatewayRow up;
    up.name = QStringLiteral("gw \"one\"\\1");  // a name the label must escape
    up.state = kGatewayConnected;
    up.lastSeen = up.stateSince = up.started = now;
    up.signalDbm = -71;
    up.sent = 5;
    up.failed = 1;
    GatewayRow down = up;
    down.name = QStringLiteral("gw2");
    down.state = kGatewayReconnecting;
    down.lastSeen = now.addSecs(-3600);
    // With no signal, gw2 is expected to have no smsdp_gateway_signal_dbm sample at all rather
    // than a zero.
    down.signalDbm.reset();
    GatewayStore(f->db()).write(up);
    GatewayStore(f->db()).write(down);

    // Each call here is counted by method, route and status, and these counts are read back from
    // smsdp_api_requests_total below; the POST also adds the third due row.
    ASSERT_EQ(f->as("POST", "/v1/messages", R"({"to": "10086", "text": "m"})").status, 202);
    ASSERT_EQ(f->as("GET", "/v1/messages/999999").status, 404);
    ASSERT_EQ(f->as("GET", "/v1/messages/999999").status, 404);
    ASSERT_EQ(f->as("GET", "/no/such/path").status, 404);
    // call() is used instead of as(), and the expected 401 shows the request goes without
    // credentials; it is still counted.
    ASSERT_EQ(f->call("GET", "/v1/status").status, 401);

    const api::HttpResponse r = f->as("GET", "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(RouterFixture::header(r, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const PromText m = parsed(r.body);

    EXPECT_EQ(m.value("smsdp_database_up"), 1);
    // Queue: the two queued by hand and the one through the API wait (due), one scheduled.
    EXPECT_EQ(m.value("smsdp_queue_messages", {{"state", "waiting"}}), 4);
    EXPECT_EQ(m.value("smsdp_queue_messages", {{"state", "due"}}), 3);
    EXPECT_EQ(m.value("smsdp_queue_messages", {{"state", "scheduled"}}), 1);
    EXPECT_EQ(m.value("smsdp_queue_messages", {{"state", "sending"}}), 1);
    EXPECT_EQ(m.value("smsdp_queue_messages", {{"state", "held"}}), 1);
    EXPECT_EQ(m.value("smsdp_queue_messages", {{"state", "in_doubt"}}), 1);
    const std::optional<double> oldest = m.value("smsdp_queue_oldest_waiting_seconds");
    ASSERT_TRUE(oldest);
    // 119 rather than 120 leaves room for rounding down to whole seconds, and 180 allows for a
    // slow run.
    EXPECT_GE(*oldest, 119);
    EXPECT_LE(*oldest, 180);
    EXPECT_EQ(m.value("smsdp_queue_outcomes", {{"outcome", "sent"}, {"window", "1h"}}), 1);
    EXPECT_EQ(m.value("smsdp_queue_outcomes", {{"outcome", "failed"}, {"window", "1h"}}), 1);

    // Gateways, by name as written.
    EXPECT_EQ(m.value("smsdp_gateways_alive"), 1);
    EXPECT_EQ(m.value("smsdp_gateway_up", {{"gateway", up.name}}), 1);
    EXPECT_EQ(m.value("smsdp_gateway_up", {{"gateway", "gw2"}}), 0);
    EXPECT_EQ(m.value("smsdp_gateway_modem_state", {{"gateway", up.name}, {"state", "connected"}}), 1);
    EXPECT_EQ(m.value("smsdp_gateway_modem_state", {{"gateway", up.name}, {"state", "reconnecting"}}), 0);
    EXPECT_EQ(m.value("smsdp_gateway_modem_state", {{"gateway", "gw2"}, {"state", "reconnecting"}}), 1);
    // gw2 was last seen an hour ago, and the test expects it to count as away.
    EXPECT_EQ(m.value("smsdp_gateway_modem_away", {{"gateway", "gw2"}}), 1);
    EXPECT_EQ(m.value("smsdp_gateway_signal_dbm", {{"gateway", up.name}}), -71);
    EXPECT_FALSE(m.value("smsdp_gateway_signal_dbm", {{"gateway", "gw2"}}));
    EXPECT_EQ(m.value("smsdp_gateway_sent_total", {{"gateway", up.name}}), 5);
    EXPECT_EQ(m.value("smsdp_gateway_failed_total", {{"gateway", up.name}}), 1);
    EXPECT_EQ(m.families.at("smsdp_gateway_sent_total").type, "counter");

    // Requests by method, route pattern and status; an unknown path is one route, "none".
    EXPECT_EQ(m.value("smsdp_api_requests_total",
                      {{"method", "POST"}, {"route", "/v1/messages"}, {"status", "202"}}),
              1);
    // The two lookups of /v1/messages/999999 are grouped under the route pattern, not the literal
    // path, so they add up to 2.
    EXPECT_EQ(m.value("smsdp_api_requests_total",
                      {{"method", "GET"}, {"route", "/v1/messages/{id}"}, {"status", "404"}}),
              2);
    // The path that matches no route is recorded with method "other" and route "none", which keeps
    // unknown paths from each making a new series.
    EXPECT_EQ(
        m.value("smsdp_api_requests_total", {{"method", "other"}, {"route", "none"}, {"status", "404"}}), 1);
    EXPECT_EQ(
        m.value("smsdp_api_requests_total", {{"method", "GET"}, {"route", "/v1/status"}, {"status", "401"}}),
        1);
    ASSERT_EQ(m.families.at("smsdp_api_request_duration_seconds").type, "histogram");
    EXPECT_EQ(m.value("smsdp_api_request_duration_seconds_count",
                      {{"method", "GET"}, {"route", "/v1/messages/{id}"}}),
              2);
    // In a histogram the +Inf bucket must equal _count, so both are 2 for the two requests.
    EXPECT_EQ(m.value("smsdp_api_request_duration_seconds_bucket",
                      {{"method", "GET"}, {"route", "/v1/messages/{id}"}, {"le", "+Inf"}}),
              2);

    // Webhooks: what this process delivered, and the tables' backlog.
    EXPECT_EQ(m.value("smsdp_webhook_deliveries_total", {{"result", "ok"}}), 0);
    EXPECT_EQ(m.value("smsdp_webhook_backlog", {{"state", "pending"}}), 0);
    EXPECT_EQ(m.value("smsdp_webhook_backlog", {{"state", "dead"}}), 0);
    // Deliveries are process counters bumped directly on the fixture's Metrics, apart from the
    // backlog, which comes from the tables and stays 0.
    f->metrics().countDelivery(true);
    f->metrics().countDelivery(false);
    f->metrics().countDelivery(false);
    const PromText again = parsed(f->as("GET", "/metrics").body);
    EXPECT_EQ(again.value("smsdp_webhook_deliveries_total", {{"result", "ok"}}), 1);
    EXPECT_EQ(again.value("smsdp_webhook_deliveries_total", {{"result", "failed"}}), 2);
    // The scrape before counts as a request of its own.
    EXPECT_EQ(again.value("smsdp_api_requests_total",
                          {{"method", "GET"}, {"route", "/metrics"}, {"status", "200"}}),
              1);
}

TEST_P(Metrics, ADatabaseWithoutTheNewTablesGivesWhatItHas) {
    // Dropping these tables leaves OutBox in place, so queue figures are still expected while the
    // families read from the dropped tables are left out.
    f->t().admin("drop table Gateways");
    f->t().admin("drop table WebhookDeliveries");
    f->t().admin("drop table Webhooks");
    f->t().admin("drop table Events");
    const PromText m = parsed(f->as("GET", "/metrics").body);
    EXPECT_EQ(m.value("smsdp_database_up"), 1);
    EXPECT_EQ(m.value("smsdp_queue_messages", {{"state", "waiting"}}), 0);
    // An empty queue gives 0 for the oldest waiting age, not a missing sample.
    EXPECT_EQ(m.value("smsdp_queue_oldest_waiting_seconds"), 0);
    EXPECT_FALSE(m.families.count("smsdp_gateways_alive"));
    EXPECT_FALSE(m.families.count("smsdp_webhook_backlog"));
    // Delivery counters live in the process, so their family is present even without the webhook
    // tables.
    EXPECT_TRUE(m.families.count("smsdp_webhook_deliveries_total"));
}

// Runs every Metrics test once per engine, with the engine's name as the test suffix.
INSTANTIATE_TEST_SUITE_P(Engines, Metrics, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(engineName(info.param)); });

TEST(MetricsAway, ADatabaseThatIsAwayGivesTheProcessCountersAndUpZero) {
    QTemporaryDir dir;
    Database db(QStringLiteral("away"));
    // The path is inside an empty temporary directory, so no database file is found and render()
    // gets a database that is not open.
    db.setConnectionString("sqlite:" + dir.filePath("gone.db"));  // no such file: it does not open
    api::Metrics metrics;
    // Durations fall into cumulative buckets: 0.0004 is at or below 0.001, 3.0 first fits at 5,
    // and 99.0 exceeds 10 and is only in +Inf, giving 1, 1, 2, 2 and 3 below.
    metrics.countRequest("GET", QStringLiteral("/healthz"), 200, 0.0004);
    metrics.countRequest("GET", QStringLiteral("/healthz"), 200, 3.0);
    metrics.countRequest("GET", QStringLiteral("/healthz"), 200, 99.0);
    const PromText m = parsed(metrics.render(&db));
    // With the database away, up is 0 and the families read from the database are left out, while
    // the process's request histogram is still rendered.
    EXPECT_EQ(m.value("smsdp_database_up"), 0);
    EXPECT_FALSE(m.families.count("smsdp_queue_messages"));
    const Labels route{{"method", "GET"}, {"route", "/healthz"}};
    auto bucket = [&](const char* le) {
        Labels l = route;
        l.insert("le", le);
        return m.value("smsdp_api_request_duration_seconds_bucket", l);
    };
    EXPECT_EQ(bucket("0.001"), 1);
    EXPECT_EQ(bucket("2.5"), 1);
    EXPECT_EQ(bucket("5"), 2);
    EXPECT_EQ(bucket("10"), 2);
    EXPECT_EQ(bucket("+Inf"), 3);
    // The sum is 0.0004 + 3.0 + 99.0; EXPECT_DOUBLE_EQ allows the small floating-point error of
    // adding them.
    EXPECT_DOUBLE_EQ(*m.value("smsdp_api_request_duration_seconds_sum", route), 102.0004);
}

// The reader is no pushover: each text breaks one rule of the format.
TEST(PrometheusTextReader, RefusesWhatBreaksTheFormat) {
    struct Case {
        const char* name;
        QByteArray text;
    };
    // Each text is otherwise valid and breaks exactly one rule, named by its case, so a rejection
    // points at that rule.
    const std::vector<Case> bad = {
        {"no final line feed", "a 1"},
        {"a bad name", "1a 1\n"},
        {"a bad label name", "a{1x=\"v\"} 1\n"},
        {"an unquoted label value", "a{x=v} 1\n"},
        {"an unknown escape", "a{x=\"\\t\"} 1\n"},
        {"an unclosed label value", "a{x=\"v} 1\n"},
        {"a bad value", "a 1,5\n"},
        {"no value", "a{x=\"v\"}\n"},
        {"a bad type", "# TYPE a meter\na 1\n"},
        {"two types", "# TYPE a gauge\n# TYPE a gauge\na 1\n"},
        {"a type after samples", "a 1\n# TYPE a gauge\n"},
        {"the same series twice", "a{x=\"1\"} 1\na{x=\"1\"} 2\n"},
        {"a family split", "a 1\nb 1\na{x=\"2\"} 1\n"},
        {"a negative counter", "# TYPE c_total counter\nc_total -1\n"},
        {"buckets not cumulative",
         "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
        {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
        {"a count unlike +Inf", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n"},
    };
    for (const Case& c : bad)
        EXPECT_FALSE(parsePrometheusText(c.text).text) << c.name;
    // And what the format allows.
    const PromParse good = parsePrometheusText(
        "# a comment\n# HELP a what \\n it is\n# TYPE a gauge\na{x=\"q\\\"\\\\\\n\",} +Inf 1700000000000\n"
        "a{x=\"2\"} NaN\n\nb -1.5e3\n");
    ASSERT_TRUE(good.text) << good.error.toStdString();
    EXPECT_EQ(good.text->samples("a").front().labels.value("x"), "q\"\\\n");
    // -1.5e3 is read as -1500.
    EXPECT_EQ(good.text->value("b"), -1500);
}

}  // namespace
