// The table ApiTokens on SQLite and PostgreSQL: a token is shown once and
// only its hash is kept; it is found by the ID it carries and its secret
// compared whole; a revoked one is refused and its name free again; a name
// is unique among the tokens in force; LastUsed is written at most once a
// minute.
#include "tests/support/TestDb.h"

#include "core/ApiTokenStore.h"
#include "core/SqlRows.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <functional>
#include <gtest/gtest.h>

using namespace smsdp;
using namespace smsdp::test;

namespace {

class ApiTokens : public ::testing::TestWithParam<Engine> {
protected:
    // Skips the case when its engine cannot be reached, and otherwise gives each case a fresh
    // database. The store is built on that database, so `t` must exist first. Because `store` is
    // declared after `t`, C++ destroys the store before the database.
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
        store = std::make_unique<ApiTokenStore>(t->db());
    }

    // Every column of every row, as text.
    QStringList tableText() {
        // Flattens every row into bare cell texts with no column names, so the callers can only
        // check what a cell contains.
        QSqlQuery q = t->db().run(QStringLiteral("select * from ApiTokens"));
        QStringList cells;
        while (nextRow(t->db(), q))
            for (int i = 0; i < q.record().count(); ++i)
                cells << q.value(i).toString();
        return cells;
    }

    QString storedHash(const QString& name) {
        QSqlQuery q = t->db().run(QStringLiteral("select Hash from ApiTokens where Name = ?"), {name});
        // Reads the Hash of the row with this name. Only the first row is read.
        return readFirstRow(t->db(), q, 1)[0].toString();
    }

    std::unique_ptr<TestDb> t;
    std::unique_ptr<ApiTokenStore> store;
};

QString secretOf(const QString& token) {
    // Takes everything from the third '_'-separated field to the end, so a secret that itself
    // holds '_' stays whole: "smsdp_12_ab_cd" gives "ab_cd".
    return token.section(u'_', 2);
}

// The token with its character at `at` changed.
QString flipped(QString token, qsizetype at) {
    // Swaps 'A' for 'B' and anything else for 'A', so the character always changes. The token is
    // taken by value, so the caller's string is untouched.
    token[at] = token[at] == u'A' ? u'B' : u'A';
    return token;
}

TEST_P(ApiTokens, ShownOnceKeptAsHashVerifiedAndRevoked) {
    const QString token = store->add(QStringLiteral("billing"), {kRightSend, kRightRead});
    // The ID is a positive number with no leading zero. The secret is 43 base64url characters, the
    // unpadded length of 32 bytes.
    static const QRegularExpression form(QStringLiteral("^smsdp_[1-9][0-9]*_[A-Za-z0-9_-]{43}$"));
    EXPECT_TRUE(form.match(token).hasMatch()) << token.toStdString();

    // Neither the token nor its secret is in the table; the hash of the secret is.
    const QString secret = secretOf(token);
    // Checks each cell as a substring, so the secret must not show up even inside a longer value.
    for (const QString& cell : tableText()) {
        EXPECT_FALSE(cell.contains(secret)) << cell.toStdString();
        EXPECT_FALSE(cell.contains(token)) << cell.toStdString();
    }
    // Only the secret is hashed, not the prefix or the ID. The stored value is the lowercase hex
    // of its SHA-256.
    EXPECT_EQ(
        storedHash(QStringLiteral("billing")),
        QString::fromLatin1(QCryptographicHash::hash(secret.toLatin1(), QCryptographicHash::Sha256).toHex()));

    const std::optional<ApiToken> found = store->verify(token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, QStringLiteral("billing"));
    EXPECT_EQ(found->rights, (QStringList{kRightSend, kRightRead}));
    EXPECT_TRUE(found->created.isValid());
    EXPECT_FALSE(found->revoked.isValid());

    // A second token of another name has its own secret.
    const QString other = store->add(QStringLiteral("reports"), {kRightRead});
    EXPECT_NE(secretOf(other), secret);

    // A first revoke reports true. Revoking a token that is already revoked reports false and
    // changes nothing.
    EXPECT_TRUE(store->revoke(QStringLiteral("billing")));
    EXPECT_FALSE(store->verify(token));
    EXPECT_FALSE(store->revoke(QStringLiteral("billing")));
    EXPECT_TRUE(store->verify(other));

    // The name is free again; the revoked token stays refused.
    const QString again = store->add(QStringLiteral("billing"), {kRightAdmin});
    // Reusing a name makes a new token and a new row. The revoked token does not come back to
    // life.
    EXPECT_NE(again, token);
    EXPECT_FALSE(store->verify(token));
    ASSERT_TRUE(store->verify(again));
    EXPECT_EQ(store->verify(again)->rights, QStringList{kRightAdmin});

    // The list keeps revoked rows too, in the order the tokens were added: the old "billing", then
    // "reports", then the new "billing".
    const std::vector<ApiToken> all = store->list();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, QStringLiteral("billing"));
    EXPECT_TRUE(all[0].revoked.isValid());
    EXPECT_EQ(all[1].name, QStringLiteral("reports"));
    EXPECT_FALSE(all[1].revoked.isValid());
    EXPECT_EQ(all[2].name, QStringLiteral("billing"));
    EXPECT_FALSE(all[2].revoked.isValid());
}

TEST_P(ApiTokens, RefusesEveryTextThatIsNotATokenInForce) {
    const QString token = store->add(QStringLiteral("a"), {kRightSend});
    const QString other = store->add(QStringLiteral("b"), {kRightSend});
    // The ID is the second '_'-separated field.
    const QString id = token.section(u'_', 1, 1);
    const QString secret = secretOf(token);

    // Each text differs from a valid token in one way only: the form, the prefix, the ID, the
    // length or a single character.
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"empty", QString()},
        {"the secret alone", secret},
        {"with its scheme", QStringLiteral("Bearer ") + token},
        {"a blank after it", token + u' '},
        {"the last character changed", flipped(token, token.size() - 1)},
        {"the first character of the secret changed", flipped(token, token.size() - secret.size())},
        {"the secret one shorter", token.chopped(1)},
        {"the secret one longer", token + u'A'},
        {"another token's secret with this ID", QStringLiteral("smsdp_%1_%2").arg(id, secretOf(other))},
        {"an ID without a row", QStringLiteral("smsdp_999999_%1").arg(secret)},
        {"ID zero", QStringLiteral("smsdp_0_%1").arg(secret)},
        {"an ID with a sign", QStringLiteral("smsdp_+%1_%2").arg(id, secret)},
        {"an ID too long for a number", QStringLiteral("smsdp_9999999999999999999_%1").arg(secret)},
        {"no ID", QStringLiteral("smsdp__%1").arg(secret)},
        {"another prefix", QStringLiteral("smsdq_%1_%2").arg(id, secret)},
        {"the prefix in capitals", QStringLiteral("SMSDP_%1_%2").arg(id, secret)},
        {"a character outside base64url", token.chopped(1) + u'='},
        {"a non-ASCII character", token.chopped(1) + QChar(0x00e9)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(store->verify(c.text)) << c.what;
    // None of the refused texts above stops the real token from verifying.
    EXPECT_TRUE(store->verify(token));
}

TEST_P(ApiTokens, NamesAndRights) {
    // Dots, hyphens, digits and underscores are all accepted in a name.
    store->add(QStringLiteral("ops.team-1_a"), {kRightRead});
    EXPECT_THROW(store->add(QStringLiteral("ops.team-1_a"), {kRightSend}), TokenNameInUse);
    // Names differ by case: the names in force are compared as written.
    EXPECT_NO_THROW(store->add(QStringLiteral("OPS.team-1_a"), {kRightSend}));

    // A name of exactly kNameMaxChars characters is accepted, and one more character makes it
    // invalid.
    const QString longest(ApiTokenStore::kNameMaxChars, u'n');
    EXPECT_NO_THROW(store->add(longest, {kRightSend}));
    for (const QString& bad : {QString(), longest + u'n', QStringLiteral("two words"), QStringLiteral("a/b"),
                               QStringLiteral("名字"), QStringLiteral("a\nb"), QStringLiteral("a,b")}) {
        // A malformed name fails validName and makes add throw invalid_argument, not
        // TokenNameInUse.
        EXPECT_FALSE(ApiTokenStore::validName(bad)) << bad.toStdString();
        EXPECT_THROW(store->add(bad, {kRightSend}), std::invalid_argument) << bad.toStdString();
    }
    // These rights lists are refused: an empty list, an unknown right, an empty entry, and a right
    // in the wrong case.
    for (const QStringList& bad : {QStringList{}, QStringList{QStringLiteral("write")},
                                   QStringList{QString()}, QStringList{kRightSend, QStringLiteral("Admin")}})
        EXPECT_THROW(store->add(QStringLiteral("r"), bad), std::invalid_argument)
            << bad.join(u',').toStdString();
    // Three rows: the first lowercase name, its uppercase twin and the longest name. Every refused
    // add left no row.
    EXPECT_EQ(store->list().size(), 3u);

    const struct {
        const char* text;
        QStringList rights;
    } lists[] = {
        {"send", {kRightSend}},
        {"read,send", {kRightSend, kRightRead}},
        {" admin , read ,admin", {kRightRead, kRightAdmin}},
        {"send,read,admin", {kRightSend, kRightRead, kRightAdmin}},
    };
    // parseRights trims blanks, drops duplicates and returns the rights in the fixed order send,
    // read, admin. So " admin , read ,admin" gives {read, admin}.
    for (const auto& l : lists)
        EXPECT_EQ(ApiTokenStore::parseRights(QString::fromUtf8(l.text)), l.rights) << l.text;
    // Empty entries, a trailing comma, another separator and unknown words are all refused.
    for (const char* bad : {"", ",", "send,", "send;read", "all"})
        EXPECT_THROW(ApiTokenStore::parseRights(QString::fromUtf8(bad)), std::invalid_argument) << bad;
}

// Admin implies send and read. An empty list holds nothing, and an unknown right is never held.
TEST(ApiTokenRights, AdminHoldsSendAndRead) {
    const struct {
        QStringList rights;
        bool send, read, admin;
    } cases[] = {
        {{kRightSend}, true, false, false},
        {{kRightRead}, false, true, false},
        {{kRightSend, kRightRead}, true, true, false},
        {{kRightAdmin}, true, true, true},
        {{}, false, false, false},
    };
    for (const auto& c : cases) {
        ApiToken t;
        t.rights = c.rights;
        const std::string list = c.rights.join(u',').toStdString();
        EXPECT_EQ(t.holds(kRightSend), c.send) << list;
        EXPECT_EQ(t.holds(kRightRead), c.read) << list;
        EXPECT_EQ(t.holds(kRightAdmin), c.admin) << list;
        EXPECT_FALSE(t.holds(QStringLiteral("other"))) << list;
    }
}

TEST_P(ApiTokens, LastUsedIsWrittenAtMostOnceAMinute) {
    const QString token = store->add(QStringLiteral("busy"), {kRightSend});
    ASSERT_FALSE(store->list()[0].lastUsed.isValid());
    // The clock is set a day ahead, well after the token was created.
    const QDateTime clock = QDateTime::currentDateTime().addDays(1);
    // t0 is cut to a whole second, so the equality checks hold even where the stored time keeps no
    // milliseconds.
    const QDateTime t0 = clock.addMSecs(-clock.time().msec());
    auto lastUsed = [&] { return store->list()[0].lastUsed; };

    // The first use writes t0. A use at kLastUsedEveryS - 1 seconds later keeps t0. A use at
    // exactly kLastUsedEveryS seconds writes the new time.
    ASSERT_TRUE(store->verify(token, t0));
    EXPECT_EQ(lastUsed(), t0);
    ASSERT_TRUE(store->verify(token, t0.addSecs(ApiTokenStore::kLastUsedEveryS - 1)));
    EXPECT_EQ(lastUsed(), t0);
    ASSERT_TRUE(store->verify(token, t0.addSecs(ApiTokenStore::kLastUsedEveryS)));
    EXPECT_EQ(lastUsed(), t0.addSecs(ApiTokenStore::kLastUsedEveryS));

    // A refused text notes nothing.
    EXPECT_FALSE(store->verify(flipped(token, token.size() - 1), t0.addDays(1)));
    EXPECT_EQ(lastUsed(), t0.addSecs(ApiTokenStore::kLastUsedEveryS));
}

// A second connection (another smsdp-send, another API process) sees the
// same table: a token made on one is verified on the other, a revoke on one
// refuses it on the other at the next request.
TEST_P(ApiTokens, AnotherConnectionSeesTheSameTokens) {
    // The second connection is independent, opened from the same connection string.
    Database second(QStringLiteral("second"));
    second.setConnectionString(t->connectionString());
    second.open();
    ApiTokenStore there(second);
    const QString token = store->add(QStringLiteral("shared"), {kRightSend});
    ASSERT_TRUE(there.verify(token));
    // Name uniqueness is enforced across connections, not within one store's own view.
    EXPECT_THROW(there.add(QStringLiteral("shared"), {kRightRead}), TokenNameInUse);
    ASSERT_TRUE(store->revoke(QStringLiteral("shared")));
    // The revoke through the first connection takes effect at once on the second.
    EXPECT_FALSE(there.verify(token));
}

TEST_P(ApiTokens, ADatabaseWithoutTheTableRefusesForGood) {
    const QString token = store->add(QStringLiteral("gone"), {kRightSend});
    // The table is dropped through the admin connection. The store's connection is then closed, so
    // each call below must go to the database again.
    t->admin(QStringLiteral("drop table ApiTokens"));
    t->db().close();
    // Each of the four calls must throw. An error other than DbError escapes the loop and fails
    // the case.
    for (const auto& call : std::initializer_list<std::function<void()>>{
             [&] { store->verify(token); }, [&] { store->add(QStringLiteral("x"), {kRightSend}); },
             [&] { store->list(); }, [&] { store->revoke(QStringLiteral("gone")); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            // A missing table must come back as permanent, and its text must name the table.
            EXPECT_TRUE(e.permanent()) << e.text().toStdString();
            EXPECT_TRUE(e.text().contains(QStringLiteral("no table ApiTokens"))) << e.text().toStdString();
        }
    }
}

// Each case runs once per engine, named by engineName. SetUp skips an engine that cannot be
// reached.
INSTANTIATE_TEST_SUITE_P(Engines, ApiTokens,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace
