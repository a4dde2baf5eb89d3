/*
 * Runs the gateway as a windowless service. runHeadless checks the settings file, then installs
 * SIGTERM and SIGINT handlers that write a byte into a pipe, which a QSocketNotifier watches so
 * the stop is handled inside the Qt event loop. HeadlessGateway owns the connection, archive, send
 * log, poll timer and Gateway. Each poll timeout runs Gateway::tick through guarded(), which turns
 * exceptions into journal lines, and then tells the service manager the status. start() must
 * succeed before the loop runs, and stop() follows the loop whatever status it ends with.
 */
#include "dispatch/Headless.h"

#include "core/ConnectionString.h"
#include "core/Error.h"
#include "core/Settings.h"
#include "core/SqlTexts.h"
#include "modem/sms.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace smsdp {

namespace {

// Both ends stay -1 until catchStopSignals makes the pipe. The handler writes to end 1 and the
// notifier in runHeadless watches end 0.
int gSignalPipe[2] = {-1, -1};

// Async-signal-safe: a flag for the modem library, which ends the send in
// hand after its part in flight (the loop does not run while a send does),
// and a byte for the loop.
void onStopSignal(int) {
    Sms_StopSending(1);
    const char byte = 1;
    // The result is ignored: on the nonblocking pipe a full buffer makes the write fail instead of
    // blocking in the handler, and the bytes already waiting wake the loop anyway.
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

bool catchStopSignals() {
    // Nonblocking so the handler can never block, and close-on-exec so no child process inherits
    // the pipe. The handlers are installed only after this succeeds.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    // If either handler cannot be installed, this returns false and runHeadless exits with status
    // 1 before any gateway is built.
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

// Why a connection string cannot name a database at all; empty when it can
// (a server that is down is no reason: the ticks try it again).
QString connectionStringProblem(const QString& cs) {
    // Only SQLite and PostgreSQL strings are checked. A parse error becomes the returned line, and
    // an ODBC string passes as it is.
    switch (dialectOf(cs)) {
        case Dialect::None:
            return QStringLiteral("no database connection string is set");
        case Dialect::Sqlite:
            if (sqlitePathOf(cs).isEmpty())
                return QStringLiteral("the connection string names no SQLite database file");
            return {};
        case Dialect::Postgres:
            try {
                parsePostgresUrl(cs);
            } catch (const Error& e) {
                return e.text();
            }
            return {};
        case Dialect::Odbc:
            return {};
    }
    return {};
}

}  // namespace

HeadlessApplication::HeadlessApplication(int& argc, char** argv, Journal& journal)
    : QCoreApplication(argc, argv), journal_(journal) {}

bool HeadlessApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (const Error& e) {
        journal_.line(QStringLiteral("error: %1").arg(e.text()));
    } catch (const std::exception& e) {
        journal_.line(QStringLiteral("error: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        journal_.line(QStringLiteral("error: Unknown error"));
    }
    // Returning true marks the event as handled, so exec() goes on rather than letting the
    // exception unwind out of the loop.
    return true;  // the event is over
}

void JournalSendLog::appendLine(const QString& caption, const SendLogLine& line) {
    ++count_;
    // The status and reason decide the line's priority only through kInDoubtStatus. %6 is either
    // ": reason" or empty, so a line without a reason ends at the closing parenthesis.
    journal_.line(line.status == kInDoubtStatus ? Journal::Priority::Warning : Journal::Priority::Info,
                  QStringLiteral("send %1: %2 to %3 (row %4, %5 characters)%6")
                      .arg(caption, line.status, line.phone)
                      .arg(line.rowId)
                      .arg(line.message.size())
                      .arg(line.reason.isEmpty() ? QString() : QStringLiteral(": ") + line.reason),
                  line.rowId);
}

HeadlessGateway::HeadlessGateway(const QString& settingsPath, Journal& journal, const ModemApi& modem)
    : settingsPath_(settingsPath),
      journal_(journal),
      modem_(modem),
      log_(journal),
      gateway_(settings_, connection_, archive_, log_, modem_, pollTimer_, journal) {
    // stopping_ keeps any tick from running once stopSending has been called, even if this slot is
    // still reached.
    QObject::connect(&pollTimer_, &QTimer::timeout, &gateway_, [this] {
        if (!stopping_)
            guarded(&Gateway::tick);
        tellStatus();
    });
    // Queued: the gateway tells of a change before it has made all of it.
    for (auto changed : {&Gateway::modemInfoChanged, &Gateway::databaseChanged})
        QObject::connect(
            &gateway_, changed, &gateway_, [this] { tellStatus(); }, Qt::QueuedConnection);
    QObject::connect(
        &gateway_, &Gateway::bannerChanged, &gateway_, [this] { tellStatus(); }, Qt::QueuedConnection);
    // Another running gateway holds the name (found once the database was
    // reached): the process ends, as it would have at start.
    QObject::connect(
        &gateway_, &Gateway::refused, &gateway_, [] { QCoreApplication::exit(kExitRefused); },
        Qt::QueuedConnection);
    QObject::connect(
        &gateway_, &Gateway::simNeedsPerson, &gateway_,
        [this](const QString& why) {
            journal_.line(QStringLiteral("error: the SIM cannot be used until a person sees to it (%1): the "
                                         "gateway ends with exit status %2")
                              .arg(why)
                              .arg(kExitSimNeedsPerson));
            QCoreApplication::exit(kExitSimNeedsPerson);
        },
        Qt::QueuedConnection);
}

QString HeadlessGateway::checkSettings(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("the settings file %1 does not exist").arg(path);
    if (!info.isFile())
        return QStringLiteral("the settings file %1 is not a file").arg(path);
    // The file is opened only to test that it can be read, so that the reason (errorString) can be
    // given before IniFile parses it.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("the settings file %1 cannot be read: %2").arg(path, f.errorString());
    f.close();
    const IniFile ini(path);
    const QString con = Settings(ini).con();
    if (con.isEmpty())
        return QStringLiteral("the settings file %1 names no database (con= in [connection])").arg(path);
    if (const QString why = connectionStringProblem(con); !why.isEmpty())
        return QStringLiteral("the settings file %1: %2").arg(path, why);
    return {};
}

void HeadlessGateway::guarded(void (Gateway::*step)()) {
    try {
        (gateway_.*step)();
    } catch (const DbError& e) {
        // A refused connection has its own line, at most once a minute; a
        // database away mends itself.
        if (!e.permanent() && gateway_.databaseRefused())
            return;
        // A permanent DbError is journaled as an error, a passing one as a warning.
        journal_.line(e.permanent() ? Journal::Priority::Error : Journal::Priority::Warning,
                      QStringLiteral("error: %1").arg(e.text()));
    } catch (const Error& e) {
        journal_.line(QStringLiteral("error: %1").arg(e.text()));
    } catch (const std::exception& e) {
        journal_.line(QStringLiteral("error: %1").arg(QString::fromUtf8(e.what())));
    }
}

bool HeadlessGateway::start() {
    journal_.line(Journal::Priority::Notice, QStringLiteral("starting with %1").arg(settingsPath_));
    // A non-empty refusal means another running gateway holds the name. runHeadless then calls
    // stop() and exits with kExitRefused.
    const Gateway::Startup started = gateway_.start(settingsPath_);
    if (!started.refusal.isEmpty())
        return false;
    sendcom_ = started.sendcom;
    // The zero-delay timer defers autoConnect until app.exec() runs the loop. ready is sent even
    // when autoConnect threw, because the catch comes before it.
    QTimer::singleShot(0, &gateway_, [this] {
        try {
            gateway_.autoConnect(sendcom_);
        } catch (const Error& e) {
            journal_.line(QStringLiteral("error: %1").arg(e.text()));
        }
        notify_.ready(statusLine());
    });
    return true;
}

void HeadlessGateway::stopSending() {
    stopping_ = true;
    pollTimer_.stop();
    notify_.stopping(QStringLiteral("stopping: ") + statusLine());
}

QString HeadlessGateway::statusLine() const {
    GatewayState s;
    s.modem = gateway_.modemState();
    s.info = gateway_.modemInfo();
    s.lineDown = gateway_.lineDown();
    s.database = gateway_.databaseProblem();
    s.refusal = gateway_.refusal();
    s.waiting = waiting_;
    return smsdp::statusLine(s);
}

void HeadlessGateway::tellStatus() {
    if (!notify_.active() || stopping_)
        return;
    // A count is due when the modem is connected, the database has no problem, and either none was
    // made yet or at least 5000 ms have passed. For example, a status 3 s after the last count
    // reuses waiting_, and one at 5 s counts again.
    const bool countNow = gateway_.modemState() == Gateway::ModemState::Connected &&
                          gateway_.databaseProblem().isEmpty() &&
                          (!sinceWaitingCount_.isValid() || sinceWaitingCount_.elapsed() >= kWaitingCountMs);
    if (countNow) {
        sinceWaitingCount_.start();
        try {
            QSqlQuery q = connection_.run(sql::kStatusWaiting);
            // An empty result leaves waiting_ unset.
            waiting_ = q.next() ? std::optional<qint64>(q.value(0).toLongLong()) : std::nullopt;
        } catch (const DbError&) {
            // The next tick finds it too, and says so.
            waiting_.reset();
        }
    } else if (gateway_.modemState() != Gateway::ModemState::Connected ||
               !gateway_.databaseProblem().isEmpty()) {
        // With the modem or database down, the count is dropped rather than shown stale. Between
        // counts, the old number stays.
        waiting_.reset();  // not known now
    }
    notify_.status(statusLine());
}

void HeadlessGateway::stop() {
    // The timer is stopped first so that no tick runs while finishUp does, and the journal is
    // flushed last so every line is out before the process ends.
    pollTimer_.stop();
    gateway_.finishUp();
    journal_.line(Journal::Priority::Notice, QStringLiteral("stopped"));
    journal_.flush();
}

int runHeadless(int& argc, char** argv, const QString& settingsPath) {
    Journal& journal = processJournal();
    HeadlessApplication app(argc, argv, journal);
    routeQtMessages(journal);
    // The path is made absolute once, so the check, the messages and the gateway all use the same
    // full path.
    const QString path = QFileInfo(settingsPath).absoluteFilePath();
    if (const QString why = HeadlessGateway::checkSettings(path); !why.isEmpty()) {
        std::fprintf(stderr, "smsdp: %s\n", why.toUtf8().constData());
        return 1;
    }
    if (!catchStopSignals()) {
        std::fprintf(stderr, "smsdp: cannot catch SIGTERM and SIGINT\n");
        return 1;
    }
    HeadlessGateway gateway(path, journal);
    // The notifier fires when the signal handler's byte arrives on the read end.
    QSocketNotifier stopSignal(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignal, &QSocketNotifier::activated, &app, [&journal, &gateway] {
        journal.line(Journal::Priority::Notice,
                     QStringLiteral(
                         "stop signal: no further part or message is sent; ending after the event in hand"));
        gateway.stopSending();
        // quit() ends app.exec(), after which stop() runs.
        QCoreApplication::quit();
    });
    if (!gateway.start()) {
        // stop() runs even on refusal, so finishUp runs and the journal still gets its "stopped"
        // line.
        gateway.stop();
        return kExitRefused;
    }
    const int status = app.exec();
    gateway.stop();
    return status;
}

}  // namespace smsdp
