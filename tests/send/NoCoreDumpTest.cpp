// The gateway and smsdp-send hold the database password and message texts:
// neither may leave a core dump or let another process of its user read its
// memory. The kernel shows a process that is not dumpable by giving the files
// of its /proc folder to root, which a test sees from outside once the program
// runs as an ordinary user (as root itself, the test runs it as "nobody").
#include "tests/send/ToolRun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct ProgramCase {
    const char* name;
    QString program;
    QStringList args;  // "@cfg" stands for a settings file the program can read
};

// Starts `program` as an ordinary user and, while it runs, reads who owns its /proc/PID/status.
uid_t procOwnerWhileRunning(const ProgramCase& c, const QString& cfg) {
    QStringList args;
    for (const QString& a : c.args)
        args << (a == QStringLiteral("@cfg") ? cfg : a);
    QProcess p;
    const smsdp::test::Command command = smsdp::test::asOrdinaryUser(c.program, args);
    p.start(command.program, command.args);
    EXPECT_TRUE(p.waitForStarted(5000));
    // Long enough for the program to be past its first lines of main().
    p.waitForFinished(700);
    EXPECT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
    struct stat st {};
    const QByteArray proc = QStringLiteral("/proc/%1/status").arg(p.processId()).toLocal8Bit();
    const int statResult = stat(proc.constData(), &st);
    p.kill();
    p.waitForFinished(5000);
    EXPECT_EQ(statResult, 0);
    return st.st_uid;
}

TEST(NoCoreDump, NeitherProgramIsDumpable) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
    const QString cfg = dir.filePath(QStringLiteral("sys.ini"));
    {
        QFile f(cfg);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A database that cannot be opened: both programs still run, the
        // gateway waiting for it, smsdp-send reading its text first.
        f.write("[connection]\ncon=sqlite:" + dir.filePath("missing/sms.db").toUtf8() + "\nisAuto=0\n");
    }
    QFile::setPermissions(cfg, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);

    const ProgramCase cases[] = {
        // Reads the text from standard input, which stays open.
        {"smsdp-send", QStringLiteral(SMSDP_SEND_PROGRAM), {"--config", "@cfg", "1", "-"}},
        {"smsdp", QStringLiteral(SMSDP_GATEWAY_PROGRAM), {"--headless", "--config", "@cfg"}},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(procOwnerWhileRunning(c, cfg), 0u);
    }
}

}  // namespace
