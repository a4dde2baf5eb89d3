/*
 * Drives one loopback TCP connection by hand, using nonblocking sockets and poll, with each call
 * bounded by its own deadline. connect() resets the buffer and the end flag. send() pushes bytes
 * while draining any answer into in_. read() and closedWithin() pull more data through fill()
 * until the buffer holds what they need. Because every call shares in_, bytes the server sends
 * early, even during send(), are parsed by the next read(). ended_ records an end of stream or a
 * reset once, and after that fill() refuses to read.
 */
#include "tests/api/RawClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace smsdp::test {

using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds until the deadline, clamped at 0 once it has passed, because poll treats a negative
// timeout as waiting forever and a late call would otherwise block.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

}  // namespace

QByteArray RawResponse::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

RawClient::~RawClient() {
    close();
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), in_(std::move(other.in_)), ended_(other.ended_) {}

void RawClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool RawClient::connect(quint16 port, std::chrono::milliseconds bound) {
    // Reconnecting drops the old socket and any unread bytes, so nothing from an earlier
    // connection is parsed as an answer on this one.
    close();
    in_.clear();
    ended_ = false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return true;
    // On a nonblocking socket connect usually reports EINPROGRESS; the socket becoming writable
    // within the bound signals completion, and SO_ERROR then tells success from refusal.
    if (errno != EINPROGRESS)
        return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, int(bound.count())) != 1)
        return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

bool RawClient::send(const QByteArray& bytes, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        // A return of 0, or a would-block or interrupted error, falls through to poll and retries;
        // any other error ends the send.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // While the server's window is full, what it answers is taken in, so
        // that neither side waits on the other.
        pollfd p{fd_, POLLOUT | POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0)
            return false;
        if (p.revents & POLLIN) {
            char buf[16384];
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r > 0)
                in_.append(buf, r);
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                return ended_ = true, false;
        }
        if (p.revents & (POLLERR | POLLHUP))
            return false;
    }
    return true;
}

bool RawClient::fill(Clock::time_point deadline) {
    if (ended_ || fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0)
        return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
        in_.append(buf, n);
        return true;
    }
    // A spurious wakeup counts as progress: the caller loops back, and the next poll with the same
    // deadline times out if nothing comes.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    ended_ = true;  // end of stream or reset
    return false;
}

std::optional<RawResponse> RawClient::read(std::chrono::milliseconds bound, bool toHead) {
    const auto deadline = Clock::now() + bound;
    qsizetype end;
    while ((end = in_.indexOf("\r\n\r\n")) < 0)
        if (!fill(deadline))
            return std::nullopt;
    // Example: for "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", end is the offset of the
    // blank line. Splitting on \n leaves a trailing \r that trimmed() removes, the status is the
    // second space-separated word (200), and the body starts 4 bytes after end.
    const QList<QByteArray> lines = in_.left(end).split('\n');
    RawResponse r;
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    r.status = status.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // colon > 0 skips lines that have no field name; a value that itself contains colons keeps
        // them.
        if (colon > 0)
            r.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    // A missing or unparsable Content-Length reads as 0, which gives an empty body.
    const qsizetype length = toHead ? 0 : r.header("Content-Length").toLongLong();
    // An interim answer (100 Continue) has no body.
    const qsizetype bodyStart = end + 4;
    while (in_.size() < bodyStart + length)
        if (!fill(deadline))
            return std::nullopt;
    r.body = in_.mid(bodyStart, length);
    // Only this answer's bytes are removed; anything after it, such as a second pipelined answer,
    // stays for the next read().
    in_.remove(0, bodyStart + length);
    return r;
}

bool RawClient::closedWithin(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!ended_) {
        // fill() returning false without ended_ means the deadline passed or poll failed, so the
        // server did not close in time.
        if (!fill(deadline) && !ended_)
            return false;
    }
    return true;
}

std::optional<RawResponse> exchange(quint16 port, const QByteArray& request,
                                    std::chrono::milliseconds bound) {
    RawClient c;
    // The connect uses connect()'s default bound; `bound` covers the sending and, separately, the
    // reading.
    if (!c.connect(port) || !c.send(request, bound))
        return std::nullopt;
    return c.read(bound);
}

// extraHeaders must end each of its lines with \r\n; the final \r\n closes the header block, and
// no body is sent.
QByteArray getRequest(const QByteArray& path, const QByteArray& extraHeaders) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

}  // namespace smsdp::test
