// Any bytes as what a client sends on one connection: read by Beast's parser
// with the server's limits and checks (api/RequestReading.h), the bytes
// arriving in pieces of a size the input picks, as a socket gives them. Each
// request read whole goes to the router with every route registered, on an
// SQLite queue with the tables of schema/ and one token of every right
// (the seeds present it), Kannel's form on. What ends the reading is a
// refusal with its status, or the end of the bytes. Checked: a result or an
// error, never a crash; every answer's status is one of HTTP's and every
// JSON answer is JSON.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/Auth.h"
#include "api/Log.h"
#include "api/Metrics.h"
#include "api/RequestReading.h"
#include "api/Router.h"
#include "api/Routes.h"
#include "api/WebhookRoutes.h"
#include "core/ApiTokenStore.h"
#include "core/Database.h"
#include "core/IniFile.h"
#include "core/Settings.h"

namespace {

namespace http = boost::beast::http;
using namespace smsdp;
using namespace smsdp::api;

void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}
#define CHECK(x) checkAt((x), __LINE__)

// The token the seeds carry: its name "fuzz", every right.
constexpr const char* kSeedToken = "smsdp_fuzz";

struct World {
    QTemporaryDir dir{QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                          ? QStringLiteral("/dev/shm/fuzz_http_request-XXXXXX")
                          : QDir::tempPath() + QStringLiteral("/fuzz_http_request-XXXXXX")};
    std::unique_ptr<IniFile> ini;
    std::unique_ptr<Settings> settings;
    Database db{QStringLiteral("fuzz")};
    Metrics metrics;
    std::unique_ptr<Auth> auth;
    std::unique_ptr<Router> router;
    ServerLimits limits;
    QString secret;

    World() {
        CHECK(dir.isValid());
        const QString queue = dir.filePath(QStringLiteral("queue.db"));
        QFile(queue).open(QIODevice::WriteOnly);
        const QByteArray settingsText =
            "[connection]\ncon=sqlite:" + queue.toUtf8() + "\n[api]\nkannel=1\nrate=0\n";
        QFile f(dir.filePath(QStringLiteral("sys.ini")));
        CHECK(f.open(QIODevice::WriteOnly) && f.write(settingsText) == settingsText.size());
        f.close();
        ini = std::make_unique<IniFile>(dir.filePath(QStringLiteral("sys.ini")));
        settings = std::make_unique<Settings>(*ini);
        db.setConnectionString(settings->con());
        QFile schema(QStringLiteral(SMSDP_SCHEMA_DIR "/sqlite.sql"));
        CHECK(schema.open(QIODevice::ReadOnly));
        db.runScript(QString::fromUtf8(schema.readAll()));
        secret =
            ApiTokenStore(db).add(QStringLiteral("fuzz"),
                                  {QStringLiteral("send"), QStringLiteral("read"), QStringLiteral("admin")});
        auth = std::make_unique<Auth>(db, 0);
        router = std::make_unique<Router>(auth.get(), &metrics);
        registerRoutes(*router, db, *settings, *auth, metrics);
        registerWebhookRoutes(*router, db);
        limits.maxBodyBytes = 4096;  // small, so that the fuzzer reaches them
        limits.maxHeaderBytes = 2048;
    }

    // The seeds' token stands for the real one, which is made anew.
    QByteArray withToken(QByteArray bytes) const { return bytes.replace(kSeedToken, secret.toUtf8()); }

    void forgetRows() {
        for (const char* table :
             {"OutBox", "ApiRequests", "Webhooks", "WebhookDeliveries", "Events", "InBox"})
            try {
                db.run(QStringLiteral("delete from %1").arg(QString::fromLatin1(table)));
            } catch (...) {
            }
    }
};

World& world() {
    static World w;
    return w;
}

void answer(World& w, HttpRequest request) {
    const HttpResponse r = w.router->handle(request);
    CHECK(r.status >= 100 && r.status <= 599);
    bool json = false;
    for (const auto& [name, value] : r.headers)
        json = json || (name.compare("Content-Type", Qt::CaseInsensitive) == 0 &&
                        value.startsWith("application/json"));
    if (json && !r.body.isEmpty()) {
        QJsonParseError e;
        QJsonDocument::fromJson(r.body, &e);
        CHECK(e.error == QJsonParseError::NoError);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    setLogQuiet(true);
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    World& w = world();
    const size_t piece = 1 + data[0] % 64;
    const QByteArray bytes =
        w.withToken(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));

    std::string pending;  // read from the socket and not yet parsed, as the connection's buffer
    qsizetype at = 0;
    for (int requests = 0; requests < 8; ++requests) {
        RequestParser parser;
        limitParser(parser, w.limits);
        parser.eager(true);
        bool headerChecked = false;
        for (;;) {
            boost::system::error_code ec;
            const size_t used = pending.empty() ? 0 : parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec && ec != http::error::need_more) {
                const std::optional<Refusal> r = refusalFor(ec);
                CHECK(r.has_value());  // every parse error is refused with a status
                CHECK(r->status == 400 || r->status == 413 || r->status == 431);
                w.forgetRows();
                return 0;  // the server closes after a refusal
            }
            if (parser.is_header_done() && !headerChecked) {
                headerChecked = true;
                if (headerProblem(parser.get())) {
                    w.forgetRows();
                    return 0;
                }
            }
            if (parser.is_done())
                break;
            // The connection's buffer holds the headers and a read more.
            if (!parser.is_header_done() && pending.size() > size_t(w.limits.maxHeaderBytes) + 8192) {
                w.forgetRows();
                return 0;
            }
            if (at >= bytes.size()) {
                w.forgetRows();
                return 0;  // the client went away mid-request
            }
            if (ec != http::error::need_more && used > 0)
                continue;
            const qsizetype n = std::min<qsizetype>(qsizetype(piece), bytes.size() - at);
            pending.append(bytes.constData() + at, size_t(n));
            at += n;
        }
        HttpRequest request = handlerRequest(parser.get());
        answer(w, std::move(request));
        if (!parser.get().keep_alive())
            break;
    }
    w.forgetRows();
    return 0;
}
