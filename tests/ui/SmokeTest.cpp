// The real executable on a real X display: copied with its sys.ini into a
// directory of its own, it connects by itself to the modem simulator, sends
// the queued message, and shows its window, which is saved as a screenshot.
#include "tests/support/QueueConnection.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"
#include "tools/modemsim/ModemSim.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// The top-level window of the console in `xwininfo -root -tree`, by its title.
QString findConsoleWindow(const QProcessEnvironment& env) {
    // Runs xwininfo on the given display and gives up with an empty string after 10 s. The regex
    // takes the hexadecimal window id from the first tree line whose quoted name is the console's
    // title.
    QProcess xwininfo;
    xwininfo.setProcessEnvironment(env);
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!xwininfo.waitForFinished(10000))
        return {};
    const QString tree = QString::fromUtf8(xwininfo.readAllStandardOutput());
    static const QRegularExpression line(QStringLiteral(R"(^\s*(0x[0-9a-f]+) "短信服务器端")"),
                                         QRegularExpression::MultilineOption);
    const auto m = line.match(tree);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Skipped unless SMSDP_TEST_DISPLAY names an X display to run the console on.
TEST(ConsoleProgram, ShowsItsWindowAndSendsTheQueue) {
    const QByteArray display = qgetenv("SMSDP_TEST_DISPLAY");
    if (display.isEmpty())
        GTEST_SKIP() << "SMSDP_TEST_DISPLAY is not set";

    smsdp::test::TempDir dir;
    const QString exe = dir.file(QStringLiteral("smsdp"));
    // The executable is copied into the scratch directory so that it reads the sys.ini written
    // beside it there.
    ASSERT_TRUE(QFile::copy(QStringLiteral(SMSDP_EXECUTABLE), exe));
    const QString db = dir.file(QStringLiteral("sms.db"));
    const QString con = smsdp::test::createSqliteQueue(db);
    smsdp::test::QueueConnection queue(db);
    const QString text = QStringLiteral("您好，短信网关已经启动。");
    const qint64 id = queue.queue(QStringLiteral("13800138000"), text);

    modemsim::ModemSim sim;
    // sys.ini maps port 1 to the simulator device, with sendcom=1 and a 300 ms poll interval, so
    // the start-up connection and the first send happen without any input.
    smsdp::test::writeFile(dir.file(QStringLiteral("sys.ini")),
                           "[connection]\nsendcom=1\ninterval=300\ncon=" + con.toUtf8() + "\n" +
                               smsdp::test::portsSection(1, sim.devicePath()));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess console;
    console.setProcessEnvironment(env);
    console.setWorkingDirectory(QDir::rootPath());  // sys.ini is found beside the program
    console.setProcessChannelMode(QProcess::ForwardedChannels);
    console.start(exe, {});
    ASSERT_TRUE(console.waitForStarted(10000));

    // Waits up to 30 s for the send, then looks for the window up to 100 times, 100 ms apart.
    const bool sent = sim.waitForMessages(1, std::chrono::seconds(30));
    QString window;
    for (int i = 0; i < 100 && window.isEmpty(); ++i) {
        window = findConsoleWindow(env);
        if (window.isEmpty())
            QThread::msleep(100);
    }
    QThread::msleep(1000);  // let the log line and the banner paint

    // SMSDP_SCREENSHOT, when set, replaces the path fixed at build time.
    QString shot = qEnvironmentVariable("SMSDP_SCREENSHOT");
    if (shot.isEmpty())
        shot = QStringLiteral(SMSDP_SCREENSHOT_DEFAULT);
    if (!window.isEmpty()) {
        QProcess import;
        import.setProcessEnvironment(env);
        import.start(QStringLiteral("import"), {QStringLiteral("-window"), window, shot});
        EXPECT_TRUE(import.waitForFinished(20000));
        EXPECT_EQ(import.exitCode(), 0) << import.readAllStandardError().toStdString();
    }

    // The process is asked to terminate first and is killed only if it has not exited within 10 s.
    console.terminate();
    if (!console.waitForFinished(10000)) {
        console.kill();
        console.waitForFinished(5000);
    }

    // The checks run only after the console is stopped, so a failing ASSERT cannot leave it
    // running.
    EXPECT_FALSE(window.isEmpty()) << "no window titled 短信服务器端 on " << display.toStdString();
    ASSERT_TRUE(sent) << "the console did not send the queued message";
    EXPECT_EQ(QString::fromStdString(sim.received().at(0).text), text);
    EXPECT_EQ(queue.outBox(id).v1.toString(), QStringLiteral("已发"));
    EXPECT_EQ(queue.count(QStringLiteral("SendedOutBox")), 1);
    if (!window.isEmpty()) {
        // The screenshot file must hold more than 1000 bytes.
        EXPECT_GT(QFileInfo(shot).size(), 1000) << shot.toStdString();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The tests run under a QCoreApplication created before gtest parses its flags.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
