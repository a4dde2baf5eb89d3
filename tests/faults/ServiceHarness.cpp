/*
 * Runs the gateway headless as a service manager would, under a /bin/sh launcher and, when the
 * journal is wanted, inside a private mount namespace made by unshare(1). The constructor prepares
 * the environment, a notification socket, a standard error file and, optionally, a journal socket;
 * start() then launches the process. pump() is the only place that collects output: it moves
 * datagrams from both sockets and complete standard error lines into timestamped vectors.
 * waitUntil, waitForLine and stop drive pump(), while countLines, statuses, countNotifications and
 * transcript only read what has been collected so far.
 */
#include "tests/faults/ServiceHarness.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QtEndian>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace smsdp::faults {

namespace {

// Run by /bin/sh in front of the gateway, as the service manager would set
// it up: the journal's socket (in a mount namespace of its own, so /run is a
// fresh tmpfs), and WATCHDOG_PID naming the gateway itself, which the exec
// keeps at the shell's pid.
const char* kLauncher = R"(
if [ -n "$SMSDP_TEST_JOURNAL_DIR" ]; then
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd && ln -s "$SMSDP_TEST_JOURNAL_DIR" /run/systemd/journal || exit 97
fi
unset SMSDP_TEST_JOURNAL_DIR
if [ -n "$WATCHDOG_USEC" ]; then export WATCHDOG_PID="${SMSDP_TEST_WATCHDOG_PID:-$$}"; fi
unset SMSDP_TEST_WATCHDOG_PID
exec "$@"
)";

// How unshare(1) makes a private mount namespace here: as root, or in a user
// namespace of its own; empty when neither works.
const QStringList& unshareArgs() {
    // Probed once per process and cached: plain -m works as root, and -r -m works through a user
    // namespace; the first form whose trial mount of /run exits with status 0 is kept.
    static const QStringList args = [] {
        for (const QStringList& form :
             {QStringList{QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private")},
              QStringList{QStringLiteral("-r"), QStringLiteral("-m"), QStringLiteral("--propagation"),
                          QStringLiteral("private")}}) {
            QProcess probe;
            probe.start(QStringLiteral("unshare"),
                        form + QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                           QStringLiteral("mount -t tmpfs tmpfs /run")});
            if (probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
                probe.exitCode() == 0)
                return form;
        }
        // An empty list means neither form could mount; journalUnavailable() turns that into a
        // skip reason.
        return QStringList{};
    }();
    return args;
}

}  // namespace

// The socket is non-blocking so take() can drain it without stalling. The address is zero-filled
// and supplies the terminating NUL, which is why the name must be strictly shorter than sun_path.
// Both a failed socket and a failed bind throw.
DatagramSink::DatagramSink(const QString& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (fd_ < 0 || static_cast<size_t>(name.size()) >= sizeof addr.sun_path)
        throw std::runtime_error("no datagram socket for " + name.toStdString());
    std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind " + name.toStdString() + ": " + std::strerror(errno));
    // Large entries and a slow reader: room for many.
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Removing the socket file lets a later sink bind the same path, because bind refuses a path that
// already exists.
DatagramSink::~DatagramSink() {
    if (fd_ >= 0)
        ::close(fd_);
    QFile::remove(path_);
}

// Reads datagrams until recv fails, which on this non-blocking socket means the queue is empty,
// and returns them oldest first. A datagram longer than the 256 KiB buffer arrives truncated.
std::vector<QByteArray> DatagramSink::take() {
    std::vector<QByteArray> out;
    QByteArray buffer(256 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), static_cast<size_t>(buffer.size()), 0);
        if (n < 0)
            break;
        out.push_back(buffer.left(n));
    }
    return out;
}

// Parses the journal's native datagram format. A line such as "PRIORITY=3\n" is stored as-is. For
// a binary value the key line is followed by an 8-byte little-endian length, the value and a
// newline: for example, "MESSAGE\n" plus the length 2, then "hi\n", advances at by 1+8+2+1 past
// the key's newline. When a key repeats, the later value wins.
std::map<QByteArray, QByteArray> journalFields(const QByteArray& datagram) {
    std::map<QByteArray, QByteArray> fields;
    qsizetype at = 0;
    while (at < datagram.size()) {
        const qsizetype nl = datagram.indexOf('\n', at);
        const qsizetype eq = datagram.indexOf('=', at);
        // An entry without a final newline is dropped.
        if (nl < 0)
            break;
        // Requiring eq < nl makes sure the '=' belongs to this line and not to a later one.
        if (eq >= 0 && eq < nl) {
            fields[datagram.mid(at, eq - at)] = datagram.mid(eq + 1, nl - eq - 1);
            at = nl + 1;
            continue;
        }
        // KEY\n, then the value's length and the value.
        const QByteArray key = datagram.mid(at, nl - at);
        // A length field that is cut short ends the parse, and the fields read so far are
        // returned.
        if (nl + 1 + 8 > datagram.size())
            break;
        const quint64 length = qFromLittleEndian<quint64>(datagram.constData() + nl + 1);
        fields[key] = datagram.mid(nl + 1 + 8, static_cast<qsizetype>(length));
        at = nl + 1 + 8 + static_cast<qsizetype>(length) + 1;
    }
    return fields;
}

// An empty result means journal runs are possible.
QString ServiceRun::journalUnavailable() {
    if (unshareArgs().isEmpty())
        return QStringLiteral(
            "unshare(1) cannot make a private mount namespace here (not root, and no user "
            "namespaces)");
    return {};
}

// Inherited notify and watchdog variables are removed so the gateway only sees the ones this run
// sets. WATCHDOG_USEC is given in microseconds, so 500 ms becomes 500000. watchdogForAnother makes
// the launcher export WATCHDOG_PID=1, a pid other than the gateway's own.
ServiceRun::ServiceRun(const QString& settingsPath, const Options& options)
    : settingsPath_(settingsPath), options_(options) {
    notify_ = std::make_unique<DatagramSink>(dir_.filePath(QStringLiteral("notify")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* inherited : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"})
        env.remove(QString::fromLatin1(inherited));
    env.insert(QStringLiteral("NOTIFY_SOCKET"), dir_.filePath(QStringLiteral("notify")));
    if (options_.watchdogMs)
        env.insert(QStringLiteral("WATCHDOG_USEC"), QString::number(qint64(*options_.watchdogMs) * 1000));
    if (options_.watchdogForAnother)
        env.insert(QStringLiteral("SMSDP_TEST_WATCHDOG_PID"), QStringLiteral("1"));

    const QString errPath = dir_.filePath(QStringLiteral("stderr"));
    stderrFile_.setFileName(errPath);
    // The file is opened for reading here while the child appends to the same path, so pump() can
    // read new output with readAll().
    if (!stderrFile_.open(QIODevice::ReadWrite))
        throw std::runtime_error("cannot make the gateway's standard error file");
    if (options_.journal) {
        QDir(dir_.path()).mkdir(QStringLiteral("journal"));
        journalSocket_ = std::make_unique<DatagramSink>(dir_.filePath(QStringLiteral("journal/socket")));
        env.insert(QStringLiteral("SMSDP_TEST_JOURNAL_DIR"), dir_.filePath(QStringLiteral("journal")));
        // JOURNAL_STREAM carries the device and inode of the standard error file. Because the
        // child's standard error is that same file, the gateway finds it matches, as it would when
        // connected to the journal.
        struct stat st {};
        ::fstat(stderrFile_.handle(), &st);
        env.insert(QStringLiteral("JOURNAL_STREAM"),
                   QStringLiteral("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino)));
    }
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(QDir::rootPath());
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(errPath, QIODevice::Append);
}

ServiceRun::~ServiceRun() {
    if (process_.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        process_.waitForFinished(10000);
    }
}

// sh -c receives the script, then "sh" as $0, then the executable and its options as "$@", which
// the script's exec runs. With the journal, the call becomes unshare <form> /bin/sh -c … instead.
bool ServiceRun::start() {
    QStringList args{QStringLiteral("-c"),
                     QString::fromLatin1(kLauncher),
                     QStringLiteral("sh"),
                     QStringLiteral(SMSDP_EXECUTABLE),
                     QStringLiteral("--headless"),
                     QStringLiteral("--config"),
                     settingsPath_};
    QString program = QStringLiteral("/bin/sh");
    if (options_.journal) {
        args = unshareArgs() + QStringList{program} + args;
        program = QStringLiteral("unshare");
    }
    process_.start(program, args);
    return process_.waitForStarted(10000);
}

// Returns nullopt when the process was not running, had to be killed after the timeout, or ended
// on a signal. waitForFinished(0) lets QProcess notice the exit without an event loop. The final
// pump(50) picks up whatever was written just before the exit.
std::optional<int> ServiceRun::stop(int timeoutMs) {
    if (process_.state() == QProcess::NotRunning)
        return std::nullopt;
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    const qint64 until = nowMs() + timeoutMs;
    while (process_.state() != QProcess::NotRunning && nowMs() < until) {
        pump(20);
        process_.waitForFinished(0);
    }
    if (process_.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        process_.waitForFinished(10000);
        pump(0);
        return std::nullopt;
    }
    pump(50);
    if (process_.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return process_.exitCode();
}

// poll ignores the -1 entry when there is no journal socket. Every item read in one call gets the
// same timestamp, the time it was read and not when it was sent.
void ServiceRun::pump(int ms) {
    // Standard error is a file: read after the wait.
    pollfd p[2] = {{notify_->fd(), POLLIN, 0}, {journalSocket_ ? journalSocket_->fd() : -1, POLLIN, 0}};
    ::poll(p, 2, std::max(ms, 0));
    const qint64 at = nowMs();
    for (QByteArray& d : notify_->take())
        notifications_.push_back({at, std::move(d)});
    if (journalSocket_)
        for (QByteArray& d : journalSocket_->take())
            journal_.push_back({at, std::move(d)});
    partial_ += stderrFile_.readAll();
    qsizetype nl;
    // A line without its newline stays in partial_ until a later pump completes it.
    while ((nl = partial_.indexOf('\n')) >= 0) {
        lines_.push_back({at, QString::fromUtf8(partial_.left(nl))});
        partial_.remove(0, nl + 1);
    }
}

// done() is checked before each pump, so a condition that already holds returns at once; the last
// pump can overrun the timeout by up to 20 ms.
bool ServiceRun::waitUntil(const std::function<bool()>& done, int timeoutMs) {
    const qint64 until = nowMs() + timeoutMs;
    for (;;) {
        if (done())
            return true;
        if (nowMs() >= until)
            return false;
        pump(20);
    }
}

// Returns the index of the first matching line at or after from, with a negative from treated as
// 0, or -1 on timeout. Each check rescans from from.
int ServiceRun::waitForLine(const QRegularExpression& re, int timeoutMs, int from) {
    int found = -1;
    waitUntil(
        [&] {
            for (size_t i = static_cast<size_t>(std::max(0, from)); i < lines_.size(); ++i)
                if (re.match(lines_[i].text).hasMatch()) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

int ServiceRun::countLines(const QRegularExpression& re) const {
    int n = 0;
    for (const GatewayProcess::Line& l : lines_)
        if (re.match(l.text).hasMatch())
            ++n;
    return n;
}

std::vector<QString> ServiceRun::statuses() const {
    std::vector<QString> out;
    for (const Datagram& d : notifications_)
        for (const QByteArray& line : d.bytes.split('\n'))
            if (line.startsWith("STATUS="))
                out.push_back(QString::fromUtf8(line.mid(7)));
    return out;
}

// assignment must equal a whole line of the datagram, such as "WATCHDOG=1"; only times in [from,
// until) count, and a negative until means no upper bound.
int ServiceRun::countNotifications(const QByteArray& assignment, qint64 from, qint64 until) const {
    int n = 0;
    for (const Datagram& d : notifications_)
        if (d.at >= from && (until < 0 || d.at < until) && d.bytes.split('\n').contains(assignment))
            ++n;
    return n;
}

// Output is grouped by source (lines, then notifications, then journal) and not merged by time.
// Times are shown in seconds with three decimals in a width of 8, so 12345 ms prints as "
// 12.345".
QString ServiceRun::transcript() const {
    QString s;
    for (const GatewayProcess::Line& l : lines_)
        s += QStringLiteral("%1 %2\n").arg(l.at / 1000.0, 8, 'f', 3).arg(l.text);
    for (const Datagram& d : notifications_)
        s += QStringLiteral("%1 [notify] %2\n")
                 .arg(d.at / 1000.0, 8, 'f', 3)
                 .arg(QString::fromUtf8(d.bytes).replace(QLatin1Char('\n'), QLatin1String(" | ")));
    for (const Datagram& d : journal_) {
        const auto f = journalFields(d.bytes);
        const auto message = f.find("MESSAGE");
        const auto priority = f.find("PRIORITY");
        s += QStringLiteral("%1 [journal p%2] %3\n")
                 .arg(d.at / 1000.0, 8, 'f', 3)
                 .arg(priority == f.end() ? QString() : QString::fromUtf8(priority->second))
                 .arg(message == f.end() ? QString() : QString::fromUtf8(message->second));
    }
    return s;
}

}  // namespace smsdp::faults
