// The real smsdp-api for a test: started on a settings file, found listening
// (its "listening on" line gives the port it bound), measured (its resident
// memory from /proc), stopped with SIGTERM. Its journal lines go to a file
// beside the settings, so a process that writes many is never held by a
// full pipe.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

namespace smsdp::test {

using namespace std::chrono_literals;

// Writes `dir`/sys.ini: [connection] con=`con`, and [api] with
// listen=127.0.0.1:0 (any free port) unless `apiLines` sets listen itself,
// then `apiLines` ("maxBody=1024\nheaderTimeout=1\n"). Returns its path.
QString writeApiSettings(const QString& dir, const QString& con, const QByteArray& apiLines = {});

// A program run to its end (at most 30 s): its exit status (-1: not ended in
// time, or crashed) and what it wrote.
struct ProgramRun {
    int code = -1;
    QString out, err;
};
ProgramRun runProgram(const QString& program, const QStringList& args);

class ApiProcess {
public:
    // `settingsPath`: a sys.ini (writeApiSettings); `extraArgs` after --config.
    explicit ApiProcess(QString settingsPath, QStringList extraArgs = {});
    ~ApiProcess();  // kills it when it still runs

    // Variables set for the process on top of this one's (before start()).
    void setEnvironment(const QStringList& assignments) { env_ = assignments; }

    // Starts it and waits, within `bound`, for its line "listening on
    // http(s)://HOST:PORT". False (with the journal so far in log()) when it
    // ended first or said nothing in time.
    bool start(std::chrono::milliseconds bound = 30s);

    quint16 port() const { return port_; }
    qint64 pid() const;
    bool running() const;

    // VmRSS and VmHWM of /proc/PID/status, in KiB; -1 when not running.
    long rssKb() const;
    long peakRssKb() const;

    // SIGTERM, then its exit status within `bound`; -1 when it had to be killed
    // (or ended by a signal).
    int stop(std::chrono::milliseconds bound = 15s);
    // Its exit status when it ends by itself within `bound` (a start that
    // fails); -1 when not.
    int waitForExit(std::chrono::milliseconds bound = 15s);

    // Its journal so far.
    QString log() const;

private:
    long statusKb(const char* field) const;

    QString settings_;
    QStringList args_;
    QStringList env_;
    QString logPath_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
};

}  // namespace smsdp::test
