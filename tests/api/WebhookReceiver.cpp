/*
 * Runs a small HTTP server on the loopback, in background threads, that records every request and
 * answers as the test directs. An acceptor thread owns the listening socket and starts one thread
 * per connection. Each connection thread parses requests with Beast, checks their HMAC signature
 * and records them under the shared mutex. The public methods only change that shared state (mode,
 * status, queued statuses, listening, generation) and wake waiters, so held requests are released
 * or dropped when the test calls setMode(), down() or the destructor. requests(), accepted() and
 * waitFor() read copies taken under the same mutex.
 */
#include "tests/api/WebhookReceiver.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QThread>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace smsdp::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// HMAC-SHA256 keyed by `secret` over the timestamp, a dot and the body, returned as lowercase hex
// after "sha256="; an empty timestamp still yields the leading dot.
QByteArray opensslSignature(const QByteArray& secret, const QByteArray& timestamp, const QByteArray& body) {
    const QByteArray signed_ = timestamp + '.' + body;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    HMAC(EVP_sha256(), secret.constData(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signed_.constData()), static_cast<size_t>(signed_.size()),
         out, &outLen);
    return "sha256=" + QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(outLen)).toHex();
}

struct WebhookReceiver::Impl {
    mutable std::mutex mutex;
    std::condition_variable changed;
    QByteArray secret;
    Mode mode = Mode::Answer;
    int status = 200;
    // Statuses answered in order before falling back to `status`. With {500, 503} queued and
    // status 200, the first two signed requests get 500 and 503, and later ones get 200.
    std::deque<int> queued;
    bool listening = true;
    bool stopping = false;
    // The number of signed requests currently parked in the wait, as held() reports it.
    int heldNow = 0;
    quint64 generation = 0;  // bumped by down(): connections of an older one end
    // Every request in arrival order, including rejected ones; an entry's answer is filled in by
    // index after it is pushed.
    std::vector<Request> requests;
    std::set<int> open;  // the connections' sockets, for down() to cut

    int port = 0;
    int listener = -1;
    std::thread acceptor;
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    // A std::list keeps each element at a fixed address while others are appended or erased, which
    // matters because each connection thread holds a reference to its own element.
    std::list<Connection> connections;  // touched by the acceptor's thread and the destructor

    void openListener() {
        // With port 0 the kernel picks the port. getsockname then reads the port actually bound,
        // and it is stored back so that a reopen after down() binds the same port and url() stays
        // valid. SO_REUSEADDR lets that rebind succeed while old connections linger.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 128) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(listener);
            listener = -1;
            throw std::runtime_error("the webhook receiver cannot listen on the loopback");
        }
        port = ntohs(a.sin_port);
    }

    void acceptLoop() {
        for (;;) {
            bool wantListening;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    break;
                wantListening = listening;
            }
            if (!wantListening && listener >= 0) {
                ::close(listener);
                listener = -1;
            }
            if (wantListening && listener < 0) {
                try {
                    openListener();
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
            }
            // Finished connection threads are joined and dropped here so they do not pile up.
            for (auto it = connections.begin(); it != connections.end();)
                if (it->finished) {
                    it->thread.join();
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            if (listener < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd p{listener, POLLIN, 0};
            // The 20 ms poll bounds how long a change of listening or stopping can go unnoticed.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            quint64 born;
            {
                // Tagged with the current generation; once down() bumps it, the held requests of
                // this connection are released without an answer.
                std::lock_guard lock(mutex);
                open.insert(fd);
                born = generation;
            }
            Connection& c = connections.emplace_back();
            c.fd = fd;
            c.thread = std::thread([this, &c, born] {
                serve(c.fd, born);
                c.finished = true;
            });
        }
        // Shutting down the sockets wakes connection threads blocked in a read, so the joins below
        // can finish.
        if (listener >= 0)
            ::close(listener);
        {
            std::lock_guard lock(mutex);
            for (const int fd : open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (Connection& c : connections)
            c.thread.join();
        connections.clear();
    }

    // One connection, request after request (keep-alive), until either side closes.
    void serve(int fd, quint64 born) {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        // From here the asio socket owns fd and closes it; fd is closed by hand only when the
        // assignment fails.
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        beast::flat_buffer buffer;
        for (;;) {
            // A Beast parser serves one message, so each request gets a new one. buffer persists
            // so that bytes the client has already sent stay for the next request.
            http::request_parser<http::string_body> parser;
            parser.body_limit(16 * 1024 * 1024);
            http::read(socket, buffer, parser, ec);
            if (ec)
                break;
            const auto& req = parser.get();
            Request r;
            r.at = std::chrono::steady_clock::now();
            r.method = QByteArray::fromStdString(std::string(req.method_string()));
            r.target = QByteArray::fromStdString(std::string(req.target()));
            for (const auto& field : req)
                r.headers[QByteArray::fromStdString(std::string(field.name_string())).toLower()] =
                    QByteArray::fromStdString(std::string(field.value()));
            r.body = QByteArray::fromStdString(req.body());
            r.json = QJsonDocument::fromJson(r.body).object();
            // 0 when the header is missing or is not a number.
            r.eventId = r.header("x-smsdp-event-id").toLongLong();

            int answer = 0;
            size_t index;
            {
                std::unique_lock lock(mutex);
                // Checked under the lock because setSecret() can change the secret from the test's
                // thread.
                r.signatureOk = !r.header("x-smsdp-signature").isEmpty() &&
                                r.header("x-smsdp-signature") ==
                                    opensslSignature(secret, r.header("x-smsdp-timestamp"), r.body);
                // A careful receiver turns away what it cannot verify.
                if (!r.signatureOk) {
                    r.answered = 401;
                    requests.push_back(r);
                    changed.notify_all();
                    lock.unlock();
                    http::response<http::string_body> res{http::status::unauthorized, req.version()};
                    res.keep_alive(req.keep_alive());
                    res.prepare_payload();
                    http::write(socket, res, ec);
                    if (ec || !req.keep_alive())
                        break;
                    continue;
                }
                // Addressed by index, since other connections may grow the vector, and so move its
                // elements, while this one waits.
                index = requests.size();
                requests.push_back(r);
                ++heldNow;
                // Parked while the mode is Hold; setMode(), down() and the destructor notify
                // `changed` to release it.
                changed.wait(lock, [&] { return mode != Mode::Hold || stopping || generation != born; });
                --heldNow;
                // A status is chosen only in Answer mode, while still running and in the same
                // generation. Otherwise answered stays 0 and the connection closes without a
                // reply.
                if (mode == Mode::Answer && !stopping && generation == born) {
                    if (!queued.empty()) {
                        answer = queued.front();
                        queued.pop_front();
                    } else {
                        answer = status;
                    }
                }
                requests[index].answered = answer;
            }
            if (answer == 0)
                break;  // cut off without an answer
            http::response<http::string_body> res{static_cast<http::status>(answer), req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "ok\n";
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !req.keep_alive())
                break;
        }
        {
            std::lock_guard lock(mutex);
            // Removed before the socket is closed, so down() and the acceptor never shut down a
            // descriptor number that a new socket may reuse.
            open.erase(fd);
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
};

WebhookReceiver::WebhookReceiver(QByteArray secret, int port) : impl_(std::make_unique<Impl>()) {
    impl_->secret = std::move(secret);
    impl_->port = port;
    // Opened here rather than in the thread, so that a failure to listen throws from the
    // constructor and port() is known on return.
    impl_->openListener();
    impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

// Stopping wakes the held requests, which then go unanswered; joining the acceptor in turn joins
// every connection thread.
WebhookReceiver::~WebhookReceiver() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->acceptor.join();
}

int WebhookReceiver::port() const {
    return impl_->port;
}

QString WebhookReceiver::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(impl_->port).arg(path);
}

void WebhookReceiver::setSecret(QByteArray secret) {
    std::lock_guard lock(impl_->mutex);
    impl_->secret = std::move(secret);
}

void WebhookReceiver::setMode(Mode mode) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->mode = mode;
    }
    impl_->changed.notify_all();
}

void WebhookReceiver::setStatus(int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
}

void WebhookReceiver::queueStatuses(std::vector<int> statuses) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued.insert(impl_->queued.end(), statuses.begin(), statuses.end());
}

// Requests held by connections of the old generation are released without an answer. The 60 ms
// sleep spans several of the acceptor's 20 ms polls, so the listener is usually closed before the
// open sockets are cut, and a client that reconnects finds nothing listening.
void WebhookReceiver::down() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->listening = false;
        ++impl_->generation;
    }
    impl_->changed.notify_all();
    // The acceptor's thread closes the listener; the open connections are
    // cut here (shutdown(2) ends a read blocked on another thread).
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard lock(impl_->mutex);
    for (const int fd : impl_->open)
        ::shutdown(fd, SHUT_RDWR);
}

// Only the flag changes. The acceptor reopens the listener on the same port within about 20 ms,
// and connections accepted from then on belong to the new generation.
void WebhookReceiver::up() {
    std::lock_guard lock(impl_->mutex);
    impl_->listening = true;
}

std::vector<WebhookReceiver::Request> WebhookReceiver::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

int WebhookReceiver::count() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->requests.size());
}

int WebhookReceiver::held() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->heldNow;
}

// Counts the signed 2xx answers per event id, showing how often each event was accepted. Event 7
// answered 500 and then 200 gives {7: 1}, and a duplicate success would give 2.
std::map<qint64, int> WebhookReceiver::accepted() const {
    std::lock_guard lock(impl_->mutex);
    std::map<qint64, int> ids;
    for (const Request& r : impl_->requests)
        if (r.answered >= 200 && r.answered < 300 && r.signatureOk)
            ++ids[r.eventId];
    return ids;
}

// done sees a fresh copy on each round and is tested before the clock, so a condition already met
// succeeds even with timeoutMs 0. Qt events are processed between rounds so that event-driven work
// on the calling thread keeps running.
bool WebhookReceiver::waitFor(const std::function<bool(const std::vector<Request>&)>& done,
                              int timeoutMs) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done(requests()))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

}  // namespace smsdp::test
