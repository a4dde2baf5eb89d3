// The real smsdp-api against clients that break the rules: oversized bodies
// and headers, garbage, clients too slow to finish a request, a crowd of
// idle connections, more connections than it takes. Each is answered or
// closed within its bound, the process's memory stays bounded, and a normal
// request on a new connection is still answered afterwards.
#include "tests/api/ApiProcess.h"
#include "tests/api/RawClient.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <vector>

namespace smsdp::test {
namespace {

using namespace std::chrono_literals;

class HostileClient : public ::testing::Test {
protected:
    void SetUp() override { con_ = createSqliteQueue(dir_.file(QStringLiteral("queue.db"))); }

    // smsdp-api on the test's queue with these [api] lines.
    std::unique_ptr<ApiProcess> start(const QByteArray& apiLines) {
        auto api = std::make_unique<ApiProcess>(writeApiSettings(dir_.path(), con_, apiLines));
        if (!api->start())
            ADD_FAILURE() << "smsdp-api did not start: " << api->log().toStdString();
        return api;
    }

    // A normal request on a new connection is answered.
    static void expectServing(const ApiProcess& api) {
        const auto r = exchange(api.port(), getRequest("/healthz"));
        ASSERT_TRUE(r) << "no answer to a normal request";
        EXPECT_EQ(r->status, 200);
    }

    TempDir dir_;
    QString con_;
};

// A request that must be refused with `status` and the connection closed.
struct Refusal {
    const char* name;
    QByteArray head;  // request line and headers, sent first
    QByteArray body;  // then this (the client keeps sending while it can)
    int status;
};

TEST_F(HostileClient, OversizedRequestsAreRefusedBeforeTheyAreHeld) {
    auto api = start("maxBody=65536\nmaxHeader=16384\n");
    ASSERT_TRUE(api->running());
    expectServing(*api);
    const long peakBefore = api->peakRssKb();

    const QByteArray tenMegabytes(10 * 1024 * 1024, 'x');
    QByteArray manyChunks;
    for (int i = 0; i < 320; ++i)  // 10 MB in chunks of 32 KiB: the limit falls in the third
        manyChunks += "8000\r\n" + QByteArray(0x8000, 'y') + "\r\n";
    manyChunks += "0\r\n\r\n";
    const QByteArray manyHeaders = [] {
        QByteArray h;
        for (int i = 0; i < 1000; ++i)  // 100 KB
            h += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(86, 'z') + "\r\n";
        return h;
    }();
    const Refusal cases[] = {
        {"a 10 MB body by Content-Length",
         "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
         "10485760\r\n"
         "\r\n",
         tenMegabytes, 413},
        {"a 10 MB body in one chunk",
         "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "A00000\r\n" + tenMegabytes + "\r\n0\r\n\r\n", 413},
        {"a 10 MB body in small chunks",
         "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", manyChunks, 413},
        {"a body one byte over the limit",
         "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", QByteArray(65537, 'x'),
         413},
        {"100 KB of headers", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + manyHeaders + "\r\n", {}, 431},
        {"a request line of 100 KB",
         "GET /" + QByteArray(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         {},
         431},
        {"one header line of 20 KB",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " + QByteArray(20 * 1024, 'b') + "\r\n\r\n",
         {},
         431},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(api->port()));
        ASSERT_TRUE(client.send(c.head)) << "the server closed before the headers were sent";
        client.send(c.body, 20s);  // may fail once the server stops reading: the answer came first
        const auto r = client.read();
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("Connection").toLower(), "close");
        EXPECT_TRUE(client.closedWithin(10s));
    }
    // A body at the limit is read and handed on: whatever the route says, it is no 413.
    {
        RawClient client;
        ASSERT_TRUE(client.connect(api->port()));
        ASSERT_TRUE(
            client.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 65536\r\n\r\n" +
                        QByteArray(65536, ' ')));
        const auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_NE(r->status, 413);
    }
    expectServing(*api);
    // Four bodies of 10 MB went by: holding any one of them whole would show.
    const long grewKb = api->peakRssKb() - peakBefore;
    EXPECT_LT(grewKb, 4 * 1024) << "the peak resident memory grew by " << grewKb << " KiB";
    EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
}

// Bytes that are no HTTP/1.1 request: 400, closed.
TEST_F(HostileClient, MalformedRequestsAreAnswered400AndClosed) {
    auto api = start({});
    ASSERT_TRUE(api->running());
    QByteArray random(4096, 0);
    QRandomGenerator gen(19);
    for (char& c : random)
        c = char(gen.bounded(256));
    struct Garbage {
        const char* name;
        QByteArray bytes;
    };
    const Garbage cases[] = {
        {"random bytes", random + "\r\n\r\n"},
        {"no request line", "\r\n\r\nHost: x\r\n\r\n"},
        {"a word and no version", "HELLO\r\n\r\n"},
        {"an unknown version", "GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n"},
        {"HTTP/2's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
        {"a TLS hello on the plain port",
         QByteArray::fromHex("160301002e0100002a0303") + QByteArray(40, 0) + "\r\n\r\n"},
        {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n"},
        {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
        {"a header line without a colon", "GET /healthz HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n"},
        {"a NUL in a header value", QByteArray("GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 42)},
        {"a space before the colon", "GET /healthz HTTP/1.1\r\nHost : x\r\n\r\n"},
        {"a Content-Length that is no number",
         "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: ab\r\n\r\n"},
        {"a negative Content-Length", "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
        {"two Content-Lengths that differ",
         "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"Content-Length beside chunked",
         "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n"},
        {"a chunk size that is no number",
         "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
        {"a bare LF inside a header line", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n"},
    };
    for (const Garbage& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(api->port()));
        client.send(c.bytes);
        const auto r = client.read();
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 400);
        EXPECT_TRUE(client.closedWithin(10s));
    }
    ASSERT_TRUE(api->running());
    expectServing(*api);
    EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
}

// headerTimeout=1, idleTimeout=2: each slow client is closed within its
// bound (with room for a loaded machine), all of them at once.
TEST_F(HostileClient, SlowClientsAreClosedWithinTheirBounds) {
    auto api = start("headerTimeout=1\nidleTimeout=2\n");
    ASSERT_TRUE(api->running());

    RawClient silent;  // connects and sends nothing
    ASSERT_TRUE(silent.connect(api->port()));
    RawClient idleAfterOne;  // one request, then nothing
    ASSERT_TRUE(idleAfterOne.connect(api->port()));
    ASSERT_TRUE(idleAfterOne.send(getRequest("/healthz")));
    const auto first = idleAfterOne.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);

    // Headers and a body sent one byte at a time, 200 ms apart: each would
    // take longer than the bound to arrive whole.
    const QByteArray slowHeaders = getRequest("/healthz", "X-Slow: " + QByteArray(40, 's') + "\r\n");
    const QByteArray slowBody = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n";
    RawClient dribbleHeaders, dribbleBody;
    ASSERT_TRUE(dribbleHeaders.connect(api->port()));
    ASSERT_TRUE(dribbleBody.connect(api->port()));
    ASSERT_TRUE(dribbleBody.send(slowBody));
    bool headersCut = false, bodyCut = false;
    QElapsedTimer clock;
    clock.start();
    for (qsizetype i = 0; i < slowHeaders.size() && clock.elapsed() < 15000; ++i) {
        headersCut = headersCut || !dribbleHeaders.send(slowHeaders.mid(i, 1), 1s);
        bodyCut = bodyCut || !dribbleBody.send("b", 1s);
        if (headersCut && bodyCut)
            break;
        QThread::msleep(200);
    }
    // The server ended both before they were whole (a send then fails, or
    // the end of the stream is seen).
    EXPECT_TRUE(headersCut || dribbleHeaders.closedWithin(5s));
    EXPECT_TRUE(bodyCut || dribbleBody.closedWithin(5s));
    EXPECT_LT(clock.elapsed(), slowHeaders.size() * 200) << "the headers arrived whole";
    for (RawClient* c : {&dribbleHeaders, &dribbleBody}) {
        // If anything was answered, it is a 408 and never the request's own answer.
        if (const auto r = c->read(1s))
            EXPECT_EQ(r->status, 408);
    }
    EXPECT_TRUE(silent.closedWithin(8s));
    EXPECT_TRUE(idleAfterOne.closedWithin(8s));
    expectServing(*api);
    EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
}

// The test process itself holds a thousand sockets and more.
void raiseDescriptorLimit() {
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
}

TEST_F(HostileClient, AThousandIdleConnectionsLeaveRoomAndMemory) {
    raiseDescriptorLimit();
    auto api = start("headerTimeout=120\nidleTimeout=120\n");
    ASSERT_TRUE(api->running());
    expectServing(*api);
    const long before = api->rssKb();
    std::vector<RawClient> idle(1000);
    for (size_t i = 0; i < idle.size(); ++i)
        ASSERT_TRUE(idle[i].connect(api->port())) << "connection " << i;
    // Half of them began a request and stopped.
    for (size_t i = 0; i < idle.size(); i += 2)
        ASSERT_TRUE(idle[i].send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    QThread::msleep(500);  // accepted and read by now
    expectServing(*api);
    const long grewKb = api->rssKb() - before;
    EXPECT_LT(grewKb, 16 * 1024) << "1,000 idle connections cost " << grewKb << " KiB";
    // They are all still open: not one was dropped to make room.
    int closed = 0;
    for (RawClient& c : idle)
        closed += c.closedWithin(0ms);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
}

// maxConnections=20: the 21st client waits in the listen queue until one of
// the twenty closes, and is then answered.
TEST_F(HostileClient, ConnectionsBeyondTheBoundWaitForOneToClose) {
    auto api = start("maxConnections=20\nheaderTimeout=120\n");
    ASSERT_TRUE(api->running());
    std::vector<RawClient> held(20);
    for (RawClient& c : held)
        ASSERT_TRUE(c.connect(api->port()));
    QThread::msleep(300);  // all twenty accepted
    RawClient waiting;
    ASSERT_TRUE(waiting.connect(api->port()));  // the kernel takes it into the queue
    ASSERT_TRUE(waiting.send(getRequest("/healthz")));
    EXPECT_FALSE(waiting.read(1s)) << "answered beyond maxConnections";
    held.front().close();
    const auto r = waiting.read(10s);
    ASSERT_TRUE(r) << "not answered once a connection closed";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
}

TEST_F(HostileClient, KeepAliveServesManyRequestsOnOneConnection) {
    auto api = start({});
    ASSERT_TRUE(api->running());
    RawClient c;
    ASSERT_TRUE(c.connect(api->port()));
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(c.send(getRequest("/healthz"))) << "request " << i;
        const auto r = c.read();
        ASSERT_TRUE(r) << "request " << i;
        ASSERT_EQ(r->status, 200);
    }
    // Pipelined: fifty in one write, answered in order.
    QByteArray fifty;
    for (int i = 0; i < 50; ++i)
        fifty += getRequest(i % 2 ? "/healthz" : "/no-such-path");
    ASSERT_TRUE(c.send(fifty));
    for (int i = 0; i < 50; ++i) {
        const auto r = c.read();
        ASSERT_TRUE(r) << "pipelined request " << i;
        EXPECT_EQ(r->status, i % 2 ? 200 : 404);
    }
    EXPECT_FALSE(c.closedWithin(200ms));

    // HEAD: GET's status and length, no body; the next answer follows at once.
    ASSERT_TRUE(c.send("HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n" + getRequest("/healthz")));
    const auto head = c.read(10s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    const auto get = c.read();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(head->header("Content-Length"), get->header("Content-Length"));
    EXPECT_TRUE(get->body.startsWith("{"));

    // Whether the connection stays open after an answer.
    struct Persistence {
        const char* name;
        QByteArray request;
        bool kept;
    };
    const Persistence cases[] = {
        {"HTTP/1.1", getRequest("/healthz"), true},
        {"HTTP/1.1 with Connection: close", getRequest("/healthz", "Connection: close\r\n"), false},
        {"HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.0 with keep-alive", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const Persistence& p : cases) {
        SCOPED_TRACE(p.name);
        RawClient one;
        ASSERT_TRUE(one.connect(api->port()));
        ASSERT_TRUE(one.send(p.request));
        const auto r = one.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        if (p.kept) {
            EXPECT_FALSE(one.closedWithin(300ms));
            ASSERT_TRUE(one.send(p.request));
            EXPECT_TRUE(one.read());
        } else {
            EXPECT_TRUE(one.closedWithin(5s));
        }
    }
    EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
}

// "Expect: 100-continue" is answered 100 once the headers pass, and 413 at
// once (no 100) when the body announced is too long.
TEST_F(HostileClient, ExpectContinueIsAnsweredByTheHeaders) {
    auto api = start("maxBody=1024\n");
    ASSERT_TRUE(api->running());
    RawClient c;
    ASSERT_TRUE(c.connect(api->port()));
    ASSERT_TRUE(
        c.send("POST /healthz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    const auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send("{}"));
    const auto final = c.read();
    ASSERT_TRUE(final);
    EXPECT_NE(final->status, 100);
    EXPECT_NE(final->status, 413);

    RawClient big;
    ASSERT_TRUE(big.connect(api->port()));
    ASSERT_TRUE(big.send(
        "POST /healthz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2048\r\n\r\n"));
    const auto refused = big.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(big.closedWithin(5s));
    EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
}

// A self-signed certificate for 127.0.0.1, made by openssl(1).
bool makeCertificate(const QString& cert, const QString& key) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1"});
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

TEST_F(HostileClient, TlsServesWithItsCertificateAndBoundsItsHandshake) {
    const QString cert = dir_.file(QStringLiteral("cert.pem")), key = dir_.file(QStringLiteral("key.pem"));
    ASSERT_TRUE(makeCertificate(cert, key));
    auto api = start("headerTimeout=1\ncert=" + cert.toUtf8() + "\nkey=" + key.toUtf8() + "\n");
    ASSERT_TRUE(api->running());
    EXPECT_TRUE(api->log().contains(QStringLiteral("listening on https://"))) << api->log().toStdString();

    const auto tlsGet = [&](int requests) {
        QSslSocket s;
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setCaCertificates(QSslCertificate::fromPath(cert));
        conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
        s.setSslConfiguration(conf);
        s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), api->port());
        if (!s.waitForEncrypted(10000)) {
            ADD_FAILURE() << "no TLS session: " << s.errorString().toStdString();
            return 0;
        }
        int ok = 0;
        QByteArray in;  // what came and is not yet read as an answer
        for (int i = 0; i < requests; ++i) {
            s.write(getRequest("/healthz"));
            QElapsedTimer t;
            t.start();
            qsizetype end = -1;
            while ((end = in.indexOf("\r\n\r\n")) < 0 && t.elapsed() < 10000)
                if (s.waitForReadyRead(1000))
                    in += s.readAll();
            if (end < 0)
                break;
            const qsizetype at = in.indexOf("\r\nContent-Length: ");
            const qsizetype length =
                at < 0 || at > end ? 0 : in.mid(at + 18, in.indexOf("\r\n", at + 2) - at - 18).toLongLong();
            while (in.size() < end + 4 + length && t.elapsed() < 10000)
                if (s.waitForReadyRead(1000))
                    in += s.readAll();
            ok += in.startsWith("HTTP/1.1 200");
            in.remove(0, end + 4 + length);
        }
        return ok;
    };
    EXPECT_EQ(tlsGet(3), 3);

    // Plain HTTP on the TLS port, and a client that never finishes its
    // handshake: closed, no answer of the route.
    RawClient plain;
    ASSERT_TRUE(plain.connect(api->port()));
    plain.send(getRequest("/healthz"));
    EXPECT_FALSE(plain.read(2s));
    EXPECT_TRUE(plain.closedWithin(8s));
    RawClient stalled;
    ASSERT_TRUE(stalled.connect(api->port()));
    ASSERT_TRUE(stalled.send(QByteArray::fromHex("16030100")));  // a hello's first bytes, and no more
    EXPECT_TRUE(stalled.closedWithin(8s));

    EXPECT_EQ(tlsGet(1), 1);
    EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
}

}  // namespace
}  // namespace smsdp::test
