// The port that last connected, for a gateway whose settings file is
// read-only (the service's /etc): kept in the state directory, said once as
// a notice, tried first at the next start, and never over a "sendcom" the
// operator edited since. The real headless gateway as an ordinary user (the
// service's), the modem simulator on port 1.
#include "tests/settings/Programs.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"
#include "tools/modemsim/ModemSim.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace smsdp::test {
namespace {

// A journal line that ends with `text` (the journal may put the program's name before it).
QRegularExpression ending(const QString& text) {
    return QRegularExpression(QRegularExpression::escape(text) + QStringLiteral("$"));
}

QRegularExpression containing(const QString& text) {
    return QRegularExpression(QRegularExpression::escape(text));
}

class LastPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        ASSERT_EQ(::chmod(QFile::encodeName(root_).constData(), 0755), 0);
        for (const char* d : {"etc", "state", "db"})
            ASSERT_TRUE(QDir(root_).mkdir(QString::fromLatin1(d)));
        etc_ = root_ + QStringLiteral("/etc");
        state_ = root_ + QStringLiteral("/state");
        settings_ = etc_ + QStringLiteral("/sys.ini");
        stateFile_ = state_ + QStringLiteral("/port");
        const QString db = root_ + QStringLiteral("/db/sms.db");
        con_ = createSqliteQueue(db);
        // The gateway's user owns its state directory and its database, as
        // systemd's StateDirectory gives them; its modem is its to open.
        QStringList theirs{state_, root_ + QStringLiteral("/db"), QString::fromStdString(sim_.ptyPath())};
        for (const QString& file : QDir(root_ + QStringLiteral("/db")).entryList(QDir::Files | QDir::Hidden))
            theirs << root_ + QStringLiteral("/db/") + file;
        for (const QString& path : theirs)
            ASSERT_TRUE(giveToOrdinaryUser(path)) << path.toStdString();
        options_.ordinaryUser = true;
        options_.env.insert(QStringLiteral("STATE_DIRECTORY"), state_);
    }

    // sys.ini with `connection` lines; port 1 is the modem, every other port
    // a device that is not there.
    void writeSettings(const QByteArray& connection) {
        setWritable(true);
        writeFile(settings_, "[connection]\ncon=" + con_.toUtf8() + "\ninterval=200\n" + connection +
                                 portsSection(1, sim_.ptyPath()));
        setWritable(writable_);
    }

    // Whether the gateway's user may write the settings file: the test's
    // own file in a directory it may write, or root's (a read-only one when
    // the test is not root).
    void setWritable(bool writable) {
        const QByteArray etc = QFile::encodeName(etc_), file = QFile::encodeName(settings_);
        if (::geteuid() == 0) {
            const uid_t owner = writable ? ordinaryUid() : 0;
            const gid_t group = writable ? ordinaryGid() : 0;
            ASSERT_EQ(::chown(etc.constData(), owner, group), 0);
            if (QFile::exists(settings_)) {
                ASSERT_EQ(::chown(file.constData(), owner, group), 0);
            }
        } else {
            ASSERT_EQ(::chmod(etc.constData(), writable ? 0755 : 0555), 0);
            if (QFile::exists(settings_)) {
                ASSERT_EQ(::chmod(file.constData(), writable ? 0644 : 0444), 0);
            }
        }
    }

    QByteArray sendcomLine() const {
        for (const QByteArray& l : readFile(settings_).split('\n'))
            if (l.startsWith("sendcom="))
                return l;
        return {};
    }

    void TearDown() override { setWritable(true); }

    TempDir dir_;
    modemsim::ModemSim sim_;
    QString root_, etc_, state_, settings_, stateFile_, con_;
    ProgramOptions options_;
    bool writable_ = false;
};

TEST_F(LastPortTest, ReadOnlySettingsKeepThePortInTheStateDirectory) {
    // Start 1: sendcom=2 answers nothing, the scan finds the modem on 1.
    writeSettings("sendcom=2\n");
    const QByteArray before = readFile(settings_);
    {
        HeadlessRun gw(settings_, options_);
        ASSERT_TRUE(gw.started());
        ASSERT_GE(gw.waitForLine(containing(QStringLiteral("modem connected on port 1"))), 0)
            << gw.transcript().toStdString();
        EXPECT_GE(gw.waitForLine(ending(QStringLiteral("notice: %1 is read-only: the port is kept in %2")
                                            .arg(settings_, stateFile_))),
                  0)
            << gw.transcript().toStdString();
        EXPECT_EQ(gw.stop(), 0) << gw.transcript().toStdString();
        EXPECT_EQ(gw.count(containing(QStringLiteral("is read-only"))), 1) << gw.transcript().toStdString();
        EXPECT_EQ(gw.count(containing(QStringLiteral("Unable to write"))), 0)
            << gw.transcript().toStdString();
    }
    EXPECT_EQ(readFile(settings_), before);
    EXPECT_EQ(readFile(stateFile_), QStringLiteral("port:%1=1\nsendcom:%1=2\n").arg(settings_).toUtf8());

    // Start 2, with the scan off: only the port tried first can connect.
    writeSettings("sendcom=2\nscan=0\n");
    {
        HeadlessRun gw(settings_, options_);
        ASSERT_TRUE(gw.started());
        EXPECT_GE(gw.waitForLine(containing(QStringLiteral("modem connected on port 1"))), 0)
            << gw.transcript().toStdString();
        EXPECT_EQ(
            gw.count(containing(QStringLiteral("the port that last connected, 1, is tried first (kept in %1")
                                    .arg(stateFile_))),
            1)
            << gw.transcript().toStdString();
        EXPECT_EQ(gw.stop(), 0) << gw.transcript().toStdString();
    }

    // Start 3: the operator set sendcom=5 since; it wins, and the kept port goes.
    writeSettings("sendcom=5\nscan=0\n");
    {
        HeadlessRun gw(settings_, options_);
        ASSERT_TRUE(gw.started());
        EXPECT_GE(gw.waitForLine(containing(QStringLiteral("no modem answered on port 5 (scan is off)"))), 0)
            << gw.transcript().toStdString();
        EXPECT_EQ(gw.count(containing(QStringLiteral("is tried first"))), 0) << gw.transcript().toStdString();
        EXPECT_EQ(gw.stop(), 0) << gw.transcript().toStdString();
    }
    EXPECT_FALSE(readFile(stateFile_).contains("port:")) << readFile(stateFile_).toStdString();
}

// A settings file the gateway may write takes the port as always, and a port
// kept while it could not (it was read-only then) is dropped once it has.
TEST_F(LastPortTest, WritableSettingsTakeThePortAndDropTheKeptOne) {
    writable_ = true;
    writeSettings("sendcom=2\nscan=0\n");
    writeFile(stateFile_, QStringLiteral("port:%1=1\nsendcom:%1=2\n").arg(settings_).toUtf8());
    ASSERT_TRUE(giveToOrdinaryUser(stateFile_));
    {
        HeadlessRun gw(settings_, options_);
        ASSERT_TRUE(gw.started());
        EXPECT_GE(gw.waitForLine(containing(QStringLiteral("modem connected on port 1"))), 0)
            << gw.transcript().toStdString();
        EXPECT_TRUE(gw.waitUntil([&] { return sendcomLine() == "sendcom=1"; }))
            << readFile(settings_).toStdString();
        EXPECT_TRUE(gw.waitUntil([&] { return !readFile(stateFile_).contains("port:"); }))
            << readFile(stateFile_).toStdString();
        EXPECT_EQ(gw.stop(), 0) << gw.transcript().toStdString();
        EXPECT_EQ(gw.count(containing(QStringLiteral("read-only"))), 0) << gw.transcript().toStdString();
    }
    // The next start reads sendcom=1 from the file alone.
    {
        HeadlessRun gw(settings_, options_);
        ASSERT_TRUE(gw.started());
        EXPECT_GE(gw.waitForLine(containing(QStringLiteral("modem connected on port 1"))), 0)
            << gw.transcript().toStdString();
        EXPECT_EQ(gw.count(containing(QStringLiteral("is tried first"))), 0) << gw.transcript().toStdString();
        EXPECT_EQ(gw.stop(), 0) << gw.transcript().toStdString();
    }
}

}  // namespace
}  // namespace smsdp::test
