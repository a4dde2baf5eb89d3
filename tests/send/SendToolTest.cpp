// smsdp-send queueing a message, run as the real program against real
// databases: what each wrong argument, settings file or connection string
// gives (exit status, one line on stderr, no password, no row), and what a
// queued row holds on each engine.
#include "tests/send/ToolRun.h"
#include "tests/support/TestDb.h"

#include "core/SqlRows.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QUrl>
#include <gtest/gtest.h>

#include <vector>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// An error is one line on stderr and nothing on stdout.
void expectOneLineError(const ToolRun& r, int code, const QString& fragment) {
    // The exit status is checked first, with stderr as context, so a wrong code shows the
    // program's own message. The later checks fix the shape of that message: the program-name
    // prefix, one newline at the very end, and an empty stdout.
    EXPECT_EQ(r.code, code) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(fragment))
        << "stderr: " << r.err.toStdString() << "wanted: " << fragment.toStdString();
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("smsdp-send: "))) << r.err.toStdString();
    // The newline count and the endsWith check together require exactly one line. A message split
    // over two lines, or one without its final newline, fails one of the two.
    EXPECT_EQ(r.err.count(u'\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith(u'\n'));
    EXPECT_EQ(r.out, QString());
}

// Gives -1 when the count query yields no row, so a failed read can never pass a check that
// expects 0.
qint64 rowCount(Database& db) {
    QSqlQuery q = db.run(QStringLiteral("select count(*) from OutBox"));
    return q.next() ? q.value(0).toLongLong() : -1;
}

// One refused command line: the arguments, the bytes given on standard input (empty when none),
// the exit status expected, and a fragment that stderr must contain.
struct ArgCase {
    const char* name;
    QStringList args;  // "@cfg" stands for a working settings file
    QByteArray input;
    int code;
    QString message;
};

// Every case runs against the same SQLite database, and the table is counted only once, after all
// of them. Any case that queues a row despite its error therefore fails the final count.
TEST(SendTool, WrongArgumentsAreRefusedWithTheirExitStatusAndQueueNothing) {
    TestDb t(Engine::Sqlite);
    QTemporaryDir dir;
    // A settings file that works, so each refusal comes from the argument under test and not from
    // a missing or broken setting.
    const QString cfg = writeSettings(dir, t.connectionString());
    // 51 characters, one more than the 50 that the "user too long" case expects to be refused.
    const QString tooLongUser(51, u'u');
    const QString text200 = QString(199, u'a') + QStringLiteral("🙂");  // 200 characters, 201 UTF-16 units
    // 200 CJK characters plus 'x' make 201 characters, and here also 201 UTF-16 units. The stdin
    // case instead uses text200 plus 'b': 201 characters but 202 UTF-16 units. Between them they
    // show that characters are counted, not units.
    const QString text201 = QString(200, u'字') + u'x';
    // One digit more than the "1 to 20 digits" that the number rule allows.
    const QString digits21(21, u'1');
    // An existing directory given as --config, which must be refused as "is not a file" with exit
    // 3 and not read as settings.
    const QString dirAsConfig = dir.path();

    // Exit statuses by cause, as the --help legend lists them: 2 for options, 3 for the settings
    // file, 5 for the number, 6 for empty or unreadable text, 7 for text that is too long.
    const ArgCase cases[] = {
        {"nothing", {}, {}, 2, "give a NUMBER and a TEXT"},
        {"number only", {"--config", "@cfg", "123"}, {}, 2, "give a NUMBER and a TEXT"},
        {"three positionals", {"--config", "@cfg", "1", "2", "3"}, {}, 2, "give a NUMBER and a TEXT"},
        {"unknown option", {"--frobnicate", "1", "x"}, {}, 2, "Unknown option 'frobnicate'"},
        {"text starting with a dash", {"--config", "@cfg", "1", "-5 degrees"}, {}, 2, "Unknown option"},
        {"config without value", {"1", "x", "--config"}, {}, 2, "Missing value after '--config'"},
        {"empty config", {"--config=", "1", "x"}, {}, 2, "--config needs a path"},
        {"config twice",
         {"--config", "@cfg", "--config", "@cfg", "1", "x"},
         {},
         2,
         "--config given more than once"},
        {"user too long", {"--config", "@cfg", "--user", tooLongUser, "1", "x"}, {}, 2, "longer than 50"},
        {"max-age without status",
         {"--config", "@cfg", "--max-age", "5", "1", "x"},
         {},
         2,
         "goes with --status"},
        {"status with positionals", {"--config", "@cfg", "--status", "1"}, {}, 2, "--status takes no NUMBER"},
        {"status with user",
         {"--config", "@cfg", "--status", "--user", "a"},
         {},
         2,
         "--user is for queueing"},
        {"max-age not a number", {"--config", "@cfg", "--status", "--max-age", "10m"}, {}, 2, "whole number"},
        {"max-age negative", {"--config", "@cfg", "--status", "--max-age=-1"}, {}, 2, "whole number"},
        {"empty number", {"--config", "@cfg", "", "x"}, {}, 5, "the number is empty"},
        {"blank number", {"--config", "@cfg", " - ", "x"}, {}, 5, "not a telephone number"},
        {"letters", {"--config", "@cfg", "abc", "x"}, {}, 5, "\"abc\" is not a telephone number"},
        {"plus inside", {"--config", "@cfg", "1+2", "x"}, {}, 5, "not a telephone number"},
        {"two plus", {"--config", "@cfg", "++1", "x"}, {}, 5, "not a telephone number"},
        {"21 digits", {"--config", "@cfg", digits21, "x"}, {}, 5, "1 to 20 digits"},
        {"AT injection", {"--config", "@cfg", "123;+CMGD=1", "x"}, {}, 5, "not a telephone number"},
        {"empty text", {"--config", "@cfg", "1", ""}, {}, 6, "the text is empty"},
        {"empty stdin", {"--config", "@cfg", "1", "-"}, {}, 6, "the text is empty"},
        {"stdin only a newline", {"--config", "@cfg", "1", "-"}, "\n", 6, "the text is empty"},
        {"stdin not UTF-8", {"--config", "@cfg", "1", "-"}, "caf\xe9\n", 6, "not valid UTF-8"},
        {"stdin with NUL", {"--config", "@cfg", "1", "-"}, QByteArray("a\0b", 3), 6, "NUL"},
        {"201 characters", {"--config", "@cfg", "1", text201}, {}, 7, "201 characters; at most 200"},
        {"201 on stdin", {"--config", "@cfg", "1", "-"}, (text200 + u'b').toUtf8(), 7, "at most 200"},
        {"huge stdin", {"--config", "@cfg", "1", "-"}, QByteArray(1 << 20, 'a'), 7, "longer than 200"},
        {"settings missing",
         {"--config", "/nonexistent/sys.ini", "1", "x"},
         {},
         3,
         "/nonexistent/sys.ini does not exist"},
        {"settings a directory", {"--config", dirAsConfig, "1", "x"}, {}, 3, "is not a file"},
        // When and in which order: a value that cannot be used queues nothing.
        {"at a word", {"--config", "@cfg", "--at", "tomorrow", "1", "x"}, {}, 2, "--at needs a time"},
        {"at a date alone",
         {"--config", "@cfg", "--at", "2030-01-31", "1", "x"},
         {},
         2,
         "not \"2030-01-31\""},
        {"at no such day", {"--config", "@cfg", "--at", "2030-02-30 10:00", "1", "x"}, {}, 2, "--at needs"},
        {"at hour 24", {"--config", "@cfg", "--at", "2030-01-31 24:00", "1", "x"}, {}, 2, "--at needs"},
        {"at second 60", {"--config", "@cfg", "--at", "2030-01-31 23:59:60", "1", "x"}, {}, 2, "--at needs"},
        {"at one-digit month",
         {"--config", "@cfg", "--at", "2030-1-31 10:00", "1", "x"},
         {},
         2,
         "--at needs"},
        {"at offset too large",
         {"--config", "@cfg", "--at", "2030-01-31T10:00:00+24:00", "1", "x"},
         {},
         2,
         "--at needs"},
        {"at a trailing newline",
         {"--config", "@cfg", "--at", "2030-01-31 10:00\n", "1", "x"},
         {},
         2,
         "--at needs"},
        {"at given twice",
         {"--config", "@cfg", "--at", "2030-01-31 10:00", "--at=2030-01-31 11:00", "1", "x"},
         {},
         2,
         "--at given more than once"},
        {"expires zero", {"--config", "@cfg", "--expires", "0", "1", "x"}, {}, 2, "seconds from 1 to"},
        {"expires negative", {"--config", "@cfg", "--expires=-60", "1", "x"}, {}, 2, "--expires needs"},
        {"expires a fraction", {"--config", "@cfg", "--expires", "1.5", "1", "x"}, {}, 2, "--expires needs"},
        {"expires beyond a century",
         {"--config", "@cfg", "--expires", "99999999999999999999", "1", "x"},
         {},
         2,
         "seconds from 1 to"},
        {"expires past",
         {"--config", "@cfg", "--expires", "2001-01-01 00:00", "1", "x"},
         {},
         2,
         "--expires 2001-01-01 00:00:00 is not in the future"},
        {"expires before at",
         {"--config", "@cfg", "--at", "2030-01-31 10:00", "--expires", "2030-01-31 09:59:59", "1", "x"},
         {},
         2,
         "--expires 2030-01-31 09:59:59 is not after --at 2030-01-31 10:00:00"},
        {"expires at at",
         {"--config", "@cfg", "--at", "2030-01-31 10:00", "--expires", "2030-01-31T10:00:00", "1", "x"},
         {},
         2,
         "is not after --at"},
        {"expires in seconds before at",
         {"--config", "@cfg", "--at", "2099-01-01 00:00", "--expires", "3600", "1", "x"},
         {},
         2,
         "is not after --at 2099-01-01 00:00:00"},
        {"priority a word", {"--config", "@cfg", "--priority", "high", "1", "x"}, {}, 2, "--priority needs"},
        {"priority a fraction", {"--config", "@cfg", "--priority", "1.5", "1", "x"}, {}, 2, "not \"1.5\""},
        {"priority empty", {"--config", "@cfg", "--priority=", "1", "x"}, {}, 2, "--priority needs"},
        {"priority too high",
         {"--config", "@cfg", "--priority", "1000001", "1", "x"},
         {},
         2,
         "whole number from -1000000 to 1000000"},
        {"priority too low", {"--config", "@cfg", "--priority=-1000001", "1", "x"}, {}, 2, "from -1000000"},
        {"priority past 64 bits",
         {"--config", "@cfg", "--priority", "-99999999999999999999", "1", "x"},
         {},
         2,
         "--priority needs"},
        {"status with at",
         {"--config", "@cfg", "--status", "--at", "2030-01-31 10:00"},
         {},
         2,
         "--at is for queueing a message"},
        {"status with priority",
         {"--config", "@cfg", "--status", "--priority", "1"},
         {},
         2,
         "--priority is for queueing"},
    };
    // Each case works on its own copy of the arguments. Every argument containing "@cfg" gets the
    // real settings path in its place, so "--config=@cfg" forms would be rewritten too.
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args = c.args;
        args.replaceInStrings(QStringLiteral("@cfg"), cfg);
        expectOneLineError(runSendTool(args, c.input), c.code, c.message);
    }
    // A single count after all the cases: no refused command may have left a row behind.
    EXPECT_EQ(rowCount(t.db()), 0);
}

TEST(SendTool, HelpAndVersion) {
    const ToolRun help = runSendTool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: smsdp-send"));
    // The exit-status legend and the synopsis of each scheduling option must appear in --help. The
    // trailing space or newline in several fragments pins what follows the option word; for
    // example, "--expires SECONDS|TIME" must end its line.
    for (const char* line : {"  2  wrong options", "  3  the settings file", "  4  the database",
                             "  5  the number", "  6  the text is empty", "  7  the text is longer",
                             "  --at TIME ", "  --expires SECONDS|TIME\n", "  --priority N ", "  TIME "})
        EXPECT_TRUE(help.out.contains(line)) << line;
    const ToolRun version = runSendTool({"--version"});
    EXPECT_EQ(version.code, 0);
    // SMSDP_VERSION is a string literal joined to its neighbours at compile time. The whole of
    // stdout must therefore be the program name, the version and one newline.
    EXPECT_EQ(version.out, QStringLiteral("smsdp-send " SMSDP_VERSION "\n"));
}

TEST(SendTool, WithoutConfigReadsTheSettingsBesideTheProgram) {
    // The fallback can only be seen to fail when neither the installed settings nor a sys.ini
    // beside the program exists. Either of them would be read, and the run would no longer end
    // with exit 3.
    if (QFile::exists(QStringLiteral(SMSDP_INSTALLED_SETTINGS)))
        GTEST_SKIP() << SMSDP_INSTALLED_SETTINGS " exists here and would be read instead";
    // The sys.ini the program would look for in its own directory. Its path must appear in the
    // error, ahead of the second location after "nor".
    const QString beside = QFileInfo(QStringLiteral(SMSDP_SEND_PROGRAM)).dir().filePath("sys.ini");
    if (QFile::exists(beside))
        GTEST_SKIP() << beside.toStdString() << " exists";
    expectOneLineError(runSendTool({"1", "x"}), 3,
                       QStringLiteral("no settings file: neither %1 nor").arg(beside));
}

// Settings and connection strings that cannot be used: exit 3 when the
// string itself is at fault, 4 when the database is not there; never the password.
TEST(SendTool, BadConnectionStringsAndUnreachableDatabases) {
    // A distinctive password placed in every connection string that carries one. Its absence from
    // stderr shows that no error message echoes it.
    const QString secret = QStringLiteral("Zq9-s3cret");
    struct ConCase {
        const char* name;
        QString con;  // null: no con key at all
        int code;
        QString message;
    };
    // The cases run in order of where the fault lies. The first four are refused while the string
    // is parsed (exit 3). The rest parse but cannot connect (exit 4): a missing SQLite file, a
    // port with no listener, an option the driver rejects, an unknown DSN.
    std::vector<ConCase> cases = {
        {"no con", QString(), 3, "has no connection string"},
        {"blank con", QStringLiteral("   "), 3, "has no connection string"},
        {"sqlite without a file", QStringLiteral("sqlite:"), 3, "unusable connection string"},
        {"unparsable URL", QStringLiteral("postgresql://u:%1@[::1/sms").arg(secret), 3,
         "Invalid PostgreSQL address"},
        {"sqlite file missing", QStringLiteral("sqlite:/nonexistent/sms.db"), 4,
         "The SQLite database file /nonexistent/sms.db does not exist"},
        {"nobody listening", QStringLiteral("postgresql://smsdp:%1@127.0.0.1:1/sms").arg(secret), 4,
         "Cannot open the database"},
        // libpq, not the parse, refuses an option it does not know.
        {"unknown connect option",
         QStringLiteral("postgresql://u:%1@127.0.0.1:1/sms?colour=blue").arg(secret), 4,
         "invalid connection option \"colour\""},
        {"no such DSN", QStringLiteral("DSN=smsdp-no-such-dsn;UID=u;PWD=%1").arg(secret), 4,
         "Cannot open the database"},
    };
    // The wrong-password case needs a reachable PostgreSQL server, so it is added only when
    // unavailable() has nothing against it. It takes the working URL from SMSDP_TEST_PG and swaps
    // in the secret as password.
    if (unavailable(Engine::Postgres).isEmpty()) {
        // The real server refuses the password, and its answer is passed on.
        QUrl url(qEnvironmentVariable("SMSDP_TEST_PG"));
        url.setPassword(secret);
        cases.push_back({"wrong password", url.toString(), 4, "password authentication failed"});
    }
    // Each case gets a fresh directory and settings file. Queueing and --status must both fail
    // with the same exit status and message, and neither may print the password.
    for (const ConCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString cfg = writeSettings(dir, c.con);
        for (const QStringList& args :
             {QStringList{"--config", cfg, "1", "x"}, QStringList{"--config", cfg, "--status"}}) {
            const ToolRun r = runSendTool(args);
            expectOneLineError(r, c.code, c.message);
            EXPECT_FALSE(r.err.contains(secret)) << r.err.toStdString();
            // The time limit on each run turns a connection attempt that hangs into a test failure
            // instead of a stalled suite.
            EXPECT_LT(r.ms, 15000);
        }
    }
}

// A zero-length file opens as an empty SQLite database. The connection therefore succeeds, and the
// error comes from the missing OutBox table. It is exit 4, worded for each operation: queueing or
// reading the queue.
TEST(SendTool, ADatabaseWithoutTheTablesRefusesTheStatement) {
    QTemporaryDir dir;
    const QString file = dir.filePath("empty.db");
    // Opening write-only creates the file with zero length. The temporary QFile closes it at the
    // end of the statement.
    QFile(file).open(QIODevice::WriteOnly);
    const QString cfg = writeSettings(dir, "sqlite:" + file);
    expectOneLineError(runSendTool({"--config", cfg, "1", "x"}), 4, "cannot queue the message");
    expectOneLineError(runSendTool({"--config", cfg, "--status"}), 4, "cannot read the queue");
}

// Run as an ordinary user: root reads every file.
TEST(SendTool, UnreadableSettings) {
    QTemporaryDir dir;
    // The directory stays enterable and readable, so the program finds the settings file and fails
    // on reading it, not on reaching it.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
    const QString cfg = writeSettings(dir, "sqlite:/x");
    // Only the owner's write bit is left. The file exists but cannot be read, which must give
    // "cannot read settings file" with exit 3 and not "does not exist".
    QFile::setPermissions(cfg, QFileDevice::WriteOwner);
    expectOneLineError(runSendTool({"--config", cfg, "1", "x"}, {}, true), 3, "cannot read settings file");
}

// Runs per engine and is skipped when the engine is unavailable. SetUp gives each test a fresh
// database and a settings file that points at it.
class Queueing : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
        cfg = writeSettings(dir, t->connectionString());
    }

    // id stays -1 when no ID could be read. The columns are kept as QVariant so that an SQL NULL
    // is seen as null.
    struct Row {
        qint64 id = -1;
        QVariant mbno, msg, username, v1, v2;
    };
    // Queues through the program; the row it made (the newest when the
    // engine cannot tell the ID).
    Row queue(const QStringList& args, const QByteArray& input = {}) {
        const ToolRun r = runSendTool(QStringList{"--config", cfg} + args, input);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        Row row;
        // On ODBC the program prints no ID and explains why on stderr. The highest ID is then
        // taken as the row just made, which holds because queue calls run one after another on
        // this test's own database.
        if (GetParam() == Engine::Odbc) {
            EXPECT_EQ(r.out, QString());
            EXPECT_TRUE(r.err.contains("does not report the new row's ID")) << r.err.toStdString();
            QSqlQuery q = t->db().run("select max(ID) from OutBox");
            row.id = q.next() ? q.value(0).toLongLong() : -1;
        } else {
            EXPECT_EQ(r.err, QString());
            EXPECT_TRUE(r.out.endsWith(u'\n'));
            bool ok = false;
            // Elsewhere stdout is the new ID and a newline. trimmed() drops the newline, and ok is
            // false unless the whole of the rest is a number.
            row.id = r.out.trimmed().toLongLong(&ok);
            EXPECT_TRUE(ok) << r.out.toStdString();
        }
        // The row is read back by that ID. If none is found, a failure is recorded but the Row is
        // still returned with null columns, so the caller's checks still run and report.
        QSqlQuery q = t->db().run("select Mbno, Msg, username, V1, V2 from OutBox where ID = ?", {row.id});
        if (q.next()) {
            row.mbno = q.value(0);
            row.msg = q.value(1);
            row.username = q.value(2);
            row.v1 = q.value(3);
            row.v2 = q.value(4);
        } else {
            ADD_FAILURE() << "no row " << row.id;
        }
        return row;
    }

    // NotBefore and Expires as the table holds them (SQLite's text, the text
    // of PostgreSQL's timestamp), null for NULL; and Priority.
    struct Schedule {
        QString notBefore, expires;
        QVariant priority;
    };
    Schedule scheduleOf(qint64 id) {
        // Concatenating each time with '' makes both engines return text instead of a typed
        // timestamp, for example "2030-01-31 08:00:00". An SQL NULL stays NULL under ||.
        QSqlQuery q =
            t->db().run("select NotBefore || '', Expires || '', Priority from OutBox where ID = ?", {id});
        Schedule s;
        if (!q.next()) {
            ADD_FAILURE() << "no row " << id;
            return s;
        }
        // The SQLite ODBC driver writes a timestamp with its milliseconds.
        auto text = [&](int i) {
            QString v = q.value(i).isNull() ? QString() : q.value(i).toString();
            // Dropping ".000" makes the ODBC value compare equal to the second-precision text the
            // other engines return.
            if (GetParam() == Engine::Odbc && v.endsWith(".000"))
                v.chop(4);
            return v;
        };
        s.notBefore = text(0);
        s.expires = text(1);
        s.priority = q.value(2);
        return s;
    }

    std::unique_ptr<TestDb> t;
    QTemporaryDir dir;
    QString cfg;
};

// The program's local time is UTC+8 here, so that a time given with an
// offset is seen converted.
class InChinaStandardTime {
public:
    // Saves TZ and whether it was set at all, so the destructor can restore it or unset it. In the
    // POSIX form "CST-8", the minus means eight hours ahead of UTC. The program run by the test is
    // expected to see this zone.
    InChinaStandardTime() : old_(qgetenv("TZ")), had_(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", "CST-8");
    }
    ~InChinaStandardTime() {
        if (had_)
            qputenv("TZ", old_);
        else
            qunsetenv("TZ");
    }
    // The wall clock of UTC+8, whole seconds.
    static QDateTime now() {
        const QDateTime utc = QDateTime::currentDateTimeUtc();
        // Computed from UTC plus eight hours, with milliseconds dropped, not from the local zone.
        // Both this value and the parsed Expires are plain date and time, so they compare as wall
        // clocks.
        const QDateTime t = utc.addSecs(8 * 3600).addMSecs(-utc.time().msec());
        return QDateTime(t.date(), t.time());
    }

private:
    QByteArray old_;
    bool had_;
};

TEST_P(Queueing, TheTimesAndThePriorityGoIntoTheirColumnsAsTheGatewayWritesTimes) {
    const InChinaStandardTime zone;
    struct Case {
        const char* name;
        QStringList args;
        QString notBefore, expires;  // null: NULL
        int priority;
    };
    // Expected times are UTC+8 wall clock. Traced: 20:30 at -05:30 is 02:00 UTC on Feb 1, so
    // 10:00. "08:00z" is 08:00 UTC, so 16:00. 08:00:00.750+0100 is 07:00 UTC, so 15:00 with the
    // fraction gone. "+08" leaves 08:00 as it is.
    const Case cases[] = {
        {"none", {}, {}, {}, 0},
        {"local minutes", {"--at", "2030-01-31 08:00"}, "2030-01-31 08:00:00", {}, 0},
        {"local with T and seconds", {"--at=2030-01-31T08:00:05"}, "2030-01-31 08:00:05", {}, 0},
        {"UTC", {"--at", "2030-01-31T00:00:00Z"}, "2030-01-31 08:00:00", {}, 0},
        {"lower-case t and z", {"--at", "2030-01-31t08:00z"}, "2030-01-31 16:00:00", {}, 0},
        {"an offset into the next day", {"--at", "2030-01-31T20:30:00-05:30"}, "2030-02-01 10:00:00", {}, 0},
        {"an offset without colon, a fraction dropped",
         {"--at", "2030-01-31T08:00:00.750+0100"},
         "2030-01-31 15:00:00",
         {},
         0},
        {"an hours-only offset", {"--at", "2030-01-31 08:00+08"}, "2030-01-31 08:00:00", {}, 0},
        {"a past time, due at once", {"--at", "2001-02-03 04:05:06"}, "2001-02-03 04:05:06", {}, 0},
        {"both times",
         {"--at", "2030-01-31 08:00", "--expires", "2030-01-31T02:00:00Z"},
         "2030-01-31 08:00:00",
         "2030-01-31 10:00:00",
         0},
        {"priority", {"--priority", "5"}, {}, {}, 5},
        {"negative priority", {"--priority", "-7"}, {}, {}, -7},
        {"lowest priority", {"--priority=-1000000"}, {}, {}, -1000000},
        {"signed highest priority", {"--priority", "+1000000"}, {}, {}, 1000000},
        {"all three",
         {"--priority", "3", "--expires", "2031-01-01 00:00", "--at", "2030-12-31 23:00:00"},
         "2030-12-31 23:00:00",
         "2031-01-01 00:00:00",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Row row = queue(c.args + QStringList{"1", "x"});
        const Schedule s = scheduleOf(row.id);
        EXPECT_EQ(s.notBefore, c.notBefore);
        EXPECT_EQ(s.expires, c.expires);
        EXPECT_EQ(s.priority.toInt(), c.priority);
        // Scheduling never marks a row: each queued row still has V1 and V2 NULL, like any waiting
        // row.
        EXPECT_TRUE(row.v1.isNull() && row.v2.isNull());
    }

    // SECONDS count from the program's now; a past --at takes an --expires after it.
    for (const QStringList& at : {QStringList{}, QStringList{"--at", "2001-01-01 00:00"}}) {
        // before and after bracket the program's run, so an Expires counted from the program's own
        // now must lie between before+3600 and after+3600. With --at in the past, that expiry is
        // after the --at and so is accepted.
        const QDateTime before = InChinaStandardTime::now();
        const Row row = queue(at + QStringList{"--expires", "3600", "1", "x"});
        const QDateTime after = InChinaStandardTime::now();
        const QDateTime expires = QDateTime::fromString(scheduleOf(row.id).expires, kSendTimeFormat);
        // An unparsable Expires ends the test here, instead of comparing an invalid QDateTime.
        ASSERT_TRUE(expires.isValid()) << scheduleOf(row.id).expires.toStdString();
        EXPECT_GE(expires, before.addSecs(3600));
        EXPECT_LE(expires, after.addSecs(3600));
    }
    // Reason and Attempts are the gateway's alone.
    QSqlQuery q = t->db().run("select count(*) from OutBox where Reason is not null or Attempts is not null");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

// A table made before the columns: an option that needs one is refused with
// the statement that adds it, and queues nothing; the statement given works.
TEST_P(Queueing, ATableWithoutTheColumnOfAnOptionRefusesItAndSaysHowToAddIt) {
    // Rebuilt with only the older columns, so NotBefore, Expires and Priority are all missing.
    t->admin("drop table OutBox");
    t->admin(GetParam() == Engine::Postgres
                 ? "create table OutBox (ID integer generated by default as identity primary key, username "
                   "varchar(50), Mbno varchar(50), Msg varchar(200), SendTime timestamp, ComPort integer, "
                   "report integer, V1 varchar(250), V2 varchar(250), V3 varchar(250), V4 varchar(250), V5 "
                   "varchar(250))"
                 : "create table OutBox (ID integer primary key autoincrement, username varchar(50), Mbno "
                   "varchar(50), Msg varchar(200), SendTime timestamp, ComPort integer, report integer, V1 "
                   "varchar(250), V2 varchar(250), V3 varchar(250), V4 varchar(250), V5 varchar(250))");
    // Used twice: as the statement the error message must suggest, and as the statement actually
    // run later to add the column.
    const QString priority = "alter table OutBox add column Priority integer not null default 0";
    struct Case {
        QStringList args;
        QString message;
    };
    // When several columns are missing, the message names them in the order NotBefore, Expires,
    // Priority and joins their statements with "; ".
    const Case cases[] = {
        {{"--priority", "1"}, "OutBox has no column Priority; add it with: " + priority},
        {{"--at", "2030-01-31 08:00", "--expires", "2030-02-01 08:00", "--priority", "1"},
         "OutBox has no column NotBefore, Expires, Priority; add them with: alter table OutBox add column "
         "NotBefore timestamp; alter table OutBox add column Expires timestamp; " +
             priority},
    };
    for (const Case& c : cases) {
        const ToolRun r = runSendTool(QStringList{"--config", cfg} + c.args + QStringList{"1", "x"});
        // The fragment includes the prefix and the final newline, so stderr must be exactly this
        // one line.
        expectOneLineError(r, 4, "smsdp-send: cannot queue the message: " + c.message + "\n");
    }
    // Neither refusal may have inserted a row.
    EXPECT_EQ(rowCount(t->db()), 0);

    // Without those options the message goes in as ever.
    queue({"1", "x"});
    // Runs the statements the error suggested, to show they are enough for the options to work.
    for (const QString& add : QStringList{"alter table OutBox add column NotBefore timestamp",
                                          "alter table OutBox add column Expires timestamp", priority})
        t->admin(add);
    // The test's own connection may still describe OutBox as it was before. Its column knowledge
    // is dropped before the new columns are read back.
    t->db().forgetColumns("OutBox");
    const Row row =
        queue({"--at", "2030-01-31 08:00", "--expires", "2030-02-01 08:00", "--priority", "2", "1", "x"});
    const Schedule s = scheduleOf(row.id);
    EXPECT_EQ(s.notBefore, "2030-01-31 08:00:00");
    EXPECT_EQ(s.expires, "2030-02-01 08:00:00");
    EXPECT_EQ(s.priority.toInt(), 2);
}

TEST_P(Queueing, AWaitingRowWithTheNumberAsDialledTheTextAndTheUser) {
    // Spaces, parentheses and dashes go and the leading '+' stays: "+86 (138) 0013-8000" is stored
    // as "+8613800138000".
    const Row a = queue({"--user", "crm", "+86 (138) 0013-8000", "你好，世界 🙂"});
    EXPECT_EQ(a.mbno.toString(), "+8613800138000");
    EXPECT_EQ(a.msg.toString(), QStringLiteral("你好，世界 🙂"));
    EXPECT_EQ(a.username.toString(), "crm");
    EXPECT_TRUE(a.v1.isNull());
    EXPECT_TRUE(a.v2.isNull());

    // Without --user the column stays NULL; the next row gets the next ID.
    const Row b = queue({"--", "10086", "-dash at the start"});
    EXPECT_EQ(b.mbno.toString(), "10086");  // no '+' is made up for a number without one
    EXPECT_TRUE(b.username.isNull());
    EXPECT_EQ(b.msg.toString(), "-dash at the start");
    // IDs rise with each insert, so a later row has the higher ID. The ODBC path of queue depends
    // on this.
    EXPECT_GT(b.id, a.id);

    // Exactly 200 characters fit, whatever UTF-16 makes of them.
    const QString text200 = QString(199, u'a') + QStringLiteral("🙂");
    EXPECT_EQ(queue({"1", text200}).msg.toString(), text200);
    // 200 CJK characters are also 200 UTF-16 units: the plain case beside the emoji one.
    const QString cjk200(200, u'字');
    EXPECT_EQ(queue({"1", cjk200}).msg.toString(), cjk200);
    // The user's 50 characters are counted the same way: 50 emoji are 100 UTF-16 units.
    const QString emoji50 = QStringLiteral("🙂").repeated(50);
    // 50 emoji are 50 characters but 100 UTF-16 units, and they are accepted up to the
    // 50-character limit on --user.
    EXPECT_EQ(queue({"--user", emoji50, "1", "x"}).username.toString(), emoji50);
}

TEST_P(Queueing, TextFromStandardInputLosesOneTrailingNewline) {
    // Only one trailing newline is removed, so the empty last line leaves its newline on "line
    // two".
    EXPECT_EQ(queue({"1", "-"}, "line one\nline two\n\n").msg.toString(), "line one\nline two\n");
    // A final "\r\n" is removed as a whole. Text with no final newline is stored unchanged.
    EXPECT_EQ(queue({"1", "-"}, "crlf\r\n").msg.toString(), "crlf");
    EXPECT_EQ(queue({"1", "-"}, "no newline").msg.toString(), "no newline");
    EXPECT_EQ(queue({"1", "-"}, QStringLiteral("短信 ✓\n").toUtf8()).msg.toString(),
              QStringLiteral("短信 ✓"));
}

// Each engine gets its own named instance. Where an engine is unavailable, SetUp skips its tests
// instead of failing them.
INSTANTIATE_TEST_SUITE_P(Send, Queueing, ::testing::Values(Engine::Sqlite, Engine::Postgres, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace
