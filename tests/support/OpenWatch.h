// Which files were opened while a test ran, by anyone (inotify's IN_OPEN):
// for showing that the gateway leaves a device alone. Only a file that exists
// can be watched; an open that fails (no such file) is never seen.
#pragma once

#include <QFile>
#include <QString>
#include <map>

#include <sys/inotify.h>
#include <unistd.h>

namespace smsdp::test {

class OpenWatch {
public:
    OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Watches `path` from now on; false when it cannot (absent, no inotify).
    bool watch(const QString& path) {
        if (fd_ < 0)
            return false;
        const int wd = ::inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_OPEN);
        if (wd < 0)
            return false;
        paths_[wd] = path;
        opens_[path] += 0;
        return true;
    }

    // How often `path` was opened since it was watched (successive opens not
    // read in between may count as one: inotify merges equal events).
    int opens(const QString& path) {
        take();
        const auto it = opens_.find(path);
        return it == opens_.end() ? 0 : it->second;
    }

    // Every watched path with its count of opens.
    const std::map<QString, int>& all() {
        take();
        return opens_;
    }

    void clear() {
        take();
        for (auto& [path, count] : opens_)
            count = 0;
    }

private:
    void take() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0)
                    if (const auto it = paths_.find(event->wd); it != paths_.end())
                        ++opens_[it->second];
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_;
    std::map<int, QString> paths_;
    std::map<QString, int> opens_;
};

}  // namespace smsdp::test
