/*
 * Writes each log event as one line, either to the systemd journal or, failing that, to standard
 * error with a "smsdp-api: " prefix. logLine is the single path for every write. It drops
 * everything while the quiet flag is set. It decides once, on its first call, whether standard
 * error is the journal's stream, and takes a mutex for each write. Qt's own messages join the same
 * path through the handler that routeQtMessagesToLog installs.
 */
#include "api/Log.h"

#include <QByteArray>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace smsdp::api {
namespace {

// Read on every logLine call without the mutex, so setLogQuiet can take effect from any thread.
std::atomic<bool> gQuiet{false};
std::mutex gMutex;

// Whether standard error is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool underServiceJournal() {
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    // A colon at position 0 (empty device part) or no colon at all means no journal stream. With
    // "8:1234", device 8 and inode 1234 must both match standard error's fstat.
    const qsizetype colon = stream.indexOf(':');
    if (colon <= 0)
        return false;
    bool devOk = false, inoOk = false;
    const qulonglong dev = stream.left(colon).toULongLong(&devOk);
    const qulonglong ino = stream.mid(colon + 1).toULongLong(&inoOk);
    struct stat st {};
    if (!devOk || !inoOk || ::fstat(STDERR_FILENO, &st) != 0)
        return false;
    return qulonglong(st.st_dev) == dev && qulonglong(st.st_ino) == ino;
}

bool toServiceJournal(LogPriority priority, const QByteArray& text) {
    const QByteArray message = "MESSAGE=" + text;
    const QByteArray prio = "PRIORITY=" + QByteArray::number(int(priority));
    const QByteArray id = "SYSLOG_IDENTIFIER=smsdp-api";
    iovec iov[] = {{const_cast<char*>(message.constData()), size_t(message.size())},
                   {const_cast<char*>(prio.constData()), size_t(prio.size())},
                   {const_cast<char*>(id.constData()), size_t(id.size())}};
    // A negative result makes this false, and logLine then writes the same text to standard error
    // instead.
    return sd_journal_sendv(iov, 3) >= 0;
}

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const QString text = message.trimmed();
    // Debug and info messages, and messages that are blank after trimming, produce no line.
    if (text.isEmpty() || type == QtDebugMsg || type == QtInfoMsg)
        return;
    logLine(type == QtWarningMsg ? LogPriority::Warning : LogPriority::Error, QStringLiteral("qt: ") + text);
}

}  // namespace

void logLine(LogPriority priority, const QString& text) {
    if (gQuiet.load())
        return;
    // Computed once, on the first call, from the environment and standard error at that moment.
    static const bool journal = underServiceJournal();
    QString clean = text;
    // One event, one line.
    clean.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray bytes = clean.toUtf8();
    // Held across both the journal send and the stderr write, so lines from concurrent threads
    // never interleave.
    std::lock_guard lock(gMutex);
    if (journal && toServiceJournal(priority, bytes))
        return;
    const QByteArray line = "smsdp-api: " + bytes + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void routeQtMessagesToLog() {
    qInstallMessageHandler(&qtMessage);
}

void setLogQuiet(bool quiet) {
    gQuiet.store(quiet);
}

}  // namespace smsdp::api
