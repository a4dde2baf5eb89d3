// The submit rate of the real smsdp-api: clients each on one keep-alive
// connection POST /v1/messages as fast as the answers come, for a while;
// the rate of accepted messages, the latency of each request (p50, p99,
// max), and then every accepted message looked for in OutBox (each answer
// 202 came after its row was committed, so all must be there, and nothing
// else). 1 and 16 clients, and 16 with an idempotency key in every request;
// on SQLite and on PostgreSQL (SMSDP_TEST_PG).
//
//   api_submit_bench [seconds] [engines]   (default 20, "sqlite,postgres")
#include "core/ApiTokenStore.h"
#include "core/Database.h"
#include "tests/api/ApiProcess.h"
#include "tests/api/RawClient.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"

#include <QCoreApplication>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace smsdp;
using namespace smsdp::test;
using namespace std::chrono_literals;

namespace {

// Sets how many client threads run at once and whether each request carries an "id" field.
struct Run {
    int clients = 1;
    bool keys = false;
};

// accepted counts 202 answers and refused counts any other status. broken counts failed connects,
// sends and reads, each of which ends that client. `seconds` is set only on the merged result.
struct Figures {
    qint64 accepted = 0, refused = 0, broken = 0;
    std::vector<double> latenciesMs;
    double seconds = 0;
};

// Builds a body with the text "bench <client>-<n>". For client 3 and request 7 this is "bench
// 3-7", and with keys it also carries "k-3-7", which no other request shares. Content-Length is
// the body's size in bytes.
QByteArray post(const QByteArray& token, int client, qint64 n, bool key) {
    QByteArray body = "{\"to\": \"+8613800138000\", \"text\": \"bench " + QByteArray::number(client) + "-" +
                      QByteArray::number(n) + "\"";
    if (key)
        body += ", \"id\": \"k-" + QByteArray::number(client) + "-" + QByteArray::number(n) + "\"";
    body += "}";
    return "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

// Each thread writes only its own entry in `each`, so no locking is needed. The relaxed stop flag
// only ends the loops. Each thread finishes its request in flight before it sees the flag, so the
// run lasts a little longer than `length`.
Figures drive(quint16 port, const QByteArray& token, const Run& run, std::chrono::seconds length) {
    std::vector<Figures> each(run.clients);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < run.clients; ++c)
        threads.emplace_back([&, c] {
            Figures& f = each[c];
            RawClient client;
            if (!client.connect(port)) {
                ++f.broken;
                return;
            }
            // Only one request is outstanding per connection, and each latency covers both the
            // send and the wait for the answer.
            for (qint64 n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                const auto t0 = std::chrono::steady_clock::now();
                if (!client.send(post(token, c, n, run.keys))) {
                    ++f.broken;
                    return;
                }
                const std::optional<RawResponse> r = client.read();
                const auto t1 = std::chrono::steady_clock::now();
                if (!r) {
                    ++f.broken;
                    return;
                }
                ++(r->status == 202 ? f.accepted : f.refused);
                f.latenciesMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    std::this_thread::sleep_for(length);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    Figures all;
    // Measured after the joins, so the final requests fall inside the time used to compute the
    // rate.
    all.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const Figures& f : each) {
        all.accepted += f.accepted;
        all.refused += f.refused;
        all.broken += f.broken;
        all.latenciesMs.insert(all.latenciesMs.end(), f.latenciesMs.begin(), f.latenciesMs.end());
    }
    // Sorted so that quantile can index into it directly and the last element is the maximum.
    std::sort(all.latenciesMs.begin(), all.latenciesMs.end());
    return all;
}

// Picks the element at floor(q * size), clamped to the last index. With 200 values, q = 0.99 picks
// index 198 and q = 0.5 picks index 100. An empty vector gives 0.
double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

// Opens its own connection to the database and returns -1 if the count query yields no row.
qint64 rowsIn(const QString& con) {
    Database db(QStringLiteral("check"));
    db.setConnectionString(con);
    QSqlQuery q = db.run(QStringLiteral("select count(*) from OutBox"));
    return q.next() ? q.value(0).toLongLong() : -1;
}

bool bench(const char* engine, const QString& con, TempDir& dir, std::chrono::seconds length) {
    QByteArray token;
    {
        Database db(QStringLiteral("tokens"));
        db.setConnectionString(con);
        // The token is written straight to the database before the API starts.
        token = ApiTokenStore(db).add(QStringLiteral("bench"), {QStringLiteral("send")}).toUtf8();
    }
    const QString settings = writeApiSettings(dir.path(), con, "rate=0\n");
    ApiProcess api(settings);
    if (!api.start()) {
        std::fprintf(stderr, "smsdp-api did not start:\n%s\n", qPrintable(api.log()));
        return false;
    }
    bool ok = true;
    for (const Run& run : {Run{1, false}, Run{16, false}, Run{16, true}}) {
        // Counts rows before and after each run, so rows left by earlier runs are not included.
        // The run counts as whole only if the new rows equal the 202 answers and nothing was
        // refused or broken.
        const qint64 before = rowsIn(con);
        const Figures f = drive(api.port(), token, run, length);
        const qint64 stored = rowsIn(con) - before;
        const bool whole = stored == f.accepted && f.refused == 0 && f.broken == 0;
        ok = ok && whole;
        // The rate is accepted messages divided by elapsed seconds.
        std::printf(
            "  %-10s %2d client%s%-12s %8.0f msg/s   p50 %6.2f ms   p99 %6.2f ms   max %7.2f ms   "
            "%lld accepted, %lld in OutBox%s\n",
            engine, run.clients, run.clients == 1 ? " " : "s", run.keys ? ", with keys" : "",
            f.accepted / f.seconds, quantile(f.latenciesMs, 0.50), quantile(f.latenciesMs, 0.99),
            f.latenciesMs.empty() ? 0.0 : f.latenciesMs.back(), static_cast<long long>(f.accepted),
            static_cast<long long>(stored),
            whole ? ""
                  : qPrintable(
                        QStringLiteral("  MISMATCH (%1 refused, %2 broken)").arg(f.refused).arg(f.broken)));
        std::fflush(stdout);
    }
    std::printf("  %-10s smsdp-api VmRSS %ld KiB, VmHWM %ld KiB after the runs\n", engine, api.rssKb(),
                api.peakRssKb());
    // A non-zero exit code from the API marks this engine's bench as failed.
    if (api.stop() != 0)
        ok = false;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Any argument below 1, including text that atoi reads as 0, becomes 1 second.
    const std::chrono::seconds length(argc > 1 ? std::max(1, atoi(argv[1])) : 20);
    // Engines are matched by substring, so "sqlite" anywhere in the argument selects SQLite.
    const QString engines = argc > 2 ? QString::fromUtf8(argv[2]) : QStringLiteral("sqlite,postgres");
    std::printf("POST /v1/messages on keep-alive connections, %lld s per run (one message per request)\n",
                static_cast<long long>(length.count()));
    bool ok = true;
    if (engines.contains(QStringLiteral("sqlite"))) {
        TempDir dir;
        const QString con = createSqliteQueue(dir.file(QStringLiteral("sms.db")));
        // bench is called before `&& ok`, so it still runs after an earlier failure.
        ok = bench("SQLite", con, dir, length) && ok;
    }
    if (engines.contains(QStringLiteral("postgres"))) {
        // An empty reason means PostgreSQL is available.
        if (const QString why = unavailable(Engine::Postgres); !why.isEmpty()) {
            std::printf("  PostgreSQL: skipped (%s)\n", qPrintable(why));
        } else {
            TempDir dir;
            PgSchema schema(qEnvironmentVariable("SMSDP_TEST_PG"), QStringLiteral("bench_submit"));
            ok = bench("PostgreSQL", schema.connectionString(), dir, length) && ok;
        }
    }
    return ok ? 0 : 1;
}
