// smsdp and smsdp-send run as an administrator runs them: the real
// executables, as an ordinary user where permissions matter (through
// setpriv as "nobody" when the test runs as root), and, for where the
// settings are found, as copies in a directory of their own with the
// installed settings file of a private mount namespace.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <ostream>

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace smsdp::test {

struct ProgramRun {
    int code = -1;  // -1: did not end within its bound, or crashed
    QString out;
    QString err;
    QString text() const;  // both, for a failure message
};

// The environment of the test without what would change how the programs
// speak (a journal stream, a state directory) or find a display.
QProcessEnvironment plainEnvironment();

struct ProgramOptions {
    QProcessEnvironment env = plainEnvironment();
    bool ordinaryUser = false;  // as "nobody" when the test is root
    int timeoutMs = 60000;
};
ProgramRun runProgram(const QString& program, const QStringList& args, const ProgramOptions& options = {});

// The user a program runs as with ordinaryUser: "nobody" when the test is
// root, else the test's own.
unsigned ordinaryUid();
unsigned ordinaryGid();
// Gives `path` to that user (nothing when the test is not root).
bool giveToOrdinaryUser(const QString& path);

// Runs `program` with the installed settings file (installedSettingsPath())
// holding `installed`, or absent when it is nothing: in a private mount
// namespace where a scratch directory (made in `scratch`) stands in for
// its directory, so the system's own files are neither read nor changed.
// Nothing when that cannot be done here (not root, no unshare, no mount):
// the caller skips.
std::optional<ProgramRun> runWithInstalledSettings(const QString& scratch,
                                                   const std::optional<QByteArray>& installed,
                                                   const QString& program, const QStringList& args);

// Whether runWithInstalledSettings can work here; empty when it can, else why not.
QString installedSettingsUnavailable();

// The headless gateway running, its journal read line by line. Every wait
// has a bound.
class HeadlessRun {
public:
    HeadlessRun(const QString& settingsPath, const ProgramOptions& options);
    ~HeadlessRun();  // SIGKILL if still running
    bool started() const { return started_; }
    // The index of the first line from `from` on that matches, waiting up
    // to `timeoutMs`; -1 when none came.
    int waitForLine(const QRegularExpression& re, int timeoutMs = 30000, int from = 0);
    // Waits up to `timeoutMs` for `done`, reading the journal meanwhile.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000);
    // SIGTERM, then its exit status (-1 when it had to be killed).
    int stop();
    int count(const QRegularExpression& re) const;
    const QStringList& lines() const { return lines_; }
    QString transcript() const { return lines_.join(u'\n'); }

private:
    void take();
    QProcess process_;
    QByteArray partial_;
    QStringList lines_;
    bool started_ = false;
};

}  // namespace smsdp::test
