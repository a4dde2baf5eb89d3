// 10,000 send cycles back to back, no timer: SQLite queue on disk, the real
// modem library, the modem simulator answering at once. Prints cycles per
// second and the resident memory after 1,000 and after 10,000 cycles.
//
//   send_cycle_bench [cycles] [--discard-log]
//
// cycles defaults to 10000. --discard-log keeps no log lines, which shows how
// much of the memory growth is the send log's. The queue lives in $TMPDIR
// (default /tmp): on a disk every cycle waits for its three durable commits,
// on tmpfs (TMPDIR=/dev/shm) the cycle's own cost shows.
#include "core/Database.h"
#include "core/MessageStore.h"
#include "dispatch/ModemApi.h"
#include "dispatch/SendLog.h"
#include "dispatch/SmsThread.h"

#include "tools/modemsim/ModemSim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

bool makeQueue(const QString& path, int rows) {
    QProcess sqlite;
    sqlite.setStandardInputFile(QStringLiteral(SMSDP_SCHEMA_DIR "/sqlite.sql"));
    sqlite.start(QStringLiteral("sqlite3"), {path});
    if (!sqlite.waitForFinished(60000) || sqlite.exitCode() != 0)
        return false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(path);
        if (!db.open())
            return false;
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("insert into OutBox (username, Mbno, Msg) values ('bench', ?, ?)"));
        for (int i = 0; i < rows; ++i) {
            q.addBindValue(QStringLiteral("+86139%1").arg(i, 8, 10, QLatin1Char('0')));
            q.addBindValue(i % 2 ? QStringLiteral("message %1 of the benchmark").arg(i)
                                 : QStringLiteral("第%1条测试短信，请勿回复。").arg(i));
            if (!q.exec())
                return false;
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return true;
}

// A send log that keeps nothing.
class DiscardingLog : public smsdp::SendLog {
public:
    int lineCount() const override { return count_; }
    smsdp::SendLogLine line(int) const override { return {smsdp::kSentWord, {}, {}}; }
    void appendLine(const QString&, const smsdp::SendLogLine&) override { ++count_; }
    void setStatus(int, const QString&) override {}

private:
    int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int cycles = 10000;
    bool discard = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--discard-log") == 0)
            discard = true;
        else if (std::atoi(argv[i]) > 0)
            cycles = std::atoi(argv[i]);
        else {
            std::fprintf(stderr, "usage: send_cycle_bench [cycles] [--discard-log]\n");
            return 2;
        }
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sms.db"));
    if (!makeQueue(path, cycles)) {
        std::fprintf(stderr, "cannot build the queue in %s\n", qPrintable(path));
        return 1;
    }

    modemsim::ModemSim sim;
    Sms_SetPortDevice(1, sim.devicePath().c_str());
    const smsdp::ModemApi modem;
    if (!smsdp::connectModem(modem, 1)) {
        std::fprintf(stderr, "the library did not open the simulator\n");
        return 1;
    }

    smsdp::Database db(QStringLiteral("bench"));
    db.setConnectionString(QStringLiteral("sqlite:") + path);
    db.open();
    smsdp::MessageStore archive(db);
    smsdp::MemorySendLog kept;
    DiscardingLog discarded;
    smsdp::SendLog& log = discard ? static_cast<smsdp::SendLog&>(discarded) : kept;

    std::printf("%d send cycles, SQLite file in %s, modem simulator without delay, %s\n", cycles,
                qPrintable(dir.path()), discard ? "log lines discarded" : "log lines kept");
    std::printf("%10s %12s %14s %12s\n", "cycles", "seconds", "cycles/s", "VmRSS KiB");
    const long startRss = residentKiB();
    std::printf("%10d %12s %14s %12ld\n", 0, "-", "-", startRss);

    QElapsedTimer clock;
    clock.start();
    int done = 0;
    std::size_t delivered = 0;
    for (int i = 1; i <= cycles; ++i) {
        smsdp::SmsThread job(db, archive, log, modem);
        if (!job.foundRow()) {
            std::fprintf(stderr, "queue ran dry after %d cycles\n", done);
            return 1;
        }
        ++done;
        // The simulator keeps every message it received; that is the
        // harness's memory, not the gateway's.
        if (i % 500 == 0) {
            delivered += sim.received().size();
            sim.clearReceived();
        }
        if (i == 1000 || i == 2000 || i == 5000 || i == cycles) {
            const double s = clock.nsecsElapsed() / 1e9;
            std::printf("%10d %12.2f %14.1f %12ld\n", i, s, i / s, residentKiB());
            std::fflush(stdout);
        }
    }
    int failed = 0;
    for (int i = 0; i < log.lineCount(); ++i)
        failed += log.line(i).status != smsdp::kSentWord;
    sim.waitForMessages(static_cast<std::size_t>(cycles) - delivered, std::chrono::seconds(10));
    delivered += sim.received().size();
    std::printf("log lines %d, failed %d, simulator received %zu\n", log.lineCount(), failed, delivered);
    Sms_Disconnection();
    return failed == 0 && delivered == static_cast<std::size_t>(cycles) ? 0 : 1;
}
