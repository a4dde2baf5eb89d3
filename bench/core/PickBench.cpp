// The cost of the pick (MessageStore::claimNext) in an OutBox that keeps a
// long history and many messages scheduled for later, against one that holds
// only the messages due now, on an SQLite file and on PostgreSQL.
//
//   large: 1,000,000 finished rows (V1 "已发" or "失败", V2 "发送中", sent over
//          the last five months by eight gateways), 100,000 rows scheduled
//          from tomorrow to a month ahead, and 10,000 waiting rows due now;
//   small: the same 10,000 waiting rows alone.
// The waiting rows have mixed priorities, a ninth of them (of every
// priority) a NotBefore that has come, a seventh an Expires a month ahead;
// the scheduled rows are spread among them by ID, as submitters queue them.
//
// Each measured message is claimed and then finished, as the send cycle
// does, so the pick moves along the queue and meets the rows it took before
// (their dead index entries on PostgreSQL) the way a running gateway does;
// a claim released again would pick the same row each time, the pick never
// moving. Timed apart are the expiry that the send cycle runs before each
// pick (MessageStore::expireDue: no row expires during the measurement, so
// this is its look for expired rows), the claim, and the finish. Both sizes
// are measured in alternating batches, so that the load of a shared machine
// falls on both alike.
//
//   bench_core_pick [measured claims per size, default 3000]
// SQLite runs in a temporary directory (or $SMSDP_BENCH_DIR), twice: as the
// gateway runs it (synchronous=FULL: each commit waits for the disk) and
// with synchronous=OFF (the statements' own work; "SQLite/off"). PostgreSQL
// runs when SMSDP_TEST_PG names a server (schemas of its own are created and
// dropped).
#include "core/Database.h"
#include "core/MessageStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

using namespace smsdp;

namespace {

constexpr int kHistory = 1000000;
constexpr int kScheduled = 100000;
constexpr int kWaiting = 10000;
constexpr int kRounds = 10;
constexpr int kWarmUp = 50;
const QString kBenchGateway = QStringLiteral("bench");

QString schemaText(const char* file) {
    QFile f(QStringLiteral(SMSDP_SCHEMA_DIR "/") + QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read schema %1").arg(QString::fromLatin1(file)));
    return QString::fromUtf8(f.readAll());
}

// The SQL of one engine for the fill.
struct FillSql {
    bool postgres;
    // The numbers 1..count as column `name` of a table `name`s.
    QString series(const QString& name, int count) const {
        return postgres ? QStringLiteral("generate_series(1, %1) as %2s(%2)").arg(count).arg(name)
                        : QStringLiteral("%1s").arg(name);
    }
    QString with(const QList<QPair<QString, int>>& series) const {
        if (postgres)
            return {};
        QStringList parts;
        for (const auto& [name, count] : series)
            parts << QStringLiteral("%1s(%1) as (select 1 union all select %1 + 1 from %1s where %1 < %2)")
                         .arg(name)
                         .arg(count);
        return QStringLiteral("with recursive ") + parts.join(QStringLiteral(", ")) + u' ';
    }
    // Local time `seconds` (an SQL expression) from now, in the form of SendTime.
    QString fromNow(const QString& seconds) const {
        return postgres ? QStringLiteral("(localtimestamp(0) + (%1) * interval '1 second')").arg(seconds)
                        : QStringLiteral("datetime('now', 'localtime', (%1) || ' seconds')").arg(seconds);
    }
};

// Mixed priorities: most 0, some urgent, a few below normal.
QString priorityOf(const QString& n) {
    return QStringLiteral(
               "(case %1 % 10 when 0 then 9 when 1 then 5 when 2 then 5 when 3 then -1 else 0 end)")
        .arg(n);
}

const QStringList kColumnList = {
    QStringLiteral("username"),  QStringLiteral("Mbno"),      QStringLiteral("Msg"),
    QStringLiteral("SendTime"),  QStringLiteral("V1"),        QStringLiteral("V2"),
    QStringLiteral("QueueTime"), QStringLiteral("ClaimTime"), QStringLiteral("ClaimedBy"),
    QStringLiteral("ClaimRun"),  QStringLiteral("Reason"),    QStringLiteral("Attempts"),
    QStringLiteral("NotBefore"), QStringLiteral("Expires"),   QStringLiteral("Priority")};
const QString kColumns = kColumnList.join(QStringLiteral(", "));

// The waiting rows due now, numbered k = 1..kWaiting, each value named as
// its column and typed (the first branch of a union names and types the
// union's columns).
QString waitingValues(const FillSql& d) {
    const QStringList values = {
        QStringLiteral("'crm'"),
        QStringLiteral("'139' || (10000000 + k)"),
        QStringLiteral("'due message number ' || k"),
        QStringLiteral("cast(null as timestamp)"),
        QStringLiteral("cast(null as varchar(250))"),
        QStringLiteral("cast(null as varchar(250))"),
        d.fromNow(QStringLiteral("-600 - k")),
        QStringLiteral("cast(null as timestamp)"),
        QStringLiteral("cast(null as varchar(100))"),
        QStringLiteral("cast(null as varchar(100))"),
        QStringLiteral("cast(null as varchar(250))"),
        QStringLiteral("cast(null as integer)"),
        QStringLiteral("case when k % 9 = 0 then %1 end").arg(d.fromNow(QStringLiteral("-300 - k"))),
        QStringLiteral("case when k % 7 = 1 then %1 end").arg(d.fromNow(QStringLiteral("30 * 86400 + k"))),
        priorityOf(QStringLiteral("k"))};
    QStringList named;
    for (int i = 0; i < values.size(); ++i)
        named << values[i] + QStringLiteral(" as ") + kColumnList[i];
    return named.join(QStringLiteral(", "));
}

void fill(Database& db, bool postgres, bool large) {
    const FillSql d{postgres};
    QSqlDatabase& h = db.handle();
    if (!h.transaction())
        throw db.error(QStringLiteral("begin"), h.lastError());
    if (large) {
        // Finished rows, one every 13 s over 150 days; a twentieth failed.
        const QString sent = d.fromNow(QStringLiteral("-(%1 - n) * 13").arg(kHistory));
        db.runScript(
            QStringLiteral(
                "insert into OutBox (%1) %2select 'crm', '138' || (10000000 + n), "
                "'history message number ' || n, %3, case when n % 20 = 0 then '失败' else '已发' end, "
                "'发送中', %4, %5, 'gw-' || (n % 8), 'host:' || (n % 8), case when n % 20 = 0 then "
                "'+CMS ERROR: 21 short message transfer rejected' end, 1, null, null, %6 from %7")
                .arg(kColumns, d.with({{QStringLiteral("n"), kHistory}}), sent,
                     d.fromNow(QStringLiteral("-(%1 - n) * 13 - 60").arg(kHistory)),
                     d.fromNow(QStringLiteral("-(%1 - n) * 13 - 3").arg(kHistory)),
                     priorityOf(QStringLiteral("n")), d.series(QStringLiteral("n"), kHistory)));
        // Scheduled rows (s = 1..kScheduled) from tomorrow to a month ahead,
        // a third of them expiring a day after, with the due rows (k)
        // among them: every eleventh ID is a due one.
        db.runScript(
            QStringLiteral(
                "insert into OutBox (%1) %2select %3 from ("
                "select 11 * k as pos, %4 from %5 union all "
                "select s + (s - 1) / 10 as pos, 'crm', '137' || (10000000 + s), 'scheduled message number ' "
                "|| s, "
                "null, null, null, %6, null, null, null, null, null, %7, case when s % 3 = 0 then %8 end, %9 "
                "from %10) u order by pos")
                .arg(kColumns, d.with({{QStringLiteral("k"), kWaiting}, {QStringLiteral("s"), kScheduled}}),
                     kColumns, waitingValues(d), d.series(QStringLiteral("k"), kWaiting),
                     d.fromNow(QStringLiteral("-86400 + s")), d.fromNow(QStringLiteral("86400 + s * 26")),
                     d.fromNow(QStringLiteral("2 * 86400 + s * 26")), priorityOf(QStringLiteral("s")),
                     d.series(QStringLiteral("s"), kScheduled)));
    } else {
        db.runScript(QStringLiteral("insert into OutBox (%1) %2select %3 from %4")
                         .arg(kColumns, d.with({{QStringLiteral("k"), kWaiting}}), waitingValues(d),
                              d.series(QStringLiteral("k"), kWaiting)));
    }
    if (!h.commit())
        throw db.error(QStringLiteral("commit"), h.lastError());
    // PostgreSQL: vacuumed as well, so that autovacuum does not start on the
    // fresh million rows in the middle of the measurement (a queue that has
    // run for months has had its history vacuumed long ago).
    db.runScript(postgres ? QStringLiteral("vacuum analyze OutBox") : QStringLiteral("analyze"));
}

struct Figures {
    double meanUs = 0, p50Us = 0, p99Us = 0;
};

Figures figuresOf(std::vector<double> us) {
    Figures f;
    f.meanUs = std::accumulate(us.begin(), us.end(), 0.0) / double(us.size());
    std::sort(us.begin(), us.end());
    f.p50Us = us[us.size() / 2];
    f.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return f;
}

struct Samples {
    std::vector<double> expiry, claim, pick, finish;  // pick: expiry and claim
};

// `count` messages claimed and finished on `db`, each step timed alone.
void measureBatch(Database& db, int count, Samples* into) {
    MessageStore store(db);
    QElapsedTimer timer;
    for (int i = 0; i < count; ++i) {
        timer.start();
        if (!store.expireDue().empty())
            throw Error(QStringLiteral("a row expired during the measurement"));
        const qint64 expired = timer.nsecsElapsed();
        timer.start();
        const auto row = store.claimNext(kBenchGateway);
        const qint64 claimed = timer.nsecsElapsed();
        if (!row)
            throw Error(QStringLiteral("the queue ran dry"));
        timer.start();
        store.finish(*row, i % 5 != 0 ? Outcome::Sent : Outcome::Failed);
        const qint64 finished = timer.nsecsElapsed();
        if (into) {
            into->expiry.push_back(double(expired) / 1000.0);
            into->claim.push_back(double(claimed) / 1000.0);
            into->pick.push_back(double(expired + claimed) / 1000.0);
            into->finish.push_back(double(finished) / 1000.0);
        }
    }
}

// Due waiting rows that rank above the last one the bench claimed (a higher
// Priority, or the same and a lower ID): none when every claim took the
// first row in pick order.
qint64 passedOver(Database& db, bool postgres) {
    QSqlQuery last =
        db.run(QStringLiteral(
                   "select Priority, ID from OutBox where ClaimedBy = ? order by Priority, ID desc limit 1"),
               {kBenchGateway});
    if (!last.next())
        return 0;
    const QVariantList lowest = {last.value(0), last.value(0), last.value(1)};
    last.finish();
    const QString now =
        postgres ? QStringLiteral("localtimestamp(0)") : QStringLiteral("datetime('now', 'localtime')");
    QSqlQuery q =
        db.run(QStringLiteral("select count(*) from OutBox where V2 is null and (NotBefore is null or "
                              "NotBefore <= %1) and (Priority > ? or (Priority = ? and ID < ?))")
                   .arg(now),
               lowest);
    return q.next() ? q.value(0).toLongLong() : -1;
}

void line(const char* engine, const char* step, const char* size, const Figures& f) {
    std::printf("%-10s  %-6s  %-5s  mean %8.1f us  p50 %8.1f us  p99 %8.1f us\n", engine, step, size,
                f.meanUs, f.p50Us, f.p99Us);
}

void compare(const char* engine, bool postgres, Database& small, Database& large, int claims) {
    for (Database* db : {&small, &large})
        measureBatch(*db, kWarmUp, nullptr);
    Samples s[2];  // small, large
    for (int r = 0; r < kRounds; ++r) {
        measureBatch(small, claims / kRounds, &s[0]);
        measureBatch(large, claims / kRounds, &s[1]);
    }
    const Figures expiry[2] = {figuresOf(s[0].expiry), figuresOf(s[1].expiry)};
    const Figures claim[2] = {figuresOf(s[0].claim), figuresOf(s[1].claim)};
    const Figures pick[2] = {figuresOf(s[0].pick), figuresOf(s[1].pick)};
    const Figures finish[2] = {figuresOf(s[0].finish), figuresOf(s[1].finish)};
    line(engine, "expiry", "small", expiry[0]);
    line(engine, "expiry", "large", expiry[1]);
    line(engine, "claim", "small", claim[0]);
    line(engine, "claim", "large", claim[1]);
    line(engine, "both", "small", pick[0]);
    line(engine, "both", "large", pick[1]);
    line(engine, "finish", "small", finish[0]);
    line(engine, "finish", "large", finish[1]);
    auto ratios = [&](const char* what, const Figures f[2]) {
        const double ratio = f[1].p50Us / f[0].p50Us;
        std::printf(
            "%-10s  %-6s large/small: %.2fx (p50), %.2fx (mean), %.2fx (p99)  -> %s (target p50 within "
            "1.2x)\n",
            engine, what, ratio, f[1].meanUs / f[0].meanUs, f[1].p99Us / f[0].p99Us,
            ratio <= 1.2 ? "ok" : "TOO SLOW");
    };
    ratios("expiry", expiry);
    ratios("claim", claim);
    ratios("both", pick);
    const qint64 passed[2] = {passedOver(small, postgres), passedOver(large, postgres)};
    std::printf("%-10s  due rows ranking above the last claim: small %lld, large %lld%s\n\n", engine,
                static_cast<long long>(passed[0]), static_cast<long long>(passed[1]),
                passed[0] || passed[1] ? "  (the claim does not take rows in pick order)" : "");
    std::fflush(stdout);
}

double secondsSince(const QElapsedTimer& t) {
    return double(t.elapsed()) / 1000.0;
}

void runSqlite(const QString& dir, int claims) {
    Database dbs[2] = {Database(QStringLiteral("pick-small")), Database(QStringLiteral("pick-large"))};
    QStringList paths;
    for (int i = 0; i < 2; ++i) {
        const QString path = dir + (i ? QStringLiteral("/pick-large.db") : QStringLiteral("/pick-small.db"));
        paths << path;
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(path + QString::fromLatin1(suffix));
        QFile(path).open(QIODevice::WriteOnly);
        dbs[i].setConnectionString(QStringLiteral("sqlite:") + path);
        dbs[i].runScript(schemaText("sqlite.sql"));
        QElapsedTimer t;
        t.start();
        fill(dbs[i], false, i == 1);
        std::printf("SQLite      %s filled in %.1f s\n", i ? "large" : "small", secondsSince(t));
    }
    compare("SQLite", false, dbs[0], dbs[1], claims);
    // Each claim above waits for its commit to reach the disk, which costs
    // more than the pick itself; without that wait the pick's own work shows
    // (the benchmarks' PostgreSQL clusters run with fsync=off).
    for (Database& db : dbs)
        db.runScript(QStringLiteral("pragma synchronous = off"));
    compare("SQLite/off", false, dbs[0], dbs[1], claims);
    for (int i = 0; i < 2; ++i) {
        dbs[i].close();
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(paths[i] + QString::fromLatin1(suffix));
    }
}

void runPostgres(const QString& base, int claims) {
    const QString quiet = QStringLiteral("options=-c%20client_min_messages%3Dwarning");
    const QString sep = base.contains(u'?') ? QStringLiteral("&") : QStringLiteral("?");
    Database admin(QStringLiteral("pick-admin"));
    admin.setConnectionString(base + sep + quiet);
    QStringList schemas;
    for (const char* size : {"small", "large"}) {
        schemas << QStringLiteral("bench_pick_%1_%2")
                       .arg(QCoreApplication::applicationPid())
                       .arg(QString::fromLatin1(size));
        admin.runScript(
            QStringLiteral("drop schema if exists %1 cascade; create schema %1").arg(schemas.back()));
    }
    {
        Database dbs[2] = {Database(QStringLiteral("pick-small")), Database(QStringLiteral("pick-large"))};
        for (int i = 0; i < 2; ++i) {
            dbs[i].setConnectionString(base + sep + quiet + QStringLiteral("%20-c%20search_path%3D") +
                                       schemas[i]);
            // The fill of a million rows may take longer than the gateway's statement timeout.
            dbs[i].setStatementTimeout(std::chrono::milliseconds(0));
            dbs[i].runScript(schemaText("postgresql.sql"));
            QElapsedTimer t;
            t.start();
            fill(dbs[i], true, i == 1);
            std::printf("PostgreSQL  %s filled in %.1f s\n", i ? "large" : "small", secondsSince(t));
            // Measured with the gateway's own statement timeout.
            dbs[i].setStatementTimeout(std::chrono::milliseconds(Database::kStatementTimeoutMs));
        }
        compare("PostgreSQL", true, dbs[0], dbs[1], claims);
    }
    for (const QString& schema : schemas)
        admin.runScript(QStringLiteral("drop schema %1 cascade").arg(schema));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int claims =
        argc > 1 ? std::clamp(std::atoi(argv[1]), kRounds * 10, kWaiting / 2 - 2 * kWarmUp) : 3000;
    try {
        std::printf(
            "expiry = MessageStore::expireDue, claim = claimNext, both = the two as the send cycle runs them "
            "before each send, finish = finish; %d measured messages per size in %d alternating batches\n"
            "large: %d finished, %d scheduled for later, %d due; small: the %d due alone\n\n",
            claims, kRounds, kHistory, kScheduled, kWaiting, kWaiting);
        QTemporaryDir tmp;
        const QString dir = qEnvironmentVariableIsEmpty("SMSDP_BENCH_DIR")
                                ? tmp.path()
                                : qEnvironmentVariable("SMSDP_BENCH_DIR");
        runSqlite(dir, claims);
        const QString pg = qEnvironmentVariable("SMSDP_TEST_PG");
        if (pg.isEmpty())
            std::printf("PostgreSQL  skipped: SMSDP_TEST_PG is not set\n");
        else
            runPostgres(pg, claims);
    } catch (const Error& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
