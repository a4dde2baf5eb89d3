#include "api/RateLimiter.h"

#include <algorithm>

namespace smsdp::api {

using namespace std::chrono;

RateLimiter::RateLimiter(int perMinute, Clock clock)
    : perMinute_(std::max(0, perMinute)), clock_(std::move(clock)) {
    if (perMinute_ > 0)
        interval_ = duration_cast<nanoseconds>(minutes(1)) / perMinute_;
    lastSweep_ = clock_();
}

std::optional<int> RateLimiter::take(const QString& key) {
    if (perMinute_ == 0)
        return std::nullopt;
    const Time now = clock_();
    if (now - lastSweep_ >= minutes(1)) {
        lastSweep_ = now;
        fullAt_.removeIf([now](const auto& entry) { return entry.value() <= now; });
    }
    // The bucket lacks (fullAt - now) / interval requests of being full; it
    // may lack all but one before this one is taken.
    const auto found = fullAt_.constFind(key);
    const Time fullAt = found == fullAt_.cend() ? now : std::max(*found, now);
    const nanoseconds emptyAfter = interval_ * (perMinute_ - 1);
    if (fullAt - now > emptyAfter) {
        const nanoseconds wait = (fullAt - now) - emptyAfter;
        return static_cast<int>(std::max<seconds::rep>(1, ceil<seconds>(wait).count()));
    }
    fullAt_.insert(key, fullAt + interval_);
    return std::nullopt;
}

}  // namespace smsdp::api
