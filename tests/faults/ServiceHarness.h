// The gateway as systemd runs it, with the test as the service manager: a
// notify socket of the test's own (NOTIFY_SOCKET, and WATCHDOG_USEC and
// WATCHDOG_PID as systemd sets them for a unit with WatchdogSec=), and, when
// asked, the journal's socket: the gateway then runs in a mount namespace of
// its own where /run/systemd/journal/socket is the test's socket, with
// standard error a file that JOURNAL_STREAM names, so that it takes itself
// to be under the journal and speaks the journal's native protocol to the
// test. Every datagram and every line of standard error is kept with the
// time it came.
#pragma once

#include "tests/faults/FaultHarness.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace smsdp::faults {

// A datagram socket bound to a path, read without blocking.
class DatagramSink {
public:
    explicit DatagramSink(const QString& path);  // throws std::runtime_error
    ~DatagramSink();
    DatagramSink(const DatagramSink&) = delete;
    DatagramSink& operator=(const DatagramSink&) = delete;
    // The datagrams that came since the last call.
    std::vector<QByteArray> take();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    QString path_;
};

// The fields of one entry of the journal's native protocol
// ("KEY=value\n", or "KEY\n", a 64-bit little-endian length, the value and
// "\n"); a field given twice keeps its last value.
std::map<QByteArray, QByteArray> journalFields(const QByteArray& datagram);

class ServiceRun {
public:
    struct Options {
        // WATCHDOG_USEC in ms; none: no watchdog asked for.
        std::optional<int> watchdogMs;
        // WATCHDOG_PID names another process (pid 1) instead of the gateway.
        bool watchdogForAnother = false;
        // The journal's socket as above (see journalAvailable()).
        bool journal = false;
    };
    struct Datagram {
        qint64 at = 0;  // nowMs() when it was read
        QByteArray bytes;
    };

    // Why the journal's socket cannot be played here (no private mount
    // namespace: not root and no user namespaces); empty when it can.
    static QString journalUnavailable();

    ServiceRun(const QString& settingsPath, const Options& options);
    ~ServiceRun();  // SIGKILL if still running
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    bool start();  // false when the program did not start within 10 s
    // SIGTERM, then up to `timeoutMs` for it to end; its exit code, or
    // nothing when it had to be killed.
    std::optional<int> stop(int timeoutMs = 20000);
    qint64 pid() const { return process_.processId(); }

    // Reads the sockets and standard error for `ms`.
    void pump(int ms = 20);
    // Waits up to `timeoutMs` for `done`, reading meanwhile.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);
    // The index of the first line from `from` on that matches, waiting up to `timeoutMs`; -1: none.
    int waitForLine(const QRegularExpression& re, int timeoutMs, int from = 0);
    int countLines(const QRegularExpression& re) const;

    const std::vector<GatewayProcess::Line>& lines() const { return lines_; }
    const std::vector<Datagram>& notifications() const { return notifications_; }
    const std::vector<Datagram>& journal() const { return journal_; }
    // The STATUS= values sent so far, in order.
    std::vector<QString> statuses() const;
    // Notifications holding the assignment `assignment` ("READY=1").
    int countNotifications(const QByteArray& assignment, qint64 from = 0, qint64 until = -1) const;
    QString transcript() const;

private:
    QTemporaryDir dir_;
    QString settingsPath_;
    Options options_;
    QProcess process_;
    std::unique_ptr<DatagramSink> notify_;
    std::unique_ptr<DatagramSink> journalSocket_;
    QFile stderrFile_;
    QByteArray partial_;
    std::vector<GatewayProcess::Line> lines_;
    std::vector<Datagram> notifications_;
    std::vector<Datagram> journal_;
};

}  // namespace smsdp::faults
