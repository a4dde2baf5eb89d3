// Outcome -> webhook request: the time from the commit of a message's
// outcome (the row finished with its archive copy and its message.sent
// event in one transaction, by core/'s MessageStore as the gateway stores
// it) to the arrival of that event's request at a receiver on the loopback,
// through the real smsdp-api. On PostgreSQL the commit's NOTIFY wakes the
// API; on SQLite it finds the event by its poll (every 0.5 s). The outcomes
// come one at a time, a random 20 to 80 ms apart, as a modem's would.
//
//   api_webhook_bench [outcomes]   (default 200; PostgreSQL needs SMSDP_TEST_PG)
//
// Prints p50, p95, p99 and the largest of each database, and every event's
// arrival checked: each once, signed.
#include "core/Database.h"
#include "core/EventStore.h"
#include "core/MessageStore.h"
#include "tests/api/ApiProcess.h"
#include "tests/api/WebhookReceiver.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

using namespace smsdp;
using Clock = std::chrono::steady_clock;

namespace {

const QByteArray kSecret = "bench-secret-0123456789";

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// One database's run; false when it could not be made.
bool run(const char* name, const QString& con, int outcomes) {
    test::TempDir dir;
    test::WebhookReceiver receiver(kSecret);
    {
        Database setup(QStringLiteral("bench-setup"));
        setup.setConnectionString(con);
        EventStore(setup).addWebhook(receiver.url(), {kEventSent}, QString::fromUtf8(kSecret));
    }
    test::ApiProcess api(test::writeApiSettings(dir.path(), con));
    if (!api.start()) {
        std::printf("%s: smsdp-api did not start:\n%s\n", name, api.log().toUtf8().constData());
        return false;
    }

    Database gateway(QStringLiteral("bench-gateway"));
    gateway.setConnectionString(con);
    gateway.open();
    MessageStore store(gateway);
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> gap(20, 80);
    std::map<qint64, Clock::time_point> committed;  // OutBox ID -> when its outcome was committed
    for (int i = 0; i < outcomes; ++i) {
        gateway.run(QStringLiteral("insert into OutBox (Mbno, Msg) values (?, ?)"),
                    {QStringLiteral("+86138%1").arg(i, 8, 10, QLatin1Char('0')),
                     QStringLiteral("bench message %1").arg(i)});
        const std::optional<OutBoxRow> row = store.claimNext(QStringLiteral("bench-gw"));
        if (!row) {
            std::printf("%s: nothing to claim\n", name);
            return false;
        }
        QThread::msleep(static_cast<unsigned long>(gap(random)));
        store.finish(*row, Outcome::Sent);
        committed[row->id] = Clock::now();
    }

    const auto allCame = [&](const std::vector<test::WebhookReceiver::Request>& r) {
        return r.size() >= committed.size();
    };
    if (!receiver.waitFor(allCame, 60000)) {
        std::printf("%s: %d of %zu events arrived\n%s\n", name, receiver.count(), committed.size(),
                    api.log().right(2000).toUtf8().constData());
        return false;
    }
    std::vector<double> ms;
    int unsigned_ = 0, twice = 0;
    std::map<qint64, int> seen;
    for (const auto& r : receiver.requests()) {
        const qint64 row =
            r.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("id")).toInteger();
        unsigned_ += r.signatureOk ? 0 : 1;
        twice += seen[r.eventId]++ ? 1 : 0;
        const auto it = committed.find(row);
        if (it != committed.end())
            ms.push_back(std::chrono::duration<double, std::milli>(r.at - it->second).count());
    }
    std::printf(
        "%-10s outcome -> webhook request over %zu outcomes: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, "
        "max %.1f ms; %d unsigned, %d twice\n",
        name, ms.size(), percentile(ms, 0.50), percentile(ms, 0.95), percentile(ms, 0.99),
        percentile(ms, 1.0), unsigned_, twice);
    api.stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int outcomes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    bool ok = true;
    {
        test::TempDir dir;
        ok = run("SQLite", test::createSqliteQueue(dir.file(QStringLiteral("sms.db"))), outcomes) && ok;
    }
    if (test::unavailable(test::Engine::Postgres).isEmpty()) {
        test::PgSchema schema(qEnvironmentVariable("SMSDP_TEST_PG"), QStringLiteral("bench_webhook"));
        ok = run("PostgreSQL", schema.connectionString(), outcomes) && ok;
    } else {
        std::printf("PostgreSQL: skipped (SMSDP_TEST_PG is not set)\n");
    }
    return ok ? 0 : 1;
}
