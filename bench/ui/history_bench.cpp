// A search in the history window over an OutBox of 1,000,000 rows, from the
// click to the first rows painted (the first batch read and the view laid
// out), on SQLite and, with SMSDP_TEST_PG, on PostgreSQL. The peak resident
// memory of the process (VmHWM) is reported with each case.
#include "tests/support/HistoryFixture.h"
#include "ui/Application.h"
#include "ui/ErrorReport.h"
#include "ui/HistoryModel.h"
#include "ui/Unit4.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <benchmark/benchmark.h>
#include <map>
#include <memory>

using smsdp::test::Engine;
using smsdp::test::HistoryTables;

namespace {

constexpr int kRows = 1'000'000;

// Peak resident set of this process in MiB.
double peakResidentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    return -1;
}

void execOrDie(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.exec(sql))
        qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
}

// One million rows: numbers 139 and eight digits, a Chinese text with a code,
// statuses cycling through sent, failed (with the modem's reason, after three
// tries) and not sent.
std::map<Engine, std::unique_ptr<HistoryTables>>& madeTables() {
    static std::map<Engine, std::unique_ptr<HistoryTables>> made;
    return made;
}

HistoryTables* tablesFor(Engine backend) {
    auto& t = madeTables()[backend];
    if (t)
        return t.get();
    QString skip;
    t = HistoryTables::create(backend, &skip);
    if (!t)
        return nullptr;
    QSqlDatabase& db = t->main().handle();
    if (backend == Engine::Sqlite) {
        execOrDie(db, QStringLiteral(
                          "with recursive n(i) as (select 0 union all select i + 1 from n where i < %1) "
                          "insert into OutBox (Mbno, Msg, V1, V2, Reason, Attempts) "
                          "select '139' || substr('0000000' || i, -8, 8), "
                          "'第 ' || i || ' 条：您的验证码是 ' || (i * 7919 % 1000000) || '，五分钟内有效。', "
                          "case i % 3 when 0 then '已发' when 1 then '失败' else null end, '发送中', "
                          "case i % 3 when 1 then '+CMS ERROR: 38 network out of order' end, "
                          "case i % 3 when 1 then 3 end from n")
                          .arg(kRows - 1));
    } else {
        // A million rows take longer than the gateway's statement timeout.
        execOrDie(db, QStringLiteral("set statement_timeout = 0"));
        execOrDie(
            db,
            QStringLiteral(
                "insert into OutBox (Mbno, Msg, V1, V2, Reason, Attempts) "
                "select '139' || lpad(i::text, 8, '0'), "
                "'第 ' || i || ' 条：您的验证码是 ' || (i::bigint * 7919 % 1000000) || '，五分钟内有效。', "
                "case i % 3 when 0 then '已发' when 1 then '失败' end, '发送中', "
                "case i % 3 when 1 then '+CMS ERROR: 38 network out of order' end, "
                "case i % 3 when 1 then 3 end from generate_series(0, %1) i")
                .arg(kRows - 1));
        execOrDie(db, QStringLiteral("vacuum analyze OutBox"));
    }
    return t.get();
}

void firstRows(benchmark::State& state, Engine backend, int filter, const char* text) {
    HistoryTables* tables = tablesFor(backend);
    if (!tables) {
        state.SkipWithError("SMSDP_TEST_PG is not set");
        return;
    }
    TForm4 window(tables->main());
    window.show();
    QCoreApplication::processEvents();
    window.RzEdit1->setText(QString::fromUtf8(text));
    {
        const QSignalBlocker quiet(window.RzComboBox1);  // the timed click searches, not the filter change
        window.RzComboBox1->setCurrentIndex(filter);
    }
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        window.RzBitBtn2Click();
        QCoreApplication::processEvents();  // layout, and any further batch the view asks for
        window.DBGridEh1->viewport()->repaint();
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        if (window.model()->rowCount() == 0)
            state.SkipWithError("no rows shown");
    }
    state.counters["rows_read"] = window.model()->rowCount();
    state.counters["peak_MiB"] = peakResidentMiB();
}

void registerAll() {
    const struct {
        const char* name;
        Engine backend;
    } backends[] = {{"sqlite", Engine::Sqlite}, {"postgres", Engine::Postgres}};
    const struct {
        const char* name;
        int filter;
        const char* text;
    } searches[] = {
        {"all", 0, ""},
        {"failed", 2, ""},
        {"text_888", 0, "888"},               // about one row in a hundred and fifty
        {"text_last_row", 0, "13900999999"},  // one row, at the very end: a full scan
    };
    for (const auto& b : backends)
        for (const auto& s : searches)
            benchmark::RegisterBenchmark(
                (std::string("HistoryFirstRows/") + b.name + "/" + s.name).c_str(),
                [b, s](benchmark::State& st) { firstRows(st, b.backend, s.filter, s.text); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(10);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    smsdp::ui::Application app(argc, argv);
    smsdp::ui::setMessageRecorder(
        [](smsdp::ui::MessageKind, const QString& text) { qWarning("error report: %s", qPrintable(text)); });
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    madeTables().clear();  // drops the PostgreSQL database while Qt is still up
    return 0;
}
