// The console window's longest freeze while its PostgreSQL database is away.
// The real main window runs off-screen in this process on a queue of a
// PostgreSQL cluster of the benchmark's own, reached through a loopback proxy,
// with the simulated modem connected and a poll interval of 100 ms. A 10 ms
// timer on the window's thread measures the largest gap between two of its
// ticks (the time the window could not repaint or take a click) in each phase:
//   sending            the database there, messages going out
//   server stopped     pg_ctl stop -m immediate, 10 s, then started again
//   silent host        every new connection accepted and never answered, the
//                      session in progress cut, 10 s
//   stalled session    the session in progress stays open but nothing crosses
//                      it any more (a server stopped in its tracks), 25 s: past
//                      the gateway's own statement watchdog
// with a phase of sending after each, which also shows how soon it sends again,
// and the most error reports open at once in each phase.
//
//   fault_freeze_bench [seconds per outage]      (default 10)
#include "tests/faults/FaultHarness.h"
#include "ui/Application.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace smsdp::faults;

namespace {

struct Phase {
    const char* name;
    int ms;
    std::function<void()> enter;  // may block: runs on a thread of its own
    qint64 longestGap = 0;
    qint64 ticks = 0;
    size_t sentBefore = 0, sentAfter = 0;
    qint64 firstSendAfter = -1;  // ms from the phase's start to its first message
    int mostReports = 0;         // error reports open at once, at most
};

// Error reports (message boxes) open now.
int openReports() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && qobject_cast<QMessageBox*>(w))
            ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    smsdp::ui::Application app(argc, argv);
    const int outageMs = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 10) * 1000;
    if (const QString why = PgCluster::unavailable(); !why.isEmpty()) {
        std::printf("no PostgreSQL cluster can be made here: %s\n", why.toUtf8().constData());
        return 1;
    }

    // Held by pointer, so it can be stopped before the process ends with _exit.
    auto server = std::make_unique<PgCluster>();
    PgCluster& cluster = *server;
    StallingProxy proxy(cluster.port());
    auto queue = Queue::postgres(cluster.url());
    queue->add(makeMessages(QStringLiteral("freeze"), 800));
    QString con = queue->connectionString();
    con.replace(QStringLiteral(":%1/").arg(cluster.port()), QStringLiteral(":%1/").arg(proxy.port()));
    Scratch scratch;
    scratch.writeSettings(con, 100);
    modemsim::ModemSim sim({}, scratch.modemLink());

    Tsmsdp window(scratch.settingsPath());
    window.show();

    // A stalled session ends only by the gateway's own statement watchdog
    // (statement timeout and a little more): that phase lasts long enough to see it.
    const int stallMs = std::max(outageMs, 25000);
    std::vector<Phase> phases = {
        {"sending", 5000, {}},
        {"server stopped", outageMs, [&] { cluster.stop(true); }},
        {"sending (server started)", 5000, [&] { cluster.start(); }},
        {"silent host", outageMs, [&] { proxy.setMode(StallingProxy::Mode::Silent); }},
        {"sending (host answers)", 5000, [&] { proxy.setMode(StallingProxy::Mode::Forward); }},
        {"stalled session", stallMs, [&] { proxy.setMode(StallingProxy::Mode::Stall); }},
        {"sending (session goes on)", 5000, [&] { proxy.setMode(StallingProxy::Mode::Forward); }},
    };

    // The window's thread only measures; the phases change on a thread of
    // their own, so a window that hangs on the database cannot hold them up.
    std::atomic<int> current{-1};
    std::atomic<qint64> phaseStart{0};
    std::atomic<bool> done{false};
    qint64 lastTick = nowMs();

    QTimer meter;
    meter.setTimerType(Qt::PreciseTimer);
    meter.setInterval(10);
    QObject::connect(&meter, &QTimer::timeout, [&] {
        const qint64 now = nowMs();
        const qint64 gap = now - lastTick;
        lastTick = now;
        const int i = current.load();
        if (i < 0 || done)
            return;
        Phase& p = phases[static_cast<size_t>(i)];
        p.longestGap = std::max(p.longestGap, gap);
        ++p.ticks;
        if (p.ticks % 5 == 0)
            p.mostReports = std::max(p.mostReports, openReports());
    });
    meter.start();

    std::thread controller([&] {
        // Measure once the modem is connected and the first messages went.
        const qint64 until = nowMs() + 60000;
        while (sim.received().size() < 3 && nowMs() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (size_t i = 0; i < phases.size(); ++i) {
            Phase& p = phases[i];
            p.sentBefore = sim.received().size();
            current = static_cast<int>(i);
            if (p.enter)
                p.enter();
            phaseStart = nowMs();  // a phase's time counts from the moment its change is in place
            while (nowMs() - phaseStart < p.ms) {
                if (p.firstSendAfter < 0 && sim.received().size() > p.sentBefore)
                    p.firstSendAfter = nowMs() - phaseStart;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            p.sentAfter = sim.received().size();
        }
        done = true;
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });

    // A watchdog: the benchmark ends even if the window never comes back.
    std::thread watchdog([total = outageMs * 2 + stallMs + 60000] {
        ::sleep(static_cast<unsigned>(total / 1000 + 60));
        std::fprintf(stderr, "fault_freeze_bench: gave up\n");
        ::_exit(2);
    });
    watchdog.detach();

    app.exec();
    controller.join();

    std::printf("console window on PostgreSQL through a proxy, poll interval 100 ms, 10 ms timer\n");
    std::printf("%-28s %10s %8s %8s %16s %8s\n", "phase", "longest", "ticks", "sent", "first message",
                "reports");
    for (const Phase& p : phases) {
        char first[32] = "-";
        if (p.firstSendAfter >= 0)
            std::snprintf(first, sizeof first, "%lld ms", static_cast<long long>(p.firstSendAfter));
        std::printf("%-28s %7lld ms %8lld %8zu %16s %8d\n", p.name, static_cast<long long>(p.longestGap),
                    static_cast<long long>(p.ticks), p.sentAfter - p.sentBefore, first, p.mostReports);
    }
    // What the outages did to the rows (the window still runs: claims allowed).
    try {
        const Snapshot rows = queue->snapshot();
        std::vector<Message> queued;
        for (const RowState& r : rows.outbox)
            queued.push_back({r.mbno, r.msg});
        const auto got = sim.received();
        const Verdict v = check(rows, queued, got, sim.unconfirmed(), {.stopped = false, .drained = false});
        std::printf("rows: %s\n", v.text().toUtf8().constData());
        for (const RowState& r : rows.outbox) {
            if (r.inDoubt.isNull())
                continue;
            const bool reached = std::any_of(got.begin(), got.end(), [&](const modemsim::Received& m) {
                return QString::fromStdString(m.text) == r.msg;
            });
            std::printf("  row %lld in doubt (%d): %s the network\n", static_cast<long long>(r.id),
                        r.inDoubt.toInt(), reached ? "reached" : "never reached");
        }
    } catch (const std::exception& e) {
        std::printf("rows: cannot be read: %s\n", e.what());
    }
    std::fflush(stdout);
    // Error reports may still be open, so the window goes with the process;
    // _exit runs no destructor, so the benchmark's own server and folders go
    // first.
    server.reset();
    QDir(scratch.path()).removeRecursively();
    ::_exit(0);
}
