// smsdp-api's resident memory (VmRSS, and the peak VmHWM): just started; after
// a warm-up of 2,000 requests on keep-alive connections; after ten bodies of
// 10 MB, each refused (413) before it is read; with N idle
// connections open (half of them with a request begun and not finished);
// after they are gone; with N others. Then the same with TLS, where every idle connection
// has made its handshake. The real program on an SQLite queue.
//
//   api_rss_bench [connections]   (default 1000)
#include "tests/api/ApiProcess.h"
#include "tests/api/RawClient.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>

#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace smsdp::test;
using namespace std::chrono_literals;

namespace {

// Prints the current VmRSS, its change from `base` and the peak VmHWM. For example, with base
// 12000 and rss 15500 the middle column reads (+3500).
void row(const char* phase, const ApiProcess& api, long base) {
    const long rss = api.rssKb();
    std::printf("  %-44s VmRSS %7ld KiB (%+7ld)   VmHWM %7ld KiB\n", phase, rss, rss - base, api.peakRssKb());
}

// Makes 20 connections of 100 requests each, 2,000 in all. Requests with i % 3 == 0 go to
// /v1/messages/1 and the rest to /healthz. A failed connect ends the whole warm-up, while a failed
// read only moves on to the next connection.
void warmUp(const ApiProcess& api) {
    for (int c = 0; c < 20; ++c) {
        RawClient client;
        if (!client.connect(api.port()))
            return;
        for (int i = 0; i < 100; ++i) {
            client.send(getRequest(i % 3 ? "/healthz" : "/v1/messages/1"));
            if (!client.read())
                break;
        }
    }
}

// Waits until the process has taken the connections in (its RSS stops growing).
void settle(const ApiProcess& api) {
    // Takes a sample every 100 ms and returns as soon as two samples in a row are equal. It gives
    // up after 40 samples, about 4 s. Because `last` starts at -1, the first sample can never
    // count as a match.
    long last = -1;
    for (int i = 0; i < 40; ++i) {
        QThread::msleep(100);
        const long now = api.rssKb();
        if (now == last)
            return;
        last = now;
    }
}

int plain(const QString& dir, const QString& con, int n) {
    // The long header and idle timeouts keep the half-sent and silent connections open while they
    // are measured. The high maxConnections keeps n connections from being refused.
    ApiProcess api(writeApiSettings(dir, con, "headerTimeout=300\nidleTimeout=300\nmaxConnections=100000\n"));
    if (!api.start()) {
        std::fprintf(stderr, "smsdp-api did not start:\n%s\n", api.log().toUtf8().constData());
        return 1;
    }
    std::printf("plain HTTP, %d idle connections\n", n);
    // Lets start-up finish growing first, so that `base` is the process at rest.
    settle(api);
    const long base = api.rssKb();
    row("at rest", api, base);
    warmUp(api);
    row("after 2,000 requests", api, base);
    // The header announces 10485760 bytes, which is exactly 10 * 1024 * 1024, the size of this
    // buffer. Each body is sent with a 20 s limit before its answer is read.
    const QByteArray tenMegabytes(10 * 1024 * 1024, 'x');
    for (int i = 0; i < 10; ++i) {
        RawClient c;
        c.connect(api.port());
        c.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n");
        c.send(tenMegabytes, 20s);
        c.read();
    }
    row("after ten 10 MB bodies refused", api, base);
    // Connection costs are measured from here, so the warm-up and the refused bodies are not
    // counted in them.
    const long warm = api.rssKb();
    // Twice: the second crowd reuses what the first one left, nothing is lost.
    for (const char* round : {"first", "second"}) {
        // Every odd-numbered client sends a request line and a Host header without the closing
        // blank line, so its request is begun but never finished. Even-numbered clients send
        // nothing.
        std::vector<RawClient> idle(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            if (!idle[size_t(i)].connect(api.port())) {
                std::fprintf(stderr, "connection %d failed\n", i);
                return 1;
            }
            if (i % 2)
                idle[size_t(i)].send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
        }
        settle(api);
        row(QByteArray(round).append(" crowd of idle connections open").constData(), api, base);
        // Both rounds divide by n against the same `warm`. For example, 1000 connections that
        // raise RSS from 20000 to 30000 KiB cost 10.00 KiB each.
        std::printf("  %-44s %7.2f KiB each\n", "cost of one idle connection",
                    double(api.rssKb() - warm) / n);
        // Uses a fresh connection to check that the server still answers while the crowd is held
        // open.
        const auto r = exchange(api.port(), getRequest("/healthz"));
        std::printf("  %-44s %s\n", "a request meanwhile",
                    r && r->status == 200 ? "answered 200" : "NOT ANSWERED");
        // Destroying the clients closes their connections, and settle then waits for the server's
        // RSS to stop changing.
        idle.clear();
        settle(api);
    }
    row("after they closed", api, base);
    return api.stop() == 0 ? 0 : 1;
}

int tls(const QString& dir, const QString& con, int n) {
    const QString cert = dir + "/cert.pem", key = dir + "/key.pem";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                              "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return 1;
    ApiProcess api(writeApiSettings(dir, con,
                                    "headerTimeout=300\nidleTimeout=300\nmaxConnections=100000\ncert=" +
                                        cert.toUtf8() + "\nkey=" + key.toUtf8() + "\n"));
    if (!api.start())
        return 1;
    std::printf("TLS, %d idle connections after their handshake\n", n);
    settle(api);
    const long base = api.rssKb();
    row("at rest", api, base);
    // Trusts the generated certificate as a CA, so that every handshake can verify.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(QSslCertificate::fromPath(cert));
    {
        // The sockets live only inside this block, so they are all closed before "after they
        // closed" is measured.
        std::vector<std::unique_ptr<QSslSocket>> idle;
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<QSslSocket>();
            s->setSslConfiguration(conf);
            s->connectToHostEncrypted("127.0.0.1", api.port());
            // Each handshake must finish within 10 s before the next connection starts.
            if (!s->waitForEncrypted(10000)) {
                std::fprintf(stderr, "TLS connection %d failed: %s\n", i,
                             s->errorString().toUtf8().constData());
                return 1;
            }
            idle.push_back(std::move(s));
        }
        settle(api);
        row("idle TLS connections open", api, base);
        // Measured against `base` rather than a warm figure, because this phase has no warm-up.
        std::printf("  %-44s %7.2f KiB each\n", "cost of one idle TLS connection",
                    double(api.rssKb() - base) / n);
    }
    settle(api);
    row("after they closed", api, base);
    return api.stop() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    // Raises the soft limit on open files to the hard limit, since every client socket uses a
    // descriptor. Under POSIX, a child started later inherits this limit.
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
    TempDir dir;
    // Both phases share this one SQLite queue.
    const QString con = createSqliteQueue(dir.file("queue.db"));
    const int a = plain(dir.path(), con, n);
    const int b = tls(dir.path(), con, n);
    // Both phases always run, and the exit status is 1 if either of them failed.
    return a || b;
}
