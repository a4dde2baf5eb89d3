/*
 * Serves HTTP/1.1, plain or over TLS, on a Boost.Beast/Asio loop that runs on its own thread,
 * while the handler runs on the Qt thread that made the server. Impl holds the shared state: the
 * acceptor, the optional TLS context, the counts of open connections and of requests in hand, and
 * the set of live sessions. Each accepted socket becomes a Session that reads and bounds one
 * request and converts it to an HttpRequest. The session queues that request to the Qt thread
 * through qtSide and writes the answer back on the loop, then waits for the next request or
 * closes. listen comes before start, and stop ends everything in a fixed order.
 */
#include "api/HttpServer.h"

#include "api/Log.h"
#include "api/RequestReading.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QThread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

namespace smsdp::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

// Each request gets a new parser, so the limits are set again each time the parser is emplaced.
void limitParser(RequestParser& parser, const ServerLimits& limits) {
    parser.header_limit(std::uint32_t(limits.maxHeaderBytes));
    parser.body_limit(std::uint64_t(limits.maxBodyBytes));
}

// HTTP/1.1 needs exactly one Host. HTTP/1.0 may omit it but may not repeat it, so 1.0 with no Host
// passes and 1.1 with none is refused.
const char* headerProblem(const http::request_header<>& header) {
    const auto hosts = header.count(http::field::host);
    if ((header.version() >= 11 && hosts != 1) || hosts > 1)
        return "exactly one Host header is required";
    return nullptr;
}

// Returns nullopt for failures that deserve no answer, such as socket errors or a client that
// ended the stream; the caller then just closes. buffer_overflow arises when the headers outgrow
// the session's bounded buffer, so it counts as headers too large.
std::optional<Refusal> refusalFor(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return Refusal{431, "headers_too_large",
                       "the request line and headers are longer than the server takes"};
    if (ec == http::error::body_limit)
        return Refusal{413, "body_too_large", "the request body is longer than the server takes"};
    if (ec == beast::error::timeout)
        return Refusal{408, "timeout", "the request did not arrive in time"};
    // Bytes that are no request; the client's own end of the stream is not one.
    if (ec.category() == error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
        return Refusal{400, "bad_request", "the request is not HTTP/1.1"};
    return std::nullopt;
}

// HEAD is rewritten to GET here, and the session keeps head_ to strip the body later.
HttpRequest handlerRequest(http::request<http::string_body>& req) {
    HttpRequest r;
    // HEAD is answered as GET is, and its body dropped (RFC 9110 9.3.2).
    r.method = req.method() == http::verb::head
                   ? QByteArray("GET")
                   : QByteArray(req.method_string().data(), qsizetype(req.method_string().size()));
    r.target = QByteArray(req.target().data(), qsizetype(req.target().size()));
    for (const auto& f : req)
        r.headers.append({QByteArray(f.name_string().data(), qsizetype(f.name_string().size())),
                          QByteArray(f.value().data(), qsizetype(f.value().size()))});
    r.body = QByteArray(req.body().data(), qsizetype(req.body().size()));
    // Swapping with an empty string frees the body's storage, which clear() need not do, so the
    // request's bytes are not held twice while the handler works.
    std::string().swap(req.body());
    return r;
}

// Gives compact JSON such as {"error":"timeout","message":"..."}.
QByteArray errorBody(const char* code, const char* message) {
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromLatin1(code)},
                                     {QStringLiteral("message"), QString::fromLatin1(message)}})
        .toJson(QJsonDocument::Compact);
}

ServerLimits ServerLimits::from(const ApiSettings& s) {
    ServerLimits l;
    l.maxConnections = s.maxConnections;
    l.maxBodyBytes = s.maxBodyBytes;
    l.maxHeaderBytes = s.maxHeaderBytes;
    l.headerTimeout = std::chrono::seconds(s.headerTimeoutS);
    l.idleTimeout = std::chrono::seconds(s.idleTimeoutS);
    return l;
}

namespace {

// The Date field (RFC 9110 6.6.1), IMF-fixdate.
std::string httpDate() {
    // The time is taken in UTC through gmtime_r, so the literal "GMT" suffix is correct.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

QHostAddress hostAddress(const tcp::endpoint& e) {
    const asio::ip::address a = e.address();
    // The IPv4 address is built from its numeric value rather than from text.
    if (a.is_v4())
        return QHostAddress(a.to_v4().to_uint());
    const auto bytes = a.to_v6().to_bytes();
    QHostAddress h(bytes.data());
    // An IPv4 client of a dual-stack socket: shown as the IPv4 address it is.
    bool mapped = false;
    const quint32 v4 = h.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : h;
}

// The server's side of TLS 1.2 and later with `cert` and `key`; what failed, or empty.
QString loadTls(ssl::context& c, const QString& cert, const QString& key) {
    // Turns off SSLv2, SSLv3, TLS 1.0 and TLS 1.1, and uses a fresh DH key for each handshake.
    c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // Idle TLS connections hold no read and write buffers.
    SSL_CTX_set_mode(c.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    error_code ec;
    c.use_certificate_chain_file(cert.toStdString(), ec);
    if (ec)
        return QStringLiteral("cert=%1: %2").arg(cert, QString::fromStdString(ec.message()));
    c.use_private_key_file(key.toStdString(), ssl::context::pem, ec);
    if (ec)
        return QStringLiteral("key=%1: %2").arg(key, QString::fromStdString(ec.message()));
    // The two files can each load on their own yet not belong together; this catches that.
    if (SSL_CTX_check_private_key(c.native_handle()) != 1)
        return QStringLiteral("key=%1 is not the key of cert=%2").arg(key, cert);
    return {};
}

}  // namespace

// Loads the files into a context that is thrown away, so --check-config fails on the same files
// that listen would refuse. Two empty paths mean plain HTTP and no problem.
QString tlsFilesProblem(const QString& cert, const QString& key) {
    if (cert.isEmpty() != key.isEmpty())
        return QStringLiteral("cert and key must be given together");
    if (cert.isEmpty())
        return {};
    ssl::context c(ssl::context::tls_server);
    return loadTls(c, cert, key);
}

// ---- The server's state, shared by the sessions

class SessionBase;

// Async handlers hold shared_from_this(), so Impl outlives any operation still queued on its loop.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    explicit Impl(ServerLimits l, Handler h) : limits(l), handler(std::move(h)) {}

    const ServerLimits limits;
    const Handler handler;

    // Lives on the thread that made the server: requests are answered there.
    std::unique_ptr<QObject> qtSide = std::make_unique<QObject>();

    // open rises on accept and falls in each session's destructor, so it counts Session objects
    // still alive, not just open sockets.
    std::atomic<int> open{0};    // connections
    std::atomic<int> inHand{0};  // requests handed to the handler whose answer is not yet written
    std::atomic<bool> closing{false};
    std::atomic<bool> stopped{false};

    // Sessions register themselves in their constructor and leave in their destructor. The mutex
    // lets stop and closeAll walk the set while sessions end on the loop thread.
    std::mutex sessionsMutex;
    std::set<SessionBase*> sessions;

    // The concurrency hint of 1 matches the single thread that runs this context.
    asio::io_context io{1};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    bool acceptPaused = false;   // the server's thread only
    bool acceptFailing = false;  // the server's thread only: the last accept failed
    std::thread thread;
    // The guard keeps io.run() from returning while no operation is pending; stop resets it before
    // stopping the loop.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    void doAccept();
    void onAccept(const error_code& ec, tcp::socket socket);
    void sessionEnded();
    void closeAll();
};

// The common base lets Impl keep and close sessions of both stream types.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
public:
    explicit SessionBase(HttpServer::Impl& server) : server_(server) {
        std::lock_guard lock(server_.sessionsMutex);
        server_.sessions.insert(this);
    }
    virtual ~SessionBase() {
        {
            std::lock_guard lock(server_.sessionsMutex);
            server_.sessions.erase(this);
        }
        // Runs after leaving the set, so a paused accept may resume once this connection is gone.
        server_.sessionEnded();
    }
    // Closes the socket at once: its pending operations end aborted.
    virtual void closeNow() = 0;
    // Ends a connection that waits for its next request; one in a request
    // closes after its answer.
    virtual void closeIfIdle() = 0;

protected:
    HttpServer::Impl& server_;
};

namespace {

template <class Stream>
class Session final : public SessionBase {
public:
    // The peer is read once, while the socket is surely open; on failure it stays a default
    // endpoint.
    Session(HttpServer::Impl& server, tcp::socket&& socket)
        : SessionBase(server), stream_(makeStream(server, std::move(socket))) {
        error_code ec;
        peer_ = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    }

    void start() {
        if constexpr (kTls) {
            // The handshake runs under the header timeout, and readHeader leaves that timer
            // running for the first request.
            tcp().expires_after(server_.limits.headerTimeout);
            stream_.async_handshake(ssl::stream_base::server, [self = self()](const error_code& ec) {
                if (ec)
                    return self->closeNow();
                self->awaitRequest();
            });
        } else {
            awaitRequest();
        }
    }

    void closeNow() override {
        error_code ec;
        beast::get_lowest_layer(stream_).socket().close(ec);
    }

    void closeIfIdle() override {
        if (idle_)
            closeNow();
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    static Stream makeStream(HttpServer::Impl& server, tcp::socket&& socket) {
        if constexpr (kTls)
            return Stream(std::move(socket), *server.tls);
        else
            return Stream(std::move(socket));
    }

    // Every async operation captures this shared pointer, so the session lives until its last
    // handler has run.
    std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

    // Waits for the first byte of the next request: the idle bound holds
    // until it comes (a new connection's is the header bound), the header
    // bound from then on. No buffer is held meanwhile.
    void awaitRequest() {
        if (server_.closing)
            return closeNow();
        // A parser serves only one message, so each request gets a new one.
        parser_.emplace();
        limitParser(*parser_, server_.limits);
        // Bytes of a pipelined next request already sit in the buffer; the header is read at once,
        // without an idle wait.
        if (buffer_.size() > 0)
            return readHeader();
        idle_ = true;
        // A new connection gets the header timeout here. For example, with headerTimeout 10 s it
        // must finish its first header within 10 s of the accept, and only later requests get the
        // longer idle wait before their first byte.
        tcp().expires_after(first_ ? server_.limits.headerTimeout : server_.limits.idleTimeout);
        // One small read detects the first byte without committing header-sized space while the
        // connection idles.
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = self()](const error_code& ec, std::size_t n) {
                                    self->idle_ = false;
                                    // Timed out, closed or reset with no request begun: nothing to answer.
                                    if (ec)
                                        return self->closeNow();
                                    self->buffer_.commit(n);
                                    self->readHeader();
                                });
    }

    void readHeader() {
        // A new connection's first request has the bound from its start (the
        // accept, or the end of the TLS handshake); a later one from its
        // first byte.
        if (!first_)
            tcp().expires_after(server_.limits.headerTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = self()](const error_code& ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(const error_code& ec) {
        if (ec)
            return readFailed(ec);
        const auto& req = parser_->get();
        if (const char* problem = headerProblem(req))
            return refuse(Refusal{400, "bad_request", problem});
        if (parser_->is_done())
            return dispatch();
        // Only an unfinished HTTP/1.1 body gets the interim 100 response. cont is captured so the
        // response outlives the write.
        if (beast::iequals(req[http::field::expect], "100-continue") && req.version() >= 11) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            tcp().expires_after(server_.limits.headerTimeout);
            return http::async_write(stream_, *cont,
                                     [self = self(), cont](const error_code& ec, std::size_t) {
                                         if (ec)
                                             return self->closeNow();
                                         self->readBody();
                                     });
        }
        readBody();
    }

    void readBody() {
        // The whole body must arrive within the header timeout, counted from here.
        tcp().expires_after(server_.limits.headerTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = self()](const error_code& ec, std::size_t) {
            if (ec)
                return self->readFailed(ec);
            self->dispatch();
        });
    }

    void readFailed(const error_code& ec) {
        if (const std::optional<Refusal> r = refusalFor(ec))
            return refuse(*r);
        // The client went away (or reset) in the middle: nobody to answer.
        closeNow();
    }

    void dispatch() {
        auto& req = parser_->get();
        HttpRequest r = handlerRequest(req);
        r.peer = hostAddress(peer_);
        r.tls = kTls;
        // These are kept before the parser goes, because respond needs them after the request is
        // gone.
        version_ = req.version();
        keepAlive_ = req.keep_alive();
        head_ = req.method() == http::verb::head;
        parser_.reset();        // the request's copy is all that is kept
        tcp().expires_never();  // the handler's own bounds hold now

        // Counted before the handoff so that stop can wait for this answer. answered() balances
        // the count whether the write succeeds, fails or never happens.
        ++server_.inHand;
        inHand_ = true;
        HttpServer::Impl* server = &server_;
        // QueuedConnection runs the lambda on qtSide's thread, the thread that made the server.
        QMetaObject::invokeMethod(
            server_.qtSide.get(),
            [self = self(), server, request = std::move(r)]() mutable {
                HttpResponse answer;
                try {
                    answer = server->handler(request);
                } catch (...) {
                    logError(QStringLiteral("error: a request's handler failed; answered 500"));
                    answer = HttpResponse::json(500, errorBody("internal", "the server failed"));
                }
                // The answer is posted back so that all stream operations stay on the loop thread.
                asio::post(self->tcp().get_executor(), [self, answer = std::move(answer)]() mutable {
                    self->respond(std::move(answer));
                });
            },
            Qt::QueuedConnection);
    }

    void respond(HttpResponse answer) {
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(version_);
        res->result(unsigned(answer.status));
        res->set(http::field::date, httpDate());
        // insert rather than set keeps repeated header names such as several Set-Cookie lines.
        for (const auto& [name, value] : answer.headers)
            res->insert(beast::string_view(name.constData(), size_t(name.size())),
                        beast::string_view(value.constData(), size_t(value.size())));
        res->body().assign(answer.body.constData(), size_t(answer.body.size()));
        // prepare_payload sets Content-Length from the full body before a HEAD body is cleared.
        res->prepare_payload();
        if (head_)
            res->body().clear();  // the length stands as a GET's (RFC 9110 9.3.2)
        // A server that is closing answers with Connection: close, and the write then ends the
        // connection.
        res->keep_alive(keepAlive_ && !server_.closing);
        write(res, !res->keep_alive(), false);
    }

    // Refuses what was read so far and closes.
    void refuse(const Refusal& refusal) {
        // A refusal is always answered as HTTP/1.1 with keep-alive off and lingering on, because
        // unread request bytes may still be on their way.
        auto res = std::make_shared<http::response<http::string_body>>(http::status(refusal.status), 11);
        res->set(http::field::date, httpDate());
        res->set(http::field::content_type, "application/json");
        const QByteArray body = errorBody(refusal.code, refusal.message);
        res->body().assign(body.constData(), size_t(body.size()));
        res->prepare_payload();
        res->keep_alive(false);
        parser_.reset();
        write(res, true, true);
    }

    void write(const std::shared_ptr<http::response<http::string_body>>& res, bool close, bool linger) {
        // The idle timeout also bounds how long the client may take to read the answer.
        tcp().expires_after(server_.limits.idleTimeout);
        http::async_write(stream_, *res,
                          [self = self(), res, close, linger](const error_code& ec, std::size_t) {
                              self->answered();
                              if (ec)
                                  return self->closeNow();
                              if (!close) {
                                  // From the second request on, readHeader starts the header timer
                                  // at the request's first byte.
                                  self->first_ = false;
                                  return self->awaitRequest();
                              }
                              self->finish(linger);
                          });
    }

    // The request in hand (if any) has its answer written, or never will.
    void answered() {
        // answered() is called from the write handler and again in the destructor; inHand_ keeps
        // the count from dropping twice.
        if (inHand_)
            --server_.inHand;
        inHand_ = false;
    }

    // Ends the connection after its last answer. After a refusal the client
    // may still be sending: what it sends is read and dropped for a while,
    // so that closing with unread bytes does not reset the connection before
    // the client has read the answer.
    void finish(bool linger) {
        // TLS ends with close_notify under the linger timeout. Lingering does not apply there, so
        // the argument is unused.
        if constexpr (kTls) {
            (void)linger;
            tcp().expires_after(server_.limits.lingerTimeout);
            stream_.async_shutdown([self = self()](const error_code&) { self->closeNow(); });
        } else {
            error_code ec;
            // Only the sending half is shut, so the client sees the end of the answer while its
            // own bytes are still read.
            tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
            if (!linger || ec)
                return closeNow();
            drop_ = std::make_unique<char[]>(kDropBytes);
            tcp().expires_after(server_.limits.lingerTimeout);
            drain();
        }
    }

    void drain() {
        // Reads until the client closes, an error occurs or the linger timer fires; any of these
        // closes the socket.
        tcp().async_read_some(asio::buffer(drop_.get(), kDropBytes),
                              [self = self()](const error_code& ec, std::size_t) {
                                  if (ec)
                                      return self->closeNow();
                                  self->drain();
                              });
    }

    static constexpr std::size_t kFirstRead = 4096;
    static constexpr std::size_t kDropBytes = 16384;

    Stream stream_;
    tcp::endpoint peer_;
    // Holds what was read and not yet parsed: at most the headers' bound and
    // one read more.
    beast::flat_buffer buffer_{std::size_t(server_.limits.maxHeaderBytes) + 2 * kFirstRead};
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<char[]> drop_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool head_ = false;
    bool first_ = true;
    bool idle_ = false;
    bool inHand_ = false;  // counted in the server's inHand

public:
    ~Session() override { answered(); }
};

}  // namespace

void HttpServer::Impl::doAccept() {
    if (closing)
        return;
    // At the limit, no accept is pending. For example, with maxConnections 100 and 100 open, the
    // 101st client waits in the kernel's backlog until sessionEnded resumes accepting.
    if (open.load() >= limits.maxConnections) {
        acceptPaused = true;  // resumed when a connection ends
        return;
    }
    acceptor.async_accept(io, [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
        self->onAccept(ec, std::move(socket));
    });
}

void HttpServer::Impl::onAccept(const error_code& ec, tcp::socket socket) {
    // operation_aborted comes from closing the acceptor in stop.
    if (ec == asio::error::operation_aborted || closing)
        return;
    if (ec) {
        // Out of descriptors or memory, or the client gone before it was
        // taken: try again shortly rather than spin.
        if (ec != asio::error::connection_aborted && !acceptFailing)
            logWarning(QStringLiteral("warning: accepting a connection failed: %1 (said once until one is "
                                      "accepted again)")
                           .arg(QString::fromStdString(ec.message())));
        // A connection_aborted neither logs nor keeps the flag, so the next other failure is
        // logged again.
        acceptFailing = ec != asio::error::connection_aborted;
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([self = shared_from_this()](const error_code& e) {
            if (!e)
                self->doAccept();
        });
        return;
    }
    acceptFailing = false;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Counted before the session exists, as its destructor decrements even when start fails at
    // once.
    ++open;
    if (tls)
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket))->start();
    else
        std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->start();
    doAccept();
}

void HttpServer::Impl::sessionEnded() {
    --open;
    // After stop, the loop no longer runs, so nothing is posted to it.
    if (stopped)
        return;
    // acceptPaused belongs to the loop thread, and the destructor may run elsewhere, so the resume
    // is posted there.
    asio::post(io, [self = shared_from_this()] {
        if (self->acceptPaused && !self->closing) {
            self->acceptPaused = false;
            self->doAccept();
        }
    });
}

// closeNow only closes sockets; each session is destroyed later, when its aborted handlers have
// run.
void HttpServer::Impl::closeAll() {
    std::lock_guard lock(sessionsMutex);
    for (SessionBase* s : sessions)
        s->closeNow();
}

// ---- HttpServer

HttpServer::HttpServer(ServerLimits limits, Handler handler)
    : impl_(std::make_shared<Impl>(limits, std::move(handler))) {}

HttpServer::~HttpServer() {
    // A grace of 0 skips waiting for requests in hand.
    stop(std::chrono::milliseconds(0));
}

bool HttpServer::listen(const QString& address, const QString& cert, const QString& key, QString* error) {
    const auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    const std::optional<ListenAddress> at = parseListenAddress(address);
    if (!at)
        return fail(QStringLiteral("listen=%1 is not HOST:PORT or [IPv6]:PORT").arg(address));
    if (cert.isEmpty() != key.isEmpty())
        return fail(QStringLiteral("cert and key must be given together"));

    if (!cert.isEmpty()) {
        // The TLS context is loaded before binding, so bad files fail listen without taking the
        // port.
        impl_->tls.emplace(ssl::context::tls_server);
        if (const QString why = loadTls(*impl_->tls, cert, key); !why.isEmpty())
            return fail(why);
    }

    error_code ec;
    tcp::resolver resolver(impl_->io);
    const auto results = resolver.resolve(at->host.toStdString(), std::to_string(at->port),
                                          tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || results.empty())
        return fail(QStringLiteral("listen=%1: %2").arg(address, QString::fromStdString(ec.message())));
    const tcp::endpoint endpoint = results.begin()->endpoint();
    tcp::acceptor& a = impl_->acceptor;
    if (a.open(endpoint.protocol(), ec); !ec)
        if (a.set_option(asio::socket_base::reuse_address(true), ec); !ec)
            if (a.bind(endpoint, ec); !ec)
                a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        // Closing on failure leaves port() and localAddress() reporting no address.
        a.close(ignored);
        return fail(QStringLiteral("listen=%1: %2").arg(address, QString::fromStdString(ec.message())));
    }
    return true;
}

QString HttpServer::localAddress() const {
    error_code ec;
    const tcp::endpoint e = impl_->acceptor.local_endpoint(ec);
    if (ec)
        return {};
    const QString host = QString::fromStdString(e.address().to_string());
    // An IPv6 host is bracketed, as listen= takes it, so the result can be fed back as a listen
    // address.
    return (e.address().is_v6() ? u'[' + host + u']' : host) + u':' + QString::number(e.port());
}

quint16 HttpServer::port() const {
    error_code ec;
    const tcp::endpoint e = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : e.port();
}

void HttpServer::start() {
    Impl& d = *impl_;
    // The guard and the first accept are queued before the thread starts, so the loop has work
    // from its first run.
    d.work.emplace(d.io.get_executor());
    asio::post(d.io, [self = impl_] { self->doAccept(); });
    d.thread = std::thread([self = impl_] {
        // A handler that throws (out of memory) costs its connection, not
        // the server: the loop goes on.
        for (;;) {
            try {
                self->io.run();
                return;
            } catch (const std::exception& e) {
                logError(
                    QStringLiteral("error: the server's loop: %1").arg(QString::fromLocal8Bit(e.what())));
            } catch (...) {
                logError(QStringLiteral("error: the server's loop failed"));
            }
        }
    });
}

void HttpServer::stop(std::chrono::milliseconds grace) {
    Impl& d = *impl_;
    // A second stop, including the destructor's after an explicit one, does nothing.
    if (d.stopped)
        return;
    d.closing = true;
    if (d.thread.joinable()) {
        // The acceptor, the retry timer and the sessions are touched only on the loop thread, so
        // their closing is posted there. Connections in a request are left to finish.
        asio::post(d.io, [self = impl_] {
            error_code ec;
            self->acceptor.close(ec);
            self->acceptRetry.cancel();
            std::lock_guard lock(self->sessionsMutex);
            for (SessionBase* s : self->sessions)
                s->closeIfIdle();
        });
        // The requests in hand need this thread's loop for their answers,
        // and the server's thread to write them.
        QElapsedTimer waited;
        waited.start();
        // Qt events are processed so queued handler calls can run; inHand falls as the loop writes
        // their answers. For example, with a grace of 5000 ms the wait ends at 5 s even if answers
        // remain.
        while (d.inHand.load() > 0 && waited.elapsed() < grace.count()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
        // Without the guard reset and stop, run() would never return and join would block.
        d.work.reset();
        d.io.stop();
        d.thread.join();
    }
    d.stopped = true;
    // Answers not yet run are dropped with their sessions while the sockets'
    // context still stands; then the sessions' aborted operations run out.
    d.qtSide.reset();
    d.closeAll();
    error_code ec;
    d.acceptor.close(ec);
    // A stopped context must be restarted before poll can run the aborted handlers that destroy
    // the remaining sessions.
    d.io.restart();
    d.io.poll();
}

int HttpServer::openConnections() const {
    // Counts sessions still alive, including those closing.
    return impl_->open.load();
}

}  // namespace smsdp::api
