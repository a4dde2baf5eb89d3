// A client on a plain TCP socket that does exactly what a test says: sends
// any bytes (a request cut anywhere, garbage, one byte at a time), reads
// answers with a deadline, and tells when the server closed. Its own reading
// of an answer is the least a test needs: the status line, the header fields
// and a body of Content-Length bytes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <chrono>
#include <optional>

namespace smsdp::test {

struct RawResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const;  // the first of that name, case-insensitive
};

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&&) = delete;
    RawClient(const RawClient&) = delete;

    // Connects to 127.0.0.1:`port` within `bound`.
    bool connect(quint16 port, std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Sends all of `bytes` within `bound`; false when the server closed or
    // reset the connection first (what it sent before stays readable).
    bool send(const QByteArray& bytes, std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Reads one answer within `bound`; nothing when the connection ended or
    // the time ran out first. `toHead`: the answer to a HEAD, with no body
    // whatever its Content-Length.
    std::optional<RawResponse> read(std::chrono::milliseconds bound = std::chrono::seconds(10),
                                    bool toHead = false);
    // Whether the server ends the connection (end of stream or reset) within
    // `bound`; what it sends meanwhile is kept for read().
    bool closedWithin(std::chrono::milliseconds bound);
    void close();
    int fd() const { return fd_; }

private:
    // Reads what is there within `bound`: false at the end of the stream, an
    // error, or the time out.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    QByteArray in_;
    bool ended_ = false;
};

// One request and its answer on a new connection.
std::optional<RawResponse> exchange(quint16 port, const QByteArray& request,
                                    std::chrono::milliseconds bound = std::chrono::seconds(10));

// "GET `path` HTTP/1.1" with Host and the given extra header lines.
QByteArray getRequest(const QByteArray& path, const QByteArray& extraHeaders = {});

}  // namespace smsdp::test
