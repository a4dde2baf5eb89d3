/*
 * Runs one background thread that shuts down sockets whose statements outlive their deadline. arm
 * stores the socket and its deadline under a new serial key, and wakes the thread when that
 * deadline may come first. The thread sleeps until the nearest unfired deadline, then shuts down
 * every socket whose deadline has passed. disarm removes the watch and says whether it fired. All
 * of them share the map under one mutex; the destructor sets stop_, wakes the thread and joins it.
 */
#include "core/StatementWatchdog.h"

#include <algorithm>

#include <sys/socket.h>

namespace smsdp {

StatementWatchdog& StatementWatchdog::instance() {
    static StatementWatchdog w;
    return w;
}

// thread_ is declared last, so the mutex, condition variable and map are built before run() first
// locks them.
StatementWatchdog::StatementWatchdog() : thread_([this] { run(); }) {}

StatementWatchdog::~StatementWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

quint64 StatementWatchdog::arm(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::lock_guard lock(mutex_);
    // Notifies only when every existing watch ends later than the new one; otherwise the thread's
    // current wait already ends at or before this deadline.
    const bool earliest = std::none_of(watches_.begin(), watches_.end(),
                                       [&](const auto& w) { return w.second.deadline <= deadline; });
    watches_[++serial_] = Watch{fd, deadline, false};
    if (earliest)
        wake_.notify_one();
    return serial_;
}

bool StatementWatchdog::disarm(quint64 id) {
    std::lock_guard lock(mutex_);
    const auto it = watches_.find(id);
    if (it == watches_.end())
        return false;
    // Read before the erase: the caller learns whether its driver error came from this shutdown
    // rather than from the server.
    const bool fired = it->second.fired;
    watches_.erase(it);
    return fired;
}

void StatementWatchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        auto next = watches_.end();
        for (auto it = watches_.begin(); it != watches_.end(); ++it)
            if (!it->second.fired && (next == watches_.end() || it->second.deadline < next->second.deadline))
                next = it;
        // No unfired watch: sleeps until arm or the destructor notifies.
        if (next == watches_.end()) {
            wake_.wait(lock);
            continue;
        }
        const auto deadline = next->second.deadline;
        // A notify or a spurious wake goes back to the loop, which picks the nearest deadline
        // again; on timeout every passed deadline fires, not only the one waited for.
        if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (auto& [id, w] : watches_) {
                if (!w.fired && w.deadline <= std::chrono::steady_clock::now()) {
                    ::shutdown(w.fd, SHUT_RDWR);
                    // fired keeps the socket from being shut down twice and keeps the watch out of
                    // the next-deadline search until disarm removes it.
                    w.fired = true;
                }
            }
        }
    }
}

}  // namespace smsdp
