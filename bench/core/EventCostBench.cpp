// What an event costs the send cycle: one message's claim and finish
// (outcome, archive copy and, with the tables, its event and deliveries in
// the same transaction) on a database without the event tables, with them
// and no webhook, and with them and three webhooks, on SQLite and
// PostgreSQL. The three are measured in alternating batches, so that the
// load of a shared machine falls on all alike.
//
//   bench_core_events [measured messages per form, default 600]
// PostgreSQL runs when SMSDP_TEST_PG names a server (a schema of its own per
// form is created and dropped); SQLite runs in a temporary directory.
#include "core/Database.h"
#include "core/EventStore.h"
#include "core/MessageStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace smsdp;

namespace {

// The directory is fixed when the program is built. An Error is thrown if the file cannot be
// opened.
QString schemaText(const char* file) {
    QFile f(QStringLiteral(SMSDP_SCHEMA_DIR "/") + QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read schema"));
    return QString::fromUtf8(f.readAll());
}

// Forms are indexed 0 to 2 in the order of kFormNames. Form 0 is the baseline that the other
// forms' medians are compared against.
constexpr int kForms = 3;
const char* const kFormNames[kForms] = {"no event tables", "events, no webhook", "events, 3 webhooks"};
constexpr int kRounds = 6;
// Each form gets this many untimed messages before any measurement.
constexpr int kWarmUp = 20;

// The tables as form `form` has them, and `rows` waiting messages.
void prepare(Database& db, bool postgres, int form, int rows) {
    // Every form starts from the full schema, and form 0 then drops the three event tables.
    db.runScript(schemaText(postgres ? "postgresql.sql" : "sqlite.sql"));
    if (form == 0)
        db.runScript(QStringLiteral("drop table WebhookDeliveries; drop table Webhooks; drop table Events"));
    // Form 2 adds three webhooks, each with an empty event list.
    if (form == 2) {
        EventStore events(db);
        for (int i = 0; i < 3; ++i)
            events.addWebhook(QStringLiteral("https://hook%1.example/smsdp").arg(i), {},
                              QStringLiteral("key"));
    }
    // Generates rows 1 to `rows`, each with Mbno '1390000' followed by its number and the user
    // 'crm'. PostgreSQL uses generate_series and SQLite a recursive CTE.
    const QString series = postgres ? QStringLiteral(
                                          "select '1390000' || n, 'queued ' || n, 'crm' from "
                                          "generate_series(1, %1) n")
                                    : QStringLiteral(
                                          "with recursive g(n) as (select 1 union all select n + 1 "
                                          "from g where n < %1) select '1390000' || n, 'queued ' || "
                                          "n, 'crm' from g");
    db.runScript(QStringLiteral("insert into OutBox (Mbno, Msg, username) ") + series.arg(rows));
    db.takeWarnings();
}

// Each message is claimed and finished, and the pair is timed in microseconds. Messages with i % 5
// == 0 fail and the rest are sent, so one in five fails. The function throws if the queue runs
// out.
void batch(Database& db, int messages, std::vector<double>& us) {
    MessageStore store(db);
    QElapsedTimer timer;
    for (int i = 0; i < messages; ++i) {
        timer.start();
        const std::optional<OutBoxRow> row = store.claimNext(QStringLiteral("bench"), QStringLiteral("run"));
        if (!row)
            throw Error(QStringLiteral("queue ran dry"));
        store.finish(*row, i % 5 != 0 ? Outcome::Sent : Outcome::Failed);
        us.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
}

// The warm-up timings go into `scratch` and are discarded. Each round then runs one batch on every
// form in turn. With 600 messages this gives 6 rounds of 100, so 600 measured per form.
void compare(const char* engine, Database (&dbs)[kForms], int messages) {
    std::vector<double> scratch, us[kForms];
    for (Database& db : dbs)
        batch(db, kWarmUp, scratch);
    for (int r = 0; r < kRounds; ++r)
        for (int f = 0; f < kForms; ++f)
            batch(dbs[f], messages / kRounds, us[f]);
    double base = 0;
    for (int f = 0; f < kForms; ++f) {
        std::sort(us[f].begin(), us[f].end());
        // Takes elements by index into the sorted timings. With 600 samples, the median is element
        // 300 and p90 is element 540.
        const double median = us[f][us[f].size() / 2], p90 = us[f][us[f].size() * 9 / 10];
        if (f == 0)
            base = median;
        std::printf("%-10s  %-20s  median %8.1f us  p90 %8.1f us  (%+.1f us over no event tables)\n", engine,
                    kFormNames[f], median, p90, median - base);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Provides enough waiting rows for the warm-up and all the batches. With 600 messages this is 20 +
// 600 + 6 = 626 rows, of which 620 are claimed.
int rowsFor(int messages) {
    return kWarmUp + messages + kRounds;
}

void runSqlite(const QString& dir, int messages) {
    Database dbs[kForms] = {Database(QStringLiteral("bench-0")), Database(QStringLiteral("bench-1")),
                            Database(QStringLiteral("bench-2"))};
    for (int f = 0; f < kForms; ++f) {
        const QString path = dir + QStringLiteral("/events-%1.db").arg(f);
        // Removes any old file and creates an empty one, so each form starts on a fresh database.
        QFile::remove(path);
        QFile(path).open(QIODevice::WriteOnly);
        dbs[f].setConnectionString(QStringLiteral("sqlite:") + path);
        prepare(dbs[f], false, f, rowsFor(messages));
    }
    compare("SQLite", dbs, messages);
}

void runPostgres(const QString& base, int messages) {
    // Appends the options with "&" when the base string already has a query and "?" when it does
    // not. The percent-encoded option sets client_min_messages=warning.
    const QString sep = base.contains(u'?') ? QStringLiteral("&") : QStringLiteral("?");
    const QString quiet = QStringLiteral("options=-c%20client_min_messages%3Dwarning");
    Database admin(QStringLiteral("bench-admin"));
    admin.setConnectionString(base + sep + quiet);
    QStringList schemas;
    for (int f = 0; f < kForms; ++f) {
        // Schema names include the process ID and the form number, so separate runs use separate
        // schemas.
        schemas << QStringLiteral("bench_events_%1_%2").arg(QCoreApplication::applicationPid()).arg(f);
        admin.runScript(QStringLiteral("drop schema if exists %1 cascade; create schema %1").arg(schemas[f]));
    }
    {
        Database dbs[kForms] = {Database(QStringLiteral("bench-0")), Database(QStringLiteral("bench-1")),
                                Database(QStringLiteral("bench-2"))};
        for (int f = 0; f < kForms; ++f) {
            // Sets each connection's search_path to its own schema, so unqualified table names
            // resolve there.
            dbs[f].setConnectionString(base + sep + quiet + QStringLiteral("%20-c%20search_path%3D") +
                                       schemas[f]);
            prepare(dbs[f], true, f, rowsFor(messages));
        }
        compare("PostgreSQL", dbs, messages);
    }
    for (const QString& schema : schemas)
        admin.runScript(QStringLiteral("drop schema %1 cascade").arg(schema));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The minimum of kRounds * 10 = 60 gives every batch at least 10 messages.
    const int messages = argc > 1 ? std::max(kRounds * 10, std::atoi(argv[1])) : 600;
    try {
        std::printf(
            "one message = claimNext + finish; %d measured messages per form, in %d alternating batches\n\n",
            messages, kRounds);
        QTemporaryDir tmp;
        runSqlite(tmp.path(), messages);
        const QString pg = qEnvironmentVariable("SMSDP_TEST_PG");
        // SQLite always runs, and PostgreSQL runs only when a server is named.
        if (pg.isEmpty())
            std::printf("PostgreSQL  skipped: SMSDP_TEST_PG is not set\n");
        else
            runPostgres(pg, messages);
    } catch (const Error& e) {
        // An Error from any step ends the bench with exit code 1.
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
