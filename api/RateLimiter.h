// A request rate per key (a token's name): each key has a bucket that holds
// `perMinute` requests and refills evenly, one every 60/perMinute seconds,
// so a caller may spend a minute's requests at once and then goes at the
// rate. The clock is given, so the bucket is tested without waiting.
#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

namespace smsdp::api {

class RateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // perMinute 0 (or less): no limit.
    explicit RateLimiter(int perMinute, Clock clock = &std::chrono::steady_clock::now);

    // Takes one request from the bucket of `key`: none when it was there;
    // else the whole seconds (at least 1) until the next one is, for
    // Retry-After.
    std::optional<int> take(const QString& key);

    int perMinute() const { return perMinute_; }

private:
    using Time = std::chrono::steady_clock::time_point;

    int perMinute_;
    std::chrono::nanoseconds interval_{};  // the refill of one request
    Clock clock_;
    // Each bucket as the time it is full again: a request moves it one
    // interval on. A bucket that is full is forgotten (QHash: not found is
    // full), so the table holds only the keys that called within a minute.
    QHash<QString, Time> fullAt_;
    Time lastSweep_{};
};

}  // namespace smsdp::api
