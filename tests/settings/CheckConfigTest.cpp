// smsdp --check-config on good and bad settings, databases and devices: the
// real program, a real SQLite file or PostgreSQL schema, a pseudo-terminal
// standing for the modem's serial port.
#include "tests/settings/Programs.h"
#include "tests/support/QueueConnection.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"
#include "tests/support/TestDb.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace smsdp::test {
namespace {

// A pseudo-terminal as the modem's port: the test holds both sides, so it
// can tell whether anything was written to the device.
class Pty {
public:
    // Each step runs only if the one before it worked. On any failure path_ stays empty or slave_
    // stays -1, so ok() is false and SetUp stops the test. The test keeps the slave side open
    // itself so that it can set and clear TIOCEXCL on it for the port cases.
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            path_ = QString::fromLocal8Bit(::ptsname(master_));
        if (!path_.isEmpty())
            slave_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    // The slave is closed before the master. Each descriptor is closed only if it was opened.
    ~Pty() {
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    // A usable slave implies the master opened and the path was found, so this one check covers
    // the whole setup.
    bool ok() const { return slave_ >= 0; }
    const QString& path() const { return path_; }
    int slave() const { return slave_; }
    // The bytes written to the device so far.
    QByteArray written() const {
        // The master is non-blocking, so when nothing is waiting, read returns -1 at once and the
        // loop ends with an empty result instead of hanging. Reading drains the master, so a later
        // call returns only bytes written since.
        QByteArray bytes;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(master_, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, n);
        return bytes;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    QString path_;
};

class CheckConfigTest : public ::testing::Test {
protected:
    // The ASSERT ends the test before any case runs on a missing pseudo-terminal. Mode 0755 lets
    // "nobody" enter the scratch directory when the test runs as root.
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        // The ordinary user of some cases reaches everything here as the
        // service's user reaches its own files.
        ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 0755), 0);
        settings_ = dir_.file(QStringLiteral("sys.ini"));
    }

    // A settings file on `con` (no con= when null) with the pty as port 1,
    // more lines of [connection] and more lines after [ports] 1=.
    QString write(const QString& con, const QByteArray& connectionExtra = {}, const QByteArray& after = {},
                  const QByteArray& sendcom = "1") {
        // With con "sqlite:/q", connectionExtra "isAuto=1\n" and sendcom "1", the body is
        // "[connection]\ncon=sqlite:/q\nisAuto=1\nsendcom=1\ninterval=500\n[ports]\n1=<pty>\n"
        // followed by `after`. Every call rewrites the same settings_ file.
        QByteArray body = "[connection]\n";
        if (!con.isNull())
            body += "con=" + con.toUtf8() + "\n";
        // The first of a key given twice counts: the case's lines go first.
        body += connectionExtra + "sendcom=" + sendcom + "\ninterval=500\n";
        body += "[ports]\n1=" + QFile::encodeName(pty_.path()) + "\n" + after;
        writeFile(settings_, body);
        return settings_;
    }

    // No options means the program runs as the test's own user with the default timeout from
    // ProgramOptions.
    ProgramRun check(const ProgramOptions& options = {}) {
        return runProgram(QStringLiteral(SMSDP_EXECUTABLE), {"--check-config", "--config", settings_},
                          options);
    }

    // An SQLite queue in the scratch directory.
    QString sqliteQueue() { return createSqliteQueue(dir_.file(QStringLiteral("sms.db"))); }

    TempDir dir_;
    Pty pty_;
    QString settings_;
};

// Only standard output is searched; standard error is not. Matching lines keep their order.
QStringList linesStarting(const ProgramRun& run, const QString& prefix) {
    QStringList found;
    for (const QString& line : run.out.split(u'\n'))
        if (line.startsWith(prefix))
            found << line;
    return found;
}

// A good file on each engine: exit 0, no error, and nothing reaches the
// modem's device or the queue (the waiting row stays waiting).
TEST_F(CheckConfigTest, GoodSettingsPassAndStartNothing) {
    // An engine that cannot be reached is reported and skipped rather than failed, so the test
    // still passes where only SQLite exists.
    for (Engine engine : {Engine::Sqlite, Engine::Postgres}) {
        SCOPED_TRACE(engineName(engine));
        if (!unavailable(engine).isEmpty()) {
            std::cout << "skipped on " << engineName(engine) << ": " << unavailable(engine).toStdString()
                      << "\n";
            continue;
        }
        TestDb db(engine);
        // The inserted row's V2 starts null. If it is still null at the end, the check did not
        // claim the row.
        db.admin(QStringLiteral("insert into OutBox (Mbno, Msg) values ('10086', 'waits')"));
        write(db.connectionString(), "isAuto=1\nretries=3\nmaxPerHour=60\n");
        const ProgramRun run = check();
        EXPECT_EQ(run.code, 0) << run.text().toStdString();
        // Comparing against an empty list makes a failure print every error line found.
        EXPECT_EQ(linesStarting(run, QStringLiteral("error:")), QStringList{}) << run.text().toStdString();
        EXPECT_TRUE(run.out.startsWith(QStringLiteral("settings: %1 (given with --config)\n").arg(settings_)))
            << run.text().toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("\n0 errors, "))) << run.text().toStdString();
        // The check may open the device but must write nothing to it.
        EXPECT_EQ(pty_.written(), QByteArray());
        QSqlQuery q = db.db().run(QStringLiteral("select V2 from OutBox"));
        ASSERT_TRUE(q.next());
        EXPECT_TRUE(q.value(0).isNull()) << "the row was claimed";
    }
}

// Each bad line gives its own finding; a warning alone leaves exit 0; no
// secret is shown.
TEST_F(CheckConfigTest, EachBadLineGivesItsFinding) {
    // One SQLite queue serves every case; only the settings file changes between them.
    const QString con = sqliteQueue();
    const struct {
        const char* name;
        QByteArray connection;  // more lines of [connection]
        QByteArray after;       // more lines after [ports] 1=
        int code;
        QString finding;               // %1: the settings file
        const char* secret = nullptr;  // never in the output
    } cases[] = {
        {"not an integer",
         "interval=abc\n",
         {},
         1,
         "error: %1: [connection] interval=abc: not an integer (the default 10000 is taken)"},
        {"out of range",
         "retries=101\n",
         {},
         1,
         "error: %1: [connection] retries=101: out of range (0 to 100) (the default 0 is taken)"},
        {"below its least",
         "claimTimeout=0\n",
         {},
         1,
         "error: %1: [connection] claimTimeout=0: out of range (1 to 86400) (the default 600 is taken)"},
        {"a flag that is not one",
         "isAuto=yes\n",
         {},
         1,
         "error: %1: [connection] isAuto=yes: not an integer, 0 for off or another for on (the default 1, "
         "on, "
         "is taken)"},
        {"a port that is not one",
         "sendcom=COM3\n",
         {},
         1,
         "error: %1: [connection] sendcom=COM3: not a port number (the automatic connection tries port 1)"},
        {"text after a number",
         "interval=12abc\n",
         {},
         0,
         "warning: %1: [connection] interval=12abc: text after the number (read as 12)"},
        {"a mistyped key",
         "intervall=5000\n",
         {},
         1,
         "error: %1: [connection] intervall: no such key: it is ignored"},
        {"a secret under a mistyped key",
         "passwd=Zq9-hunter2\n",
         {},
         1,
         "error: %1: [connection] passwd: no such key: it is ignored",
         "Zq9-hunter2"},
        {"an unknown section",
         {},
         "[modem]\nbaud=9600\n",
         0,
         "warning: %1: [modem]: no such section: none of its keys is read"},
        {"a [ports] line that is not N=",
         {},
         "x=/dev/ttyUSB0\n",
         1,
         "error: %1: [ports] x=/dev/ttyUSB0: not a line N=/dev/... with N a port number (the line is "
         "ignored)"},
        {"a [ports] device that is no path",
         {},
         "2=ttyUSB0\n",
         1,
         "error: %1: [ports] 2=ttyUSB0: not an absolute device path (it is opened from the working "
         "directory)"},
    };
    // For each case, the extra lines are written, the check is run, and the finding is matched
    // with its trailing newline so it must end the line. Any secret must appear in neither stdout
    // nor stderr.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(con, c.connection, c.after);
        const ProgramRun run = check();
        EXPECT_EQ(run.code, c.code) << run.text().toStdString();
        EXPECT_TRUE(run.out.contains(c.finding.arg(settings_) + u'\n')) << run.text().toStdString();
        if (c.secret) {
            EXPECT_FALSE((run.out + run.err).contains(QString::fromLatin1(c.secret)))
                << run.text().toStdString();
        }
        // The "0 errors" summary must appear exactly when the case expects exit 0. For "text after
        // a number" (code 0) it must be present; for "not an integer" (code 1) it must be absent.
        // So a warning alone never counts as an error.
        EXPECT_EQ(run.out.contains(QStringLiteral("\n0 errors, ")), c.code == 0) << run.text().toStdString();
    }
}

// The connection string: none, one that names nothing, one that cannot be
// read, a file that is not there, a wrong password. Never the password.
TEST_F(CheckConfigTest, DatabasesThatCannotBeUsed) {
    const QString secret = QStringLiteral("Zq9-s3cret");
    const QString absent = dir_.file(QStringLiteral("absent.db"));
    struct Case {
        const char* name;
        QString con;
        QString finding;  // %1: the settings file
    };
    // This is a vector rather than an array because the PostgreSQL case is appended only when
    // SMSDP_TEST_PG is set. The unreadable-URL case matches only up to "***@", so just the masked
    // password and the text before it are checked.
    std::vector<Case> cases = {
        {"no connection string", QString(), "error: %1: [connection] con: no connection string"},
        {"sqlite: without a file", QStringLiteral("sqlite:"),
         "error: %1: [connection] con=sqlite:: names no SQLite database file"},
        {"a URL that cannot be read",
         QStringLiteral("postgresql://smsdp:%1@127.0.0.1:notaport/sms").arg(secret),
         "error: %1: [connection] con=postgresql://smsdp:***@"},
        {"a database file that is not there", QStringLiteral("sqlite:") + absent,
         "error: database sqlite:" + absent + ": cannot be opened: "},
    };
    if (const QString pg = qEnvironmentVariable("SMSDP_TEST_PG"); !pg.isEmpty()) {
        QUrl wrong(pg);
        wrong.setPassword(secret);
        QUrl shown = wrong;
        shown.setPassword(QStringLiteral("***"));
        cases.push_back({"a wrong PostgreSQL password", wrong.toString(),
                         "error: database " + shown.toString() + ": cannot be opened: "});
        cases.back().finding.replace(QStringLiteral("%2A%2A%2A"), QStringLiteral("***"));
    } else {
        std::cout << "the wrong PostgreSQL password is not tried: SMSDP_TEST_PG is not set\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.con);
        const ProgramRun run = check();
        EXPECT_EQ(run.code, 1) << run.text().toStdString();
        // Using replace rather than arg substitutes only the literal "%1", leaving any other
        // percent sequence in a connection string untouched. The copy is needed because c is
        // const.
        EXPECT_TRUE(run.out.contains(QString(c.finding).replace(QStringLiteral("%1"), settings_)))
            << run.text().toStdString();
        EXPECT_FALSE((run.out + run.err).contains(secret)) << run.text().toStdString();
        // The real password from SMSDP_TEST_PG must not leak either, not only the wrong one the
        // case supplies.
        const QString pgPassword = QUrl(qEnvironmentVariable("SMSDP_TEST_PG")).password();
        if (!pgPassword.isEmpty()) {
            EXPECT_FALSE((run.out + run.err).contains(pgPassword)) << run.text().toStdString();
        }
    }
    // Opening a SQLite file that does not exist must not create it as a side effect.
    EXPECT_FALSE(QFile::exists(absent)) << "the check made the database file";
}

// Tables and columns: what the gateway needs is an error, what it can do
// without a warning; on each engine.
TEST_F(CheckConfigTest, MissingTablesAndColumns) {
    // Each case's SQL statements are run by the admin connection on a fresh database before the
    // check.
    const struct {
        const char* name;
        QStringList sql;
        int code;
        const char* severity;  // the line starts with it and "database <connection string>: "
        const char* finding;
    } cases[] = {
        {"an archive", {"drop table Badoutbox"}, 1, "error", "no table Badoutbox"},
        {"a column the send cycle reads",
         {"alter table OutBox drop column Msg"},
         1,
         "error",
         "OutBox has no column Msg"},
        {"a column an archive copy fills",
         {"alter table SendedOutBox drop column V3"},
         1,
         "error",
         "SendedOutBox has no column V3"},
        {"InBox", {"drop table InBox"}, 0, "warning", "no table InBox: received messages stay on the SIM"},
        {"the column of delivery reports",
         {"drop index OutBox_reports", "alter table OutBox drop column Refs"},
         0,
         "warning",
         "OutBox has no column Refs: delivery reports match no row"},
        {"the gateways' table", {"drop table if exists Gateways"}, 0, "warning", "no table Gateways"},
    };
    for (Engine engine : {Engine::Sqlite, Engine::Postgres}) {
        if (!unavailable(engine).isEmpty()) {
            std::cout << "skipped on " << engineName(engine) << ": " << unavailable(engine).toStdString()
                      << "\n";
            continue;
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(engineName(engine)) + ": " + c.name);
            // A new database is built for every case, so one case's drops never carry into the
            // next.
            TestDb db(engine);
            for (const QString& sql : c.sql)
                db.admin(sql);
            write(db.connectionString());
            const ProgramRun run = check();
            EXPECT_EQ(run.code, c.code) << run.text().toStdString();
            // For the Badoutbox case, a line must start with "error: database " and contain ": no
            // table Badoutbox". Exactly one such line must be found: none, or a duplicate, fails.
            const QString head = QString::fromLatin1(c.severity) + QStringLiteral(": database ");
            const QString tail = QStringLiteral(": ") + QString::fromUtf8(c.finding);
            QStringList found;
            for (const QString& line : linesStarting(run, head))
                if (line.contains(tail))
                    found << line;
            EXPECT_EQ(found.size(), 1) << c.finding << "\n" << run.text().toStdString();
        }
    }
}

// The ports' devices: present, a character device, openable for reading
// and writing by this user; a device another program holds open
// exclusively is a warning. Nothing is ever written to one.
TEST_F(CheckConfigTest, PortsDevices) {
    const QString con = sqliteQueue();
    const QString none = dir_.file(QStringLiteral("no-such-device"));
    const QString plain = dir_.file(QStringLiteral("plain-file"));
    writeFile(plain, "not a device\n");
    // AsIs leaves the pseudo-terminal at 0620. Unreadable sets its mode to 0. Exclusively sets
    // TIOCEXCL on the test's slave, so further opens get "busy". Both of the last two run as an
    // ordinary user, because root would pass both checks.
    enum class Held { AsIs, Unreadable, Exclusively };
    const struct {
        const char* name;
        QByteArray sendcom, after;
        bool ordinaryUser;
        Held held;
        int code;
        QString finding;
    } cases[] = {
        {"a device that is not there", "1", "2=" + QFile::encodeName(none) + "\n", false, Held::AsIs, 1,
         QStringLiteral("error: port 2 (%1): No such file or directory").arg(none)},
        {"a plain file", "1", "2=" + QFile::encodeName(plain) + "\n", false, Held::AsIs, 1,
         QStringLiteral("error: port 2 (%1): not a character device").arg(plain)},
        {"sendcom's default device",
         "40",
         {},
         false,
         Held::AsIs,
         1,
         QStringLiteral("error: port 40 (/dev/ttyS39): No such file or directory")},
        {"a device this user may not open",
         "1",
         {},
         true,
         Held::Unreadable,
         1,
         QStringLiteral(
             "error: port 1 (%1): cannot be opened for reading and writing by this user: Permission "
             "denied")
             .arg(pty_.path())},
        {"a device another program holds",
         "1",
         {},
         true,
         Held::Exclusively,
         0,
         QStringLiteral("warning: port 1 (%1): Device or resource busy: another program has it open")
             .arg(pty_.path())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(con, {}, c.after, c.sendcom);
        const QByteArray pts = QFile::encodeName(pty_.path());
        // When the test is root, the scratch files (settings, database and any side files), the
        // directory and the device are given to "nobody". When it is not root, giveToOrdinaryUser
        // changes nothing.
        if (c.ordinaryUser) {
            // As the service's user owns its own: the settings, the database, the device.
            for (const QString& path : QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden))
                ASSERT_TRUE(giveToOrdinaryUser(dir_.file(path))) << path.toStdString();
            for (const QString& path : {dir_.path(), pty_.path()})
                ASSERT_TRUE(giveToOrdinaryUser(path)) << path.toStdString();
        }
        ASSERT_EQ(::chmod(pts.constData(), c.held == Held::Unreadable ? 0 : 0620), 0);
        if (c.held == Held::Exclusively) {
            ASSERT_EQ(::ioctl(pty_.slave(), TIOCEXCL), 0);
        }
        ProgramOptions options;
        options.ordinaryUser = c.ordinaryUser;
        // The exclusive flag and the mode are undone right after the run and before the checks, so
        // the next case starts from AsIs.
        const ProgramRun run = check(options);
        ::ioctl(pty_.slave(), TIOCNXCL);
        ::chmod(pts.constData(), 0620);
        EXPECT_EQ(run.code, c.code) << run.text().toStdString();
        EXPECT_TRUE(run.out.contains(c.finding)) << c.finding.toStdString() << "\n"
                                                 << run.text().toStdString();
    }
    // After every case, including the failing ones, no byte has reached the device.
    EXPECT_EQ(pty_.written(), QByteArray());
}

}  // namespace
}  // namespace smsdp::test
