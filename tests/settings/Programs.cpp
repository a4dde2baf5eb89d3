/*
 * Runs the smsdp program for the settings tests, in three ways. runProgram does a one-shot run
 * with a time bound and collects stdout and stderr. runWithInstalledSettings uses that inside a
 * private mount namespace, so the installed settings file can be replaced or hidden. HeadlessRun
 * starts a long-lived gateway, gathers its merged output into lines, and lets a test wait for
 * lines and then stop it. When the test is root, ordinary-user runs go through setpriv as
 * "nobody"; otherwise the program runs as the test's own user. Only take() adds to the collected
 * lines, and waitUntil calls it on every round.
 */
#include "tests/settings/Programs.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace smsdp::test {

namespace {

constexpr unsigned kNobody = 65534;

// Exit status of the namespace script when it cannot set things up.
constexpr int kCannot = 77;

// Binds a scratch directory over the installed file's directory (or, where
// that directory does not exist, makes it in an overlay of its parent), puts
// the file there when one is given, then runs the program. Every mount ends
// with the namespace; a mount that fails ends the script before anything is
// written.
const char* const kNamespaceScript = R"(
inst=$1; src=$2; scratch=$3; shift 3
d=$(dirname "$inst")
if [ -d "$d" ]; then
  mkdir -p "$scratch/etcdir" || exit 77
  mount --bind "$scratch/etcdir" "$d" || exit 77
elif [ -n "$src" ]; then
  e=$(dirname "$d")
  mkdir -p "$scratch/ovl" || exit 77
  mount -t tmpfs tmpfs "$scratch/ovl" || exit 77
  mkdir "$scratch/ovl/u" "$scratch/ovl/w" || exit 77
  mount -t overlay overlay -o "lowerdir=$e,upperdir=$scratch/ovl/u,workdir=$scratch/ovl/w" "$e" || exit 77
  mkdir "$d" || exit 77
fi
if [ -n "$src" ]; then cp "$src" "$inst" || exit 77; fi
exec "$@"
)";

}  // namespace

// Exit 1 with stdout "a\n" and empty stderr gives "exit 1\n--- stdout\na\n--- stderr\n". An exit
// of -1 marks a run that timed out, crashed or never started.
QString ProgramRun::text() const {
    return QStringLiteral("exit %1\n--- stdout\n%2--- stderr\n%3").arg(code).arg(out, err);
}

// Removes the systemd and display variables inherited from the test runner. A test that needs one,
// such as STATE_DIRECTORY, inserts it again itself.
QProcessEnvironment plainEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"JOURNAL_STREAM", "STATE_DIRECTORY", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                             "WATCHDOG_PID", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    return env;
}

unsigned ordinaryUid() {
    return ::geteuid() == 0 ? kNobody : ::geteuid();
}

unsigned ordinaryGid() {
    return ::geteuid() == 0 ? kNobody : ::getegid();
}

// When not root, this returns true without touching the file, since the file already belongs to
// the user the program will run as.
bool giveToOrdinaryUser(const QString& path) {
    if (::geteuid() != 0)
        return true;
    return ::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0;
}

// The working directory is / so that relative device paths do not resolve inside the test's
// directory. Standard input is closed at once, so any read gets end of file. On a timeout the
// process is killed and code stays -1. The output is still collected, so partial output appears in
// failures.
ProgramRun runProgram(const QString& program, const QStringList& args, const ProgramOptions& options) {
    QString exe = program;
    QStringList argv = args;
    if (options.ordinaryUser && ::geteuid() == 0) {
        exe = QStringLiteral("setpriv");
        argv = QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", program} + args;
    }
    QProcess p;
    p.setProcessEnvironment(options.env);
    p.setWorkingDirectory(QDir::rootPath());
    p.start(exe, argv);
    ProgramRun r;
    if (!p.waitForStarted(10000))
        return r;
    p.closeWriteChannel();
    if (!p.waitForFinished(options.timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
    } else if (p.exitStatus() == QProcess::NormalExit) {
        r.code = p.exitCode();
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString installedSettingsUnavailable() {
    if (::geteuid() != 0)
        return QStringLiteral("needs root for a mount namespace");
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        return QStringLiteral("needs unshare");
    return {};
}

// If no file is to be installed and none exists, the program runs plainly. Otherwise root and
// unshare are required, or the result is nullopt. The content goes to scratch/installed.ini. "sh"
// becomes the script's $0, followed by inst, src, scratch and the program. An empty src hides the
// directory without installing a file. Private propagation keeps the mounts out of the host.
std::optional<ProgramRun> runWithInstalledSettings(const QString& scratch,
                                                   const std::optional<QByteArray>& installed,
                                                   const QString& program, const QStringList& args) {
    const QString inst = QStringLiteral(SMSDP_INSTALLED_SETTINGS);
    // Nothing to add and nothing to hide: the system as it is will do.
    if (!installed && !QFileInfo::exists(inst))
        return runProgram(program, args);
    if (!installedSettingsUnavailable().isEmpty())
        return std::nullopt;
    QString src;
    if (installed) {
        src = QDir(scratch).filePath(QStringLiteral("installed.ini"));
        QFile f(src);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(*installed) != installed->size())
            return std::nullopt;
    }
    const ProgramRun r =
        runProgram(QStringLiteral("unshare"),
                   QStringList{"-m", "--propagation", "private", "sh", "-c",
                               QString::fromLatin1(kNamespaceScript), "sh", inst, src, scratch, program} +
                       args);
    // Exit 77 means the script could not set up the namespace, so the case is reported as not
    // runnable instead of as the program's result.
    if (r.code == kCannot)
        return std::nullopt;
    return r;
}

HeadlessRun::HeadlessRun(const QString& settingsPath, const ProgramOptions& options) {
    QString exe = QStringLiteral(SMSDP_EXECUTABLE);
    QStringList args{QStringLiteral("--headless"), QStringLiteral("--config"), settingsPath};
    if (options.ordinaryUser && ::geteuid() == 0) {
        args = QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", exe} + args;
        exe = QStringLiteral("setpriv");  // which becomes the gateway: the same process
    }
    // Stdout and stderr are merged into one stream so every line the gateway prints lands in
    // lines_ in order.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setProcessEnvironment(options.env);
    process_.setWorkingDirectory(QDir::rootPath());
    process_.start(exe, args);
    started_ = process_.waitForStarted(10000);
}

HeadlessRun::~HeadlessRun() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

// Only complete lines are taken. For "ab\ncd", "ab" becomes a line and "cd" waits in partial_
// until its newline arrives.
void HeadlessRun::take() {
    partial_ += process_.readAll();
    qsizetype nl;
    while ((nl = partial_.indexOf('\n')) >= 0) {
        lines_ << QString::fromUtf8(partial_.left(nl));
        partial_.remove(0, nl + 1);
    }
}

// Returns the index of the first matching line at or after `from`, or -1 on timeout. The scan
// restarts at `from` on each round.
int HeadlessRun::waitForLine(const QRegularExpression& re, int timeoutMs, int from) {
    int found = -1;
    waitUntil(
        [&] {
            for (qsizetype i = from; i < lines_.size() && found < 0; ++i)
                if (re.match(lines_[i]).hasMatch())
                    found = int(i);
            return found >= 0;
        },
        timeoutMs);
    return found;
}

// The condition is checked before the deadline, so a condition that is already true returns true
// even with no time left. Once the process has exited, the loop sleeps, because waitForReadyRead
// would return at once.
bool HeadlessRun::waitUntil(const std::function<bool()>& done, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        take();
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        if (process_.state() != QProcess::NotRunning)
            process_.waitForReadyRead(20);
        else
            QThread::msleep(20);
    }
}

// The gateway gets SIGTERM and up to 30 seconds to finish. Through setpriv the process id is the
// gateway's own, so the signal reaches it directly. If it does not finish in time, it is killed
// and -1 is returned; death by a signal also gives -1.
int HeadlessRun::stop() {
    if (process_.state() == QProcess::NotRunning) {
        take();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    ::kill(pid_t(process_.processId()), SIGTERM);
    waitUntil([this] { return process_.state() == QProcess::NotRunning; }, 30000);
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(10000);
        return -1;
    }
    take();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

// Only lines already taken are counted. stop() takes the last output before returning, so counts
// made after it see everything.
int HeadlessRun::count(const QRegularExpression& re) const {
    int n = 0;
    for (const QString& line : lines_)
        n += re.match(line).hasMatch();
    return n;
}

}  // namespace smsdp::test
