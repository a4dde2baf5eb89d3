// Ends statements that a server holding the connection never answers (a
// stopped process, a paused machine: the kernel still acknowledges, so
// neither keepalives nor the TCP user timeout notice, and the server cannot
// enforce its own statement timeout). One thread for the process, started at
// the first watch; at a deadline it shuts the connection's socket down, so
// that the driver's wait ends with an error. Thread-safe.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace smsdp {

class StatementWatchdog {
public:
    static StatementWatchdog& instance();

    // Watches socket `fd` for `limit` from now; the watch's key.
    quint64 arm(int fd, std::chrono::milliseconds limit);
    // Ends the watch `id`: whether its deadline passed and the socket was shut down.
    bool disarm(quint64 id);

private:
    struct Watch {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        bool fired;
    };

    StatementWatchdog();
    ~StatementWatchdog();
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<quint64, Watch> watches_;
    quint64 serial_ = 0;
    bool stop_ = false;
    std::thread thread_;  // last: runs once the rest is made
};

}  // namespace smsdp
