/*
 * Runs the smsdp-send program under test and collects its exit status, both outputs and its run
 * time, and writes the sys.ini it is pointed at with --config. runSendTool writes the given input
 * to stdin and then closes it, so a program reading stdin sees its end.
 */
#include "tests/send/ToolRun.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <unistd.h>

namespace smsdp::test {

Command asOrdinaryUser(const QString& program, const QStringList& args) {
    if (geteuid() != 0)
        return {program, args};
    // As root, setpriv drops to nobody and nogroup with no extra groups before the program runs.
    return {QStringLiteral("setpriv"),
            QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", program} + args};
}

ToolRun runSendTool(const QStringList& args, const QByteArray& input, bool ordinaryUser) {
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    const Command c = ordinaryUser ? asOrdinaryUser(QStringLiteral(SMSDP_SEND_PROGRAM), args)
                                   : Command{QStringLiteral(SMSDP_SEND_PROGRAM), args};
    p.start(c.program, c.args);
    ToolRun r;
    if (!p.waitForStarted(10000))
        return r;
    p.write(input);
    p.closeWriteChannel();
    // After a timeout the process is killed and r.code keeps its default, as it does after a
    // crash.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
    } else if (p.exitStatus() == QProcess::NormalExit) {
        r.code = p.exitCode();
    }
    r.ms = clock.elapsed();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString writeSettings(const QTemporaryDir& dir, const QString& con) {
    const QString path = dir.filePath(QStringLiteral("sys.ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    QByteArray text = "[connection]\nisAuto=0\n";
    if (!con.isNull())
        text += "con=" + con.toUtf8() + "\n";
    f.write(text);
    return path;
}

}  // namespace smsdp::test
