// smsdp-send's tokens for smsdp-api, run as the real program against real
// databases: --token-add prints the token once on standard output and
// nowhere else (not on standard error, not in the table, not in the
// database file); --token-list shows every token without it; --token-revoke
// ends it at once. Each wrong use has its exit status and makes no token.
#include "tests/send/ToolRun.h"
#include "tests/support/TestDb.h"

#include "core/ApiTokenStore.h"
#include "core/SqlRows.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// The whole of stdout for --token-add: smsdp_, an id that is a positive number without a leading
// zero, an underscore, 43 characters from letters, digits, _ and -, then exactly one newline. The
// anchors make any other output fail the match.
const QRegularExpression kTokenLine(QStringLiteral("^smsdp_[1-9][0-9]*_[A-Za-z0-9_-]{43}\n$"));

// An error is one line on stderr and nothing on stdout.
void expectOneLineError(const ToolRun& r, int code, const QString& fragment) {
    EXPECT_EQ(r.code, code) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(fragment))
        << "stderr: " << r.err.toStdString() << "wanted: " << fragment.toStdString();
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("smsdp-send: "))) << r.err.toStdString();
    // Exactly one newline means the message is a single line, so a second line of detail also
    // fails.
    EXPECT_EQ(r.err.count(u'\n'), 1) << r.err.toStdString();
    // An error must print nothing on stdout, where a successful add prints its token.
    EXPECT_EQ(r.out, QString());
}

// Every cell of ApiTokens, as text.
QStringList tableText(Database& db) {
    // select * takes every column, so the check for the secret covers the whole table, whatever
    // its columns are.
    QSqlQuery q = db.run(QStringLiteral("select * from ApiTokens"));
    QStringList cells;
    // Cells of all rows go into one flat list; only whether any cell contains the secret matters.
    while (nextRow(db, q))
        for (int i = 0; i < q.record().count(); ++i)
            cells << q.value(i).toString();
    return cells;
}

class TokenCommand : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        // unavailable() gives a reason when this engine cannot be used here; the test is then
        // skipped, not failed.
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
        // Each test gets its own sys.ini in its own temporary directory, pointing at its own
        // database.
        cfg = writeSettings(dir, t->connectionString());
    }

    // --config goes first, so each args list passed to run() holds only the command's own options.
    ToolRun run(QStringList args) { return runSendTool(QStringList{"--config", cfg} + args); }

    // The token --token-add printed, checked to be all that was printed.
    QString add(const QString& name, const QString& rights) {
        const ToolRun r = run({"--token-add", name, "--rights", rights});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(kTokenLine.match(r.out).hasMatch()) << r.out.toStdString();
        // trimmed() drops the single newline that kTokenLine required.
        const QString token = r.out.trimmed();
        // The note says it is shown once; it never repeats the token.
        EXPECT_TRUE(r.err.contains(QStringLiteral("shown only this once"))) << r.err.toStdString();
        EXPECT_EQ(r.err.count(u'\n'), 1) << r.err.toStdString();
        // section(u'_', 2) runs to the end of the string, so underscores inside the secret stay in
        // it: for smsdp_7_ab_cd it gives ab_cd. The note may carry the prefix and the id, but not
        // this part.
        EXPECT_FALSE(r.err.contains(token.section(u'_', 2)));
        return token;
    }

    QTemporaryDir dir;
    QString cfg;
    // Stays null when SetUp skips, before the TestDb is made.
    std::unique_ptr<TestDb> t;
};

TEST_P(TokenCommand, AddListRevoke) {
    const QString token = add(QStringLiteral("billing"), QStringLiteral("read,send"));
    const QString secret = token.section(u'_', 2);
    // The store opens the same database the tool wrote to, so verify() here checks what the other
    // process stored.
    ApiTokenStore store(t->db());

    // Neither the table nor (on SQLite) the database's files hold the secret.
    for (const QString& cell : tableText(t->db()))
        EXPECT_FALSE(cell.contains(secret)) << cell.toStdString();
    // The files are read by another process: closing a file of the database
    // here would drop this process's SQLite locks on it.
    if (GetParam() == Engine::Sqlite) {
        // The main file, then the write-ahead log or rollback journal, whichever exists in the
        // journal mode in use.
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-journal")}) {
            if (!QFile::exists(t->sqlitePath() + suffix))
                continue;
            QProcess grep;
            // -F searches for the secret as a fixed string, not a pattern; -a reads the binary
            // database file as text; -c prints a count instead of the lines.
            grep.start(QStringLiteral("grep"), {"-c", "-F", "-a", secret, t->sqlitePath() + suffix});
            ASSERT_TRUE(grep.waitForFinished(10000));
            // grep exits 1 only when no line matched; 0 means the secret is in the file and 2 an
            // error, and either fails the test.
            EXPECT_EQ(grep.exitCode(), 1) << suffix.toStdString() << ": " << grep.readAll().toStdString();
        }
    }

    // A second add under a name in force is refused with status 8 even with other rights, and
    // prints no token.
    expectOneLineError(run({"--token-add", "billing", "--rights", "admin"}), 8,
                       QStringLiteral("a token named \"billing\" is in force already"));
    // A second token, so the list has two rows after its header.
    add(QStringLiteral("ops"), QStringLiteral("admin"));

    ToolRun list = run({"--token-list"});
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    EXPECT_EQ(list.err, QString());
    // SkipEmptyParts drops the empty piece after the final newline.
    QStringList lines = list.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << list.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("NAME"))) << lines[0].toStdString();
    static const QRegularExpression billingLine(
        QStringLiteral("^billing +send,read +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +- +-$"));
    EXPECT_TRUE(billingLine.match(lines[1]).hasMatch()) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("ops "))) << lines[2].toStdString();
    EXPECT_FALSE(list.out.contains(secret));

    // This verify is also the use that the next --token-list must show as a time in the last-used
    // column.
    std::optional<ApiToken> found = store.verify(token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, QStringLiteral("billing"));
    EXPECT_EQ(found->rights, (QStringList{kRightSend, kRightRead}));

    // The use shows; then a revoke ends the token at once, on the next verify.
    EXPECT_TRUE(run({"--token-list"})
                    .out.split(u'\n')[1]
                    .contains(QRegularExpression(QStringLiteral(
                        "\\d\\d:\\d\\d:\\d\\d +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +-$"))));
    const ToolRun revoke = run({"--token-revoke", "billing"});
    EXPECT_EQ(revoke.code, 0) << revoke.err.toStdString();
    EXPECT_EQ(revoke.out, QString());
    // The revoke was done by another process, yet this store's next verify already refuses the
    // token.
    EXPECT_FALSE(store.verify(token));
    // Revoking a name with no token in force is refused with status 8.
    expectOneLineError(run({"--token-revoke", "billing"}), 8,
                       QStringLiteral("no token named \"billing\" is in force"));

    // The name is free again; the list keeps the revoked token, with its time.
    const QString again = add(QStringLiteral("billing"), QStringLiteral("send"));
    // Reusing the name gives a new token, never the revoked one.
    EXPECT_NE(again, token);
    EXPECT_TRUE(store.verify(again));
    // The old token stays refused even though a token of its name is in force again.
    EXPECT_FALSE(store.verify(token));

    const ToolRun json = run({"--token-list", "--json"});
    ASSERT_EQ(json.code, 0) << json.err.toStdString();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json.out.toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json.out.toStdString();
    const QJsonArray all = doc.array();
    // Three rows: the revoked billing is kept alongside ops and the new billing.
    ASSERT_EQ(all.size(), 3);
    // The first row is the original billing, the only token with all three times set.
    const QJsonObject first = all[0].toObject();
    EXPECT_EQ(first.value("name").toString(), QStringLiteral("billing"));
    EXPECT_EQ(first.value("rights").toArray(), (QJsonArray{"send", "read"}));
    for (const char* key : {"created", "lastUsed", "revoked"}) {
        const QString when = first.value(key).toString();
        // ISO 8601 with the offset from UTC, as smsdp-api gives its times.
        EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d([+-]\\d\\d:\\d\\d|Z)$"))
                        .match(when)
                        .hasMatch())
            << key << ": " << when.toStdString();
        // The pattern alone would pass a month of 13; parsing checks the value too.
        EXPECT_TRUE(QDateTime::fromString(when, Qt::ISODate).isValid()) << key;
    }
    EXPECT_EQ(all[1].toObject().value("name").toString(), QStringLiteral("ops"));
    EXPECT_EQ(all[1].toObject().value("rights").toArray(), QJsonArray{"admin"});
    // ops was never verified, so it has no last use; both unset times are JSON null, not absent or
    // empty.
    EXPECT_TRUE(all[1].toObject().value("lastUsed").isNull());
    EXPECT_TRUE(all[1].toObject().value("revoked").isNull());
    EXPECT_EQ(all[2].toObject().value("name").toString(), QStringLiteral("billing"));
    // The reused name's row is the one in force.
    EXPECT_TRUE(all[2].toObject().value("revoked").isNull());
    EXPECT_FALSE(json.out.contains(secret));
}

// Several smsdp-send started at once for one name: the database's unique
// index lets exactly one make it; the others are told the name is taken.
TEST_P(TokenCommand, OfOneNameMadeAtOnceExactlyOneIsMade) {
    // All processes are started before any is waited on, so their adds overlap.
    constexpr int kProcesses = 8;
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < kProcesses; ++i) {
        runs.push_back(std::make_unique<QProcess>());
        // QProcess directly, because runSendTool waits for each run to finish before returning.
        runs.back()->start(QStringLiteral(SMSDP_SEND_PROGRAM),
                           {"--config", cfg, "--token-add", "race", "--rights", "send"});
    }
    int made = 0, taken = 0;
    QString token;
    for (auto& p : runs) {
        ASSERT_TRUE(p->waitForFinished(30000));
        const QString err = QString::fromUtf8(p->readAllStandardError());
        if (p->exitCode() == 0) {
            ++made;
            // The token's characters are all ASCII, so Latin-1 reads them unchanged.
            token = QString::fromLatin1(p->readAllStandardOutput()).trimmed();
        } else {
            EXPECT_EQ(p->exitCode(), 8) << err.toStdString();
            EXPECT_TRUE(err.contains(QStringLiteral("in force already"))) << err.toStdString();
            // A loser prints no token at all.
            EXPECT_EQ(p->readAllStandardOutput(), QByteArray());
            ++taken;
        }
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(taken, kProcesses - 1);
    ApiTokenStore store(t->db());
    // The losers left no rows behind, revoked or not.
    EXPECT_EQ(store.list().size(), 1u);
    EXPECT_TRUE(store.verify(token));
}

TEST_P(TokenCommand, ADatabaseWithoutTheTableIsRefusedWithWhereItsStatementsAre) {
    // Dropped with admin rights, as the tool's own connection need not be allowed to.
    t->admin(QStringLiteral("drop table ApiTokens"));
    // Each of the three commands fails the same way, with status 4 and the missing table named.
    for (const QStringList& args : {QStringList{"--token-add", "a", "--rights", "send"},
                                    QStringList{"--token-list"}, QStringList{"--token-revoke", "a"}})
        expectOneLineError(run(args), 4, QStringLiteral("no table ApiTokens"));
}

// Every TokenCommand test runs once on SQLite and once on PostgreSQL, each named by engineName.
INSTANTIATE_TEST_SUITE_P(Engines, TokenCommand, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(engineName(info.param)); });

TEST(TokenCommandUse, WrongUsesHaveTheirExitStatusAndMakeNoToken) {
    TestDb t(Engine::Sqlite);
    QTemporaryDir dir;
    const QString cfg = writeSettings(dir, t.connectionString());
    // A separate directory, because writeSettings always writes sys.ini and one directory would
    // overwrite cfg.
    QTemporaryDir deadDir;
    // A server that is not there: the connection is refused at once.
    const QString dead = writeSettings(deadDir, QStringLiteral("postgresql://smsdp@127.0.0.1:9/smsdp"));
    // Each case gives its label for the trace, the full argument list, the expected status and a
    // fragment of the error.
    const struct {
        const char* what;
        QStringList args;
        int code;
        const char* message;
    } cases[] = {
        {"add without rights", {"--config", cfg, "--token-add", "a"}, 2, "--token-add needs --rights"},
        {"rights alone",
         {"--config", cfg, "--rights", "send", "1", "x"},
         2,
         "--rights goes with --token-add"},
        {"a blank in the name",
         {"--config", cfg, "--token-add", "a b", "--rights", "send"},
         2,
         "no token name"},
        {"a name too long",
         {"--config", cfg, "--token-add", QString(101, u'n'), "--rights", "send"},
         2,
         "1 to 100 letters"},
        {"an unknown right",
         {"--config", cfg, "--token-add", "a", "--rights", "send,write"},
         2,
         "unknown right \"write\""},
        {"no right", {"--config", cfg, "--token-add", "a", "--rights", ""}, 2, "an empty right"},
        {"add with json",
         {"--config", cfg, "--token-add", "a", "--rights", "send", "--json"},
         2,
         "--json goes with --status or --token-list"},
        {"add with a number",
         {"--config", cfg, "--token-add", "a", "--rights", "send", "1", "x"},
         2,
         "--token-add takes no NUMBER or TEXT"},
        {"add with a user",
         {"--config", cfg, "--token-add", "a", "--rights", "send", "--user", "u"},
         2,
         "--user does not go with --token-add"},
        {"two modes",
         {"--config", cfg, "--token-add", "a", "--rights", "send", "--token-list"},
         2,
         "only one of"},
        {"status and list", {"--config", cfg, "--status", "--token-list"}, 2, "only one of"},
        {"list with max-age",
         {"--config", cfg, "--token-list", "--max-age", "5"},
         2,
         "--max-age does not go with --token-list"},
        {"add twice",
         {"--config", cfg, "--token-add", "a", "--token-add", "b", "--rights", "send"},
         2,
         "--token-add given more than once"},
        {"revoke without a name", {"--config", cfg, "--token-revoke="}, 2, "--token-revoke needs a NAME"},
        {"revoke of no token", {"--config", cfg, "--token-revoke", "nobody"}, 8, "no token named \"nobody\""},
        {"settings missing", {"--config", "/nonexistent/sys.ini", "--token-list"}, 3, "does not exist"},
        {"add on a dead server",
         {"--config", dead, "--token-add", "a", "--rights", "send"},
         4,
         "smsdp-send: "},
        {"list on a dead server", {"--config", dead, "--token-list"}, 4, "smsdp-send: "},
        {"revoke on a dead server", {"--config", dead, "--token-revoke", "a"}, 4, "smsdp-send: "},
    };
    // SCOPED_TRACE adds the case's label to any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectOneLineError(runSendTool(c.args), c.code, QString::fromUtf8(c.message));
    }
    // No case made a row, not even those that reached the database.
    EXPECT_TRUE(ApiTokenStore(t.db()).list().empty());
}

// A token that cannot reach standard output (a full disk) is held by nobody:
// it is revoked again, and its name is free.
TEST(TokenCommandUse, ATokenThatCannotBeWrittenOutIsRevokedAgain) {
    TestDb t(Engine::Sqlite);
    QTemporaryDir dir;
    const QString cfg = writeSettings(dir, t.connectionString());
    QProcess p;
    // Every write to /dev/full fails with no space left, so the token can never be printed.
    p.setStandardOutputFile(QStringLiteral("/dev/full"));
    p.start(QStringLiteral(SMSDP_SEND_PROGRAM), {"--config", cfg, "--token-add", "lost", "--rights", "send"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    // Status 9 is kept for an add whose token could not be written out.
    EXPECT_EQ(p.exitCode(), 9);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("it was revoked again"))) << err.toStdString();
    // The error does not carry the token in its place.
    EXPECT_FALSE(err.contains(QStringLiteral("smsdp_"))) << err.toStdString();

    // The row was written before the print failed, and is kept with its revocation time.
    const std::vector<ApiToken> tokens = ApiTokenStore(t.db()).list();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens[0].revoked.isValid());
    // The name is free again, as the revoked row does not hold it.
    const ToolRun again = runSendTool({"--config", cfg, "--token-add", "lost", "--rights", "send"});
    EXPECT_EQ(again.code, 0) << again.err.toStdString();
}

TEST(TokenCommandUse, HelpNamesTheOptionsAndTheirExitStatuses) {
    const ToolRun help = runSendTool({"--help"});
    EXPECT_EQ(help.code, 0);
    // The two status lines are matched by their leading spaces, number and option, as the help
    // lays them out.
    for (const char* line : {"--token-add NAME --rights RIGHTS", "--token-list [--config PATH] [--json]",
                             "--token-revoke NAME", "  8  --token-add", "  9  --token-add"})
        EXPECT_TRUE(help.out.contains(QString::fromUtf8(line))) << line;
}

}  // namespace
