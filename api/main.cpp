// smsdp-api: the HTTP interface of the gateways' queue. It serves /v1 on the
// database named by the settings file's [connection] con, the same one the
// gateways use, and delivers the events they record to the webhooks.
#include "api/ConfigCheck.h"
#include "api/HttpServer.h"
#include "api/Log.h"
// The routes, the tokens and the webhooks come with their own parts; until
// all of them are in the tree, the server answers /healthz alone.
#if __has_include("api/Routes.h") && __has_include("api/Auth.cpp") && __has_include("api/WebhookDelivery.h")
#define SMSDP_API_ROUTES 1
#include "api/Auth.h"
#include "api/Metrics.h"
#include "api/Router.h"
#include "api/Routes.h"
#include "api/WebhookDelivery.h"
#include "api/WebhookRoutes.h"
#endif
#include "core/Database.h"
#include "core/Error.h"
#include "core/IniFile.h"
#include "core/Settings.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {

using namespace smsdp;
using namespace smsdp::api;

// The exit statuses, as --help and the manual give them.
enum Exit : int {
    kOk = 0,           // stopped by SIGTERM or SIGINT; --check-config found no error
    kCheckFailed = 1,  // --check-config found an error
    kUsage = 2,        // wrong options
    kSettings = 3,     // settings file missing or unreadable, no con, an unusable [api] value
    kDatabase = 4,     // the database cannot be reached at start
    kListen = 5,       // cannot listen: the address is taken or not here, a bad certificate or key
};

// A statement of a request's handler holds the loop every request waits
// for: it is bounded shorter than the gateway's bound on its own.
constexpr std::chrono::milliseconds kStatementTimeout{5000};
// A stop lets the requests in hand have their answers for this long.
constexpr std::chrono::milliseconds kStopGrace{3000};

const char* const kHelp =
    "Usage: smsdp-api [--config PATH]\n"
    "       smsdp-api --check-config [--config PATH]\n"
    "\n"
    "Serves the HTTP interface of the smsdp queue (/v1, /metrics, /healthz,\n"
    "/readyz) on the database of the settings file's [connection] con, and\n"
    "delivers the gateways' events to the webhooks. Where it listens and the\n"
    "bounds it keeps on every client are in the [api] section (smsdp.ini(5)).\n"
    "\n"
    "  --config PATH   the settings file; default sys.ini beside this program,\n"
    "                  else " SMSDP_INSTALLED_SETTINGS
    "\n"
    "  --check-config  checks the settings, the database, the certificate and\n"
    "                  the address without serving anything, one line per\n"
    "                  finding\n"
    "  --help, --version\n"
    "\n"
    "SIGTERM and SIGINT stop it: no new connection is taken, the requests in\n"
    "hand are answered (for up to 3 s), then it ends.\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT (--check-config: no error found)\n"
    "  1  --check-config found an error\n"
    "  2  wrong options\n"
    "  3  the settings file is missing or unreadable, has no con, or a value of\n"
    "     [api] cannot be used (listen, or only one of cert and key)\n"
    "  4  the database cannot be reached at start\n"
    "  5  it cannot listen: the address is in use or not this machine's, or the\n"
    "     certificate or key cannot be read\n";

int fail(int code, const QString& message) {
    logError(QStringLiteral("error: %1").arg(message.simplified()));
    return code;
}

int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gStopPipe[1], &byte, 1);
}

bool catchStopSignals() {
    if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A client gone mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

// Tells the service manager (when one listens: NOTIFY_SOCKET) and keeps its
// watchdog fed from the event loop every request is answered on.
void notifyService(const char* state) {
    sd_notify(0, state);
}

void startWatchdog(QTimer& timer) {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return;
    timer.setInterval(std::chrono::milliseconds(std::max<uint64_t>(1, usec / 2000)));
    QObject::connect(&timer, &QTimer::timeout, [] { notifyService("WATCHDOG=1"); });
    timer.start();
}

// Every connection is a descriptor: the soft limit (often 1024) is raised
// toward the hard one, so that maxConnections can be reached.
void raiseDescriptorLimit(int maxConnections) {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0)
        return;
    const rlim_t wanted = rlim_t(maxConnections) + 256;  // the database, the webhooks, the journal
    if (l.rlim_cur >= wanted)
        return;
    l.rlim_cur = l.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, l.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
    if (l.rlim_cur < wanted)
        logWarning(QStringLiteral("warning: at most %1 descriptors are allowed: fewer than maxConnections=%2 "
                                  "connections can be open")
                       .arg(qulonglong(l.rlim_cur))
                       .arg(maxConnections));
}

// Opens the database; an exit status on failure (as smsdp-send tells a bad
// connection string from a database that is not there).
std::optional<int> openDatabase(Database& db, const QString& con, const QString& path) {
    db.setConnectionString(con);
    db.setStatementTimeout(kStatementTimeout);
    try {
        db.open();
    } catch (const DbError& e) {
        const bool triedDriver = QSqlDatabase::database(db.connectionName(), false).lastError().isValid();
        const bool sqliteFile =
            db.dialect() == Dialect::Sqlite && con.size() > QStringLiteral("sqlite:").size();
        if (triedDriver || sqliteFile)
            return fail(kDatabase, QStringLiteral("the database cannot be opened: %1").arg(e.text()));
        return fail(kSettings, QStringLiteral("unusable connection string in %1: %2").arg(path, e.text()));
    }
    return std::nullopt;
}

int serve(const SettingsLocation& where) {
    const QString path = where.path;
    const IniFile ini(path);
    const Settings settings(ini, [](const QString& line) { logWarning(QStringLiteral("warning: ") + line); });
    if (const QString why = settingsProblem(where, settings); !why.isEmpty())
        return fail(kSettings, why);
    const ApiSettings api = settings.api();

    raiseDescriptorLimit(api.maxConnections);
    if (!catchStopSignals())
        return fail(1, QStringLiteral("cannot catch SIGTERM and SIGINT"));

    Database db(QStringLiteral("api"));
    if (auto code = openDatabase(db, settings.con(), path))
        return *code;

#ifdef SMSDP_API_ROUTES
    Metrics metrics;
    Auth auth(db, api.ratePerMinute);
    Router router(&auth, &metrics);
    registerRoutes(router, db, settings, auth, metrics);
    registerWebhookRoutes(router, db);
    const HttpServer::Handler handler = [&router](const HttpRequest& r) { return router.handle(r); };
#else
    const HttpServer::Handler handler = [](const HttpRequest& r) {
        if (r.target == "/healthz")
            return HttpResponse::json(200, R"({"status":"ok"})");
        return HttpResponse::json(404, R"({"error":"not_found","message":"no such route"})");
    };
#endif

    HttpServer server(ServerLimits::from(api), handler);
    QString why;
    if (!server.listen(api.listen, api.cert, api.key, &why))
        return fail(kListen, QStringLiteral("cannot listen: %1").arg(why));

#ifdef SMSDP_API_ROUTES
    WebhookDelivery delivery(db);
    delivery.setOutcomeCounter([&metrics](bool ok) { metrics.countDelivery(ok); });
#endif

    QSocketNotifier stopSignal(gStopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignal, &QSocketNotifier::activated, [] {
        char drained[16];
        while (::read(gStopPipe[0], drained, sizeof drained) > 0) {
        }
        logNotice(
            QStringLiteral("notice: stop signal: no new connection is taken; the requests in hand are "
                           "answered"));
        notifyService("STOPPING=1");
        QCoreApplication::quit();
    });
    QTimer watchdog;
    startWatchdog(watchdog);

    server.start();
#ifdef SMSDP_API_ROUTES
    delivery.start();
#endif
    const QString scheme = api.cert.isEmpty() ? QStringLiteral("http") : QStringLiteral("https");
    logNotice(QStringLiteral("notice: listening on %1://%2").arg(scheme, server.localAddress()));
    notifyService("READY=1");
    const int status = QCoreApplication::exec();
    server.stop(kStopGrace);
#ifdef SMSDP_API_ROUTES
    delivery.stop();
#endif
    logNotice(QStringLiteral("notice: stopped"));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // It holds the database password and webhook secrets: no core dumps.
    ::prctl(PR_SET_DUMPABLE, 0);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("smsdp-api"));
    routeQtMessagesToLog();

    QCommandLineParser parser;
    const QCommandLineOption config(QStringLiteral("config"), {}, QStringLiteral("PATH"));
    const QCommandLineOption checkConfig(QStringLiteral("check-config"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOptions({config, checkConfig, help, version});
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(kUsage, parser.errorText() + QStringLiteral(" (see smsdp-api --help)"));
    if (!parser.positionalArguments().isEmpty())
        return fail(kUsage, QStringLiteral("no arguments are taken, only options (see smsdp-api --help)"));
    if (parser.isSet(help)) {
        std::fputs(kHelp, stdout);
        return kOk;
    }
    if (parser.isSet(version)) {
        std::printf("smsdp-api %s\n", SMSDP_VERSION);
        return kOk;
    }

    const SettingsLocation where =
        findSettingsFile(parser.value(config), QCoreApplication::applicationFilePath());
    if (parser.isSet(checkConfig))
        return runApiConfigCheck(where);
    if (!where.found())
        return fail(kSettings, where.missingText());
    return serve(where);
}
