// Cost of one message's database work (claim, outcome, archive copy) with an
// OutBox of 1,000 and of 1,000,000 history rows, on SQLite and PostgreSQL.
// The pick must not scan the history, so the two figures should be close.
// The send cycle's form (claimNext + finish: outcome and copy in one
// transaction) is measured beside the step-by-step form (claimNext, the
// outcome in the row, then its archive copy: two commits), in alternating
// batches.
//
//   bench_core_cycle [measured messages per size, default 500]
// PostgreSQL runs when SMSDP_TEST_PG names a server (a schema of its own is
// created and dropped); SQLite runs in a temporary directory (or $SMSDP_BENCH_DIR).
#include "core/Database.h"
#include "core/MessageStore.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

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
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read schema"));
    return QString::fromUtf8(f.readAll());
}

struct Figures {
    double meanUs = 0, medianUs = 0, p10Us = 0, p90Us = 0;
};

// `history` sent rows first, then `waiting` rows that the measurement consumes.
void fill(Database& db, bool postgres, int history, int waiting) {
    auto series = [&](int count, const QString& columns, const QString& values) {
        if (postgres)
            db.runScript(QStringLiteral("insert into OutBox (%1) select %2 from generate_series(1, %3) n")
                             .arg(columns, values)
                             .arg(count));
        else
            db.runScript(
                QStringLiteral("insert into OutBox (%1) with recursive g(n) as "
                               "(select 1 union all select n + 1 from g where n < %3) select %2 from g")
                    .arg(columns, values)
                    .arg(count));
    };
    const QString now =
        postgres ? QStringLiteral("localtimestamp(0)") : QStringLiteral("datetime('now', 'localtime')");
    series(history, QStringLiteral("Mbno, Msg, username, V1, V2, SendTime"),
           QStringLiteral("'1380000' || n, 'history message number ' || n, 'crm', '已发', '发送中', ") + now);
    series(waiting, QStringLiteral("Mbno, Msg, username"),
           QStringLiteral("'1390000' || n, 'queued ' || n, 'crm'"));
    db.runScript(postgres ? QStringLiteral("analyze OutBox") : QStringLiteral("analyze"));
}

enum class Form { Finish, Steps };

// The step-by-step form: the outcome and its send time in the row (one
// commit), read back as stored; ? = status word, send time, ID.
const QString kOutcomePostgres =
    QStringLiteral("update OutBox set V1 = ?, SendTime = cast(? as timestamp) where ID = ? returning ") +
    sql::kRowColumns;
const QString kOutcomeSqlite =
    QStringLiteral("update OutBox set V1 = ?, SendTime = ? where ID = ? returning ") + sql::kRowColumns;

OutBoxRow recordOutcome(Database& db, const OutBoxRow& claimed, bool sent) {
    const bool postgres = db.dialect() == Dialect::Postgres;
    const QString now = QDateTime::currentDateTime().toString(kSendTimeFormat);
    QSqlQuery& q = db.runCached(postgres ? kOutcomePostgres : kOutcomeSqlite,
                                {sent ? kSentWord : kFailedWord, now, claimed.id});
    const std::vector<OutBoxRow> rows = readRowsWith<OutBoxRowReader>(db, q);
    if (rows.empty())
        throw Error(QStringLiteral("the bench's claimed row %1 was not updated").arg(claimed.id));
    return rows.front();
}

// Then the copy in the archive (a second commit).
void archive(Database& db, const OutBoxRow& row, bool sent) {
    const bool postgres = db.dialect() == Dialect::Postgres;
    auto text = [](const QVariant& v) {
        return v.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(v.toString());
    };
    const QString table = sent ? sql::kSentArchive : sql::kFailedArchive;
    db.runCached(
          (postgres ? sql::kArchivePostgres : sql::kArchive).arg(table),
          {text(row.mbno), text(row.username), text(row.msg),
           row.sendTime.toDateTime().toString(kSendTimeFormat), text(row.v1), text(row.v2), text(row.v3)})
        .finish();
}

// One batch of messages on `db`, each timed alone, appended to `us`.
void measureBatch(Database& db, Form form, int messages, std::vector<double>& us) {
    MessageStore store(db);
    QElapsedTimer timer;
    for (int i = 0; i < messages; ++i) {
        timer.start();
        auto row = store.claimNext(QStringLiteral("bench"));
        if (!row)
            throw Error(QStringLiteral("queue ran dry"));
        const bool sent = i % 5 != 0;
        if (form == Form::Finish) {
            store.finish(*row, sent ? Outcome::Sent : Outcome::Failed);
        } else {
            archive(db, recordOutcome(db, *row, sent), sent);
        }
        us.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
}

Figures figuresOf(std::vector<double> us) {
    Figures f;
    f.meanUs = std::accumulate(us.begin(), us.end(), 0.0) / double(us.size());
    std::sort(us.begin(), us.end());
    f.medianUs = us[us.size() / 2];
    f.p10Us = us[us.size() / 10];
    f.p90Us = us[us.size() * 9 / 10];
    return f;
}

void report(const char* engine, const char* form, int history, const Figures& f) {
    std::printf(
        "%-10s  %-6s  %9d history rows  median %8.1f us  p10 %8.1f us  p90 %8.1f us  mean %8.1f us  per "
        "message\n",
        engine, form, history, f.medianUs, f.p10Us, f.p90Us, f.meanUs);
}

void verdict(const char* engine, const Figures& small, const Figures& large) {
    const double ratio = large.medianUs / small.medianUs;
    // The low percentile is the least disturbed by other work on the machine.
    const double quiet = large.p10Us / small.p10Us;
    std::printf("%-10s  1,000,000 vs 1,000 rows: %.2fx (median), %.2fx (p10)  -> %s (target within 1.5x)\n\n",
                engine, ratio, quiet, ratio <= 1.5 ? "ok" : "TOO SLOW");
    std::fflush(stdout);
}

constexpr int kRounds = 5;
constexpr int kWarmUp = 20;

// Both sizes measured in alternating batches, so that the load of a shared
// machine falls on both alike.
void compare(const char* engine, Database& small, Database& large, int messages) {
    std::vector<double> scratch, us[2][2];  // [form][size]
    for (Form form : {Form::Finish, Form::Steps}) {
        measureBatch(small, form, kWarmUp, scratch);
        measureBatch(large, form, kWarmUp, scratch);
    }
    for (int r = 0; r < kRounds; ++r) {
        for (int f = 0; f < 2; ++f) {
            measureBatch(small, Form(f), messages / kRounds, us[f][0]);
            measureBatch(large, Form(f), messages / kRounds, us[f][1]);
        }
    }
    const char* names[2] = {"finish", "steps"};
    for (int f = 0; f < 2; ++f) {
        report(engine, names[f], 1000, figuresOf(us[f][0]));
        report(engine, names[f], 1000000, figuresOf(us[f][1]));
    }
    verdict(engine, figuresOf(us[0][0]), figuresOf(us[0][1]));
}

int queueRows(int messages) {
    return 2 * (kWarmUp + messages + kRounds);
}

void runSqlite(const QString& dir, int messages) {
    Database dbs[2] = {Database(QStringLiteral("bench-small")), Database(QStringLiteral("bench-large"))};
    const int history[2] = {1000, 1000000};
    QStringList paths;
    for (int i = 0; i < 2; ++i) {
        const QString path = dir + QStringLiteral("/bench-%1.db").arg(history[i]);
        paths << path;
        QFile::remove(path);
        QFile(path).open(QIODevice::WriteOnly);
        dbs[i].setConnectionString(QStringLiteral("sqlite:") + path);
        dbs[i].runScript(schemaText("sqlite.sql"));
        fill(dbs[i], false, history[i], queueRows(messages));
    }
    compare("SQLite", dbs[0], dbs[1], messages);
    for (int i = 0; i < 2; ++i) {
        dbs[i].close();
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(paths[i] + QString::fromLatin1(suffix));
    }
}

void runPostgres(const QString& base, int messages) {
    // The fill of a million rows may take longer than the gateway's statement timeout.
    const QString quiet =
        QStringLiteral("options=-c%20client_min_messages%3Dwarning%20-c%20statement_timeout%3D0");
    const QString sep = base.contains(u'?') ? QStringLiteral("&") : QStringLiteral("?");
    Database admin(QStringLiteral("bench-admin"));
    admin.setConnectionString(base + sep + quiet);
    const int history[2] = {1000, 1000000};
    QStringList schemas;
    for (int i = 0; i < 2; ++i) {
        schemas << QStringLiteral("bench_core_%1_%2").arg(QCoreApplication::applicationPid()).arg(history[i]);
        admin.runScript(QStringLiteral("drop schema if exists %1 cascade; create schema %1").arg(schemas[i]));
    }
    {
        Database dbs[2] = {Database(QStringLiteral("bench-small")), Database(QStringLiteral("bench-large"))};
        for (int i = 0; i < 2; ++i) {
            dbs[i].setConnectionString(base + sep + quiet + QStringLiteral("%20-c%20search_path%3D") +
                                       schemas[i]);
            dbs[i].runScript(schemaText("postgresql.sql"));
            fill(dbs[i], true, history[i], queueRows(messages));
        }
        compare("PostgreSQL", dbs[0], dbs[1], messages);
    }
    for (const QString& schema : schemas)
        admin.runScript(QStringLiteral("drop schema %1 cascade").arg(schema));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int messages = argc > 1 ? std::max(kRounds * 10, std::atoi(argv[1])) : 500;
    try {
        std::printf(
            "one message = claimNext + finish (finish) or claimNext + outcome + archive copy (steps); "
            "%d measured messages per size and form, in %d alternating batches\n\n",
            messages, kRounds);
        QTemporaryDir tmp;
        const QString dir = qEnvironmentVariableIsEmpty("SMSDP_BENCH_DIR")
                                ? tmp.path()
                                : qEnvironmentVariable("SMSDP_BENCH_DIR");
        runSqlite(dir, messages);
        const QString pg = qEnvironmentVariable("SMSDP_TEST_PG");
        if (pg.isEmpty())
            std::printf("PostgreSQL  skipped: SMSDP_TEST_PG is not set\n");
        else
            runPostgres(pg, messages);
    } catch (const Error& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
