// Cost of one message's database work (claim, outcome, archive copy) with an
// OutBox of 1,000 and of 1,000,000 history rows, on SQLite and PostgreSQL.
// The pick must not scan the history, so the two figures should be close.
//
//   bench_core_cycle [measured messages per run, default 300]
// PostgreSQL runs when SMSDP_TEST_PG names a server (a schema of its own is
// created and dropped); SQLite runs in a temporary directory (or $SMSDP_BENCH_DIR).
#include "core/Database.h"
#include "core/MessageStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

using namespace smsdp;

namespace {

QString schemaText(const char* file) {
    QFile f(QStringLiteral(SMSDP_SCHEMA_DIR "/") + QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly)) throw Error(QStringLiteral("cannot read schema"));
    return QString::fromUtf8(f.readAll());
}

struct Figures {
    double meanUs = 0, medianUs = 0, p90Us = 0;
};

// `history` sent rows first, then `waiting` rows that the measurement consumes.
void fill(Database& db, bool postgres, int history, int waiting) {
    auto series = [&](int count, const QString& columns, const QString& values) {
        if (postgres)
            db.runScript(QStringLiteral("insert into OutBox (%1) select %2 from generate_series(1, %3) n")
                             .arg(columns, values)
                             .arg(count));
        else
            db.runScript(QStringLiteral("insert into OutBox (%1) with recursive g(n) as "
                                        "(select 1 union all select n + 1 from g where n < %3) select %2 from g")
                             .arg(columns, values)
                             .arg(count));
    };
    const QString now = postgres ? QStringLiteral("localtimestamp(0)") : QStringLiteral("datetime('now', 'localtime')");
    series(history, QStringLiteral("Mbno, Msg, username, V1, V2, SendTime"),
           QStringLiteral("'1380000' || n, 'history message number ' || n, 'crm', '已发', '发送中', ") + now);
    series(waiting, QStringLiteral("Mbno, Msg, username"), QStringLiteral("'1390000' || n, 'queued ' || n, 'crm'"));
    db.runScript(postgres ? QStringLiteral("analyze OutBox") : QStringLiteral("analyze"));
}

Figures measure(Database& db, int messages) {
    MessageStore store(db);
    std::vector<double> us;
    QElapsedTimer timer;
    const int warmUp = 20;
    for (int i = 0; i < messages + warmUp; ++i) {
        timer.start();
        auto row = store.claimNext();
        if (!row) throw Error(QStringLiteral("queue ran dry"));
        const bool sent = i % 5 != 0;
        const OutBoxRow stored = store.recordOutcome(*row, sent);
        store.archive(stored, sent);
        const double t = double(timer.nsecsElapsed()) / 1000.0;
        if (i >= warmUp) us.push_back(t);
    }
    Figures f;
    f.meanUs = std::accumulate(us.begin(), us.end(), 0.0) / double(us.size());
    std::sort(us.begin(), us.end());
    f.medianUs = us[us.size() / 2];
    f.p90Us = us[us.size() * 9 / 10];
    return f;
}

void report(const char* engine, int history, const Figures& f) {
    std::printf("%-10s  %9d history rows  median %8.1f us  mean %8.1f us  p90 %8.1f us  per message\n", engine,
                history, f.medianUs, f.meanUs, f.p90Us);
    std::fflush(stdout);
}

void verdict(const char* engine, const Figures& small, const Figures& large) {
    const double ratio = large.medianUs / small.medianUs;
    std::printf("%-10s  1,000,000 vs 1,000 rows: %.2fx (median)  -> %s (target within 1.5x)\n\n", engine, ratio,
                ratio <= 1.5 ? "ok" : "TOO SLOW");
}

Figures runSqlite(const QString& dir, int history, int messages) {
    const QString path = dir + QStringLiteral("/bench-%1.db").arg(history);
    QFile::remove(path);
    QFile(path).open(QIODevice::WriteOnly);
    Database db(QStringLiteral("bench"));
    db.setConnectionString(QStringLiteral("sqlite:") + path);
    db.runScript(schemaText("sqlite.sql"));
    fill(db, false, history, messages + 20);
    const Figures f = measure(db, messages);
    db.close();
    QFile::remove(path);
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    return f;
}

Figures runPostgres(const QString& base, int history, int messages) {
    const QString schema = QStringLiteral("bench_core_%1").arg(QCoreApplication::applicationPid());
    const QString quiet = QStringLiteral("options=-c%20client_min_messages%3Dwarning");
    const QString sep = base.contains(u'?') ? QStringLiteral("&") : QStringLiteral("?");
    Database admin(QStringLiteral("bench-admin"));
    admin.setConnectionString(base + sep + quiet);
    admin.runScript(QStringLiteral("drop schema if exists %1 cascade; create schema %1").arg(schema));
    Figures f;
    {
        Database db(QStringLiteral("bench"));
        db.setConnectionString(base + sep + quiet + QStringLiteral("%20-c%20search_path%3D") + schema);
        db.runScript(schemaText("postgresql.sql"));
        fill(db, true, history, messages + 20);
        f = measure(db, messages);
    }
    admin.runScript(QStringLiteral("drop schema %1 cascade").arg(schema));
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int messages = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const int sizes[] = {1000, 1000000};
    try {
        std::printf("one message = claimNext + recordOutcome + archive; %d measured messages per run\n\n", messages);
        QTemporaryDir tmp;
        const QString dir = qEnvironmentVariableIsEmpty("SMSDP_BENCH_DIR") ? tmp.path()
                                                                            : qEnvironmentVariable("SMSDP_BENCH_DIR");
        Figures sq[2];
        for (int i = 0; i < 2; ++i) report("SQLite", sizes[i], sq[i] = runSqlite(dir, sizes[i], messages));
        verdict("SQLite", sq[0], sq[1]);

        const QString pg = qEnvironmentVariable("SMSDP_TEST_PG");
        if (pg.isEmpty()) {
            std::printf("PostgreSQL  skipped: SMSDP_TEST_PG is not set\n");
        } else {
            Figures p[2];
            for (int i = 0; i < 2; ++i) report("PostgreSQL", sizes[i], p[i] = runPostgres(pg, sizes[i], messages));
            verdict("PostgreSQL", p[0], p[1]);
        }
    } catch (const Error& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
