// smsdp-api's HTTP/1.1 server (Boost.Beast), with the bounds every client is
// held to:
//  - a request line and headers longer than maxHeaderBytes: 431, closed;
//  - a body longer than maxBodyBytes: 413 as soon as its length is known
//    (Content-Length, or the chunk that passes it), closed: the body is
//    never held;
//  - a new connection's request line and headers must arrive within
//    headerTimeout of its accept (with TLS: the handshake within it, then
//    the headers within it again), a kept-alive connection's next ones
//    within headerTimeout of their first byte, and a body within
//    headerTimeout of its headers' end: else 408 (or, with nothing of a
//    request sent, no answer), closed;
//  - a kept-alive connection with no next request: closed after idleTimeout;
//    an answer the client does not read within idleTimeout: closed;
//  - at most maxConnections open: further clients wait in the kernel's listen
//    queue until one closes;
//  - bytes that are no HTTP/1.x request (a bad method, target, version,
//    header or chunk; an HTTP/1.1 request without one Host): 400, closed.
// A connection answers its requests one at a time, in order (pipelined ones
// wait in its buffer); HTTP/1.1 keeps it alive unless "Connection: close",
// HTTP/1.0 only with "Connection: keep-alive". "Expect: 100-continue" gets
// its interim answer once the headers passed their checks. HEAD is handed on
// as GET and answered without the body.
//
// The sockets live on one thread of the server's own. A request read whole
// is handed to the thread that made the server (its Qt event loop: the
// handler uses core/'s database connection there), and the answer goes back
// to the socket's thread to be written.
#pragma once

#include "api/Http.h"
#include "core/Settings.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace smsdp::api {

struct ServerLimits {
    int maxConnections = 2048;
    int maxBodyBytes = 65536;
    int maxHeaderBytes = 16384;
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds idleTimeout{60000};
    // After a refused request (413, 431, 400): how long the rest of what the
    // client sends is read and dropped, so that it sees the answer rather
    // than a reset.
    std::chrono::milliseconds lingerTimeout{2000};

    static ServerLimits from(const ApiSettings& settings);
};

// What is wrong with a certificate chain and key (PEM files) for TLS: the
// file that cannot be read, OpenSSL's reason, a key that is not the
// certificate's. Empty when they can serve.
QString tlsFilesProblem(const QString& cert, const QString& key);

class HttpServer {
public:
    // Runs on the thread that constructs the server, once per request.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    HttpServer(ServerLimits limits, Handler handler);
    ~HttpServer();  // stop() when it was not
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds `address` ("127.0.0.1:8080", "[::1]:0"); with `cert` and `key`
    // (PEM files) every connection is TLS. False, with `error` saying what
    // failed (the address, the file, OpenSSL's reason), when it cannot.
    bool listen(const QString& address, const QString& cert, const QString& key, QString* error);
    // The bound address and port ("127.0.0.1:41235"), after listen().
    QString localAddress() const;
    quint16 port() const;

    // Starts accepting on the server's thread.
    void start();
    // Accepts no more; the requests in hand are answered for up to `grace`
    // (their handlers need this thread's event loop, which stop() runs
    // meanwhile); then every connection is closed and the thread ends.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    int openConnections() const;

    struct Impl;  // the sockets' side, in the .cpp alone

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace smsdp::api
