/*
 * Runs programs as child processes for the API tests: runProgram runs one to completion within 30
 * s, writeApiSettings writes a settings file, and ApiProcess launches the API program on a
 * settings file with its stderr sent to a log file of its own. start learns the port by polling
 * that log for the "listening on" line, so a listen port of 0 works; stop sends SIGTERM, then
 * waitForExit kills the process if the bound passes. Memory figures come from the process's /proc
 * status file.
 */
#include "tests/api/ApiProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <csignal>

namespace smsdp::test {

ProgramRun runProgram(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    ProgramRun r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    // A crashed process gives -1, since its exit code means nothing then.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString writeApiSettings(const QString& dir, const QString& con, const QByteArray& apiLines) {
    const QString path = dir + QStringLiteral("/sys.ini");
    QByteArray text = "[connection]\ncon=" + con.toUtf8() + "\n[api]\n";
    // Only when the caller names no listen address: port 0 lets the system choose a free port,
    // which start then reads from the log.
    if (!apiLines.contains("listen="))
        text += "listen=127.0.0.1:0\n";
    text += apiLines;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return {};
    return path;
}

ApiProcess::ApiProcess(QString settingsPath, QStringList extraArgs)
    : settings_(std::move(settingsPath)), args_(std::move(extraArgs)) {
    // The object's address in the name keeps the logs of several instances in one directory apart.
    logPath_ = QFileInfo(settings_).absolutePath() + QStringLiteral("/smsdp-api.%1.log").arg(quintptr(this));
}

ApiProcess::~ApiProcess() {
    if (running()) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

bool ApiProcess::start(std::chrono::milliseconds bound) {
    process_ = std::make_unique<QProcess>();
    process_->setStandardErrorFile(logPath_, QIODevice::Truncate);
    process_->setStandardOutputFile(QProcess::nullDevice());
    if (!env_.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& a : env_)
            env.insert(a.section(u'=', 0, 0), a.section(u'=', 1));
        process_->setProcessEnvironment(env);
    }
    process_->start(QStringLiteral(SMSDP_API_PROGRAM),
                    QStringList{QStringLiteral("--config"), settings_} + args_);
    if (!process_->waitForStarted(10000))
        return false;
    static const QRegularExpression listening(QStringLiteral("listening on https?://\\S+:(\\d+)"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < bound.count()) {
        const QRegularExpressionMatch m = listening.match(log());
        if (m.hasMatch()) {
            port_ = quint16(m.captured(1).toUInt());
            return true;
        }
        // The 20 ms wait paces the polling, and it ends the loop at once if the program exits
        // before it listens.
        if (process_->waitForFinished(20))
            return false;
    }
    return false;
}

qint64 ApiProcess::pid() const {
    return process_ ? process_->processId() : 0;
}

bool ApiProcess::running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

long ApiProcess::statusKb(const char* field) const {
    if (!running())
        return -1;
    QFile f(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

long ApiProcess::rssKb() const {
    return statusKb("VmRSS");
}

long ApiProcess::peakRssKb() const {
    return statusKb("VmHWM");
}

int ApiProcess::stop(std::chrono::milliseconds bound) {
    if (!running())
        return process_ && process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    ::kill(pid_t(pid()), SIGTERM);
    return waitForExit(bound);
}

int ApiProcess::waitForExit(std::chrono::milliseconds bound) {
    if (!process_)
        return -1;
    // On timeout the process is killed and -1 returned, so a hung program cannot block the test.
    if (!process_->waitForFinished(int(bound.count()))) {
        process_->kill();
        process_->waitForFinished(5000);
        return -1;
    }
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

QString ApiProcess::log() const {
    QFile f(logPath_);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace smsdp::test
