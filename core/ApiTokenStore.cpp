/*
 * Issues API tokens of the form "smsdp_<ID>_<secret>" and checks presented tokens, keeping only
 * the SHA-256 hex of each secret in ApiTokens. add() checks the name and rights, inserts the row
 * and returns the only full text the caller will ever get. verify() splits a presented text, reads
 * the row by its ID, compares hashes in constant time, refuses revoked tokens and notes the last
 * use at most once per kLastUsedEveryS. Every database failure passes through rethrow(), which
 * turns a permanent error on a missing table into a message naming the schema file.
 */
#include "core/ApiTokenStore.h"

#include "core/ApiTokenSqlTexts.h"
#include "core/SqlRows.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <array>

namespace smsdp {
namespace {

const QString kTokenPrefix = QStringLiteral("smsdp_");
// Generated as eight quint32 words in newSecret(); 256 bits in base64url give 43 characters, since
// 256 / 6 is 42.67.
constexpr int kSecretBytes = 32;
constexpr int kSecretChars = 43;  // 32 bytes in base64url without padding
constexpr int kMaxIdDigits = 18;  // fits a qint64

// The SQLSTATE and SQLite's extended code of a unique index's refusal.
const QString kUniquePostgres = QStringLiteral("23505");
const QString kUniqueSqlite = QStringLiteral("2067");

// Replaces every %T, so kApiTokenUsed's two markers both become casts on PostgreSQL, and the
// parameters must follow the text's order.
QString withTimes(const QString& sql, Dialect d) {
    QString text = sql;
    return text.replace(QStringLiteral("%T"), d == Dialect::Postgres ? QStringLiteral("cast(? as timestamp)")
                                                                     : QStringLiteral("?"));
}

// A time as the time columns take it, in whole seconds: text on SQLite and
// PostgreSQL (which casts it), the driver's timestamp on ODBC.
QVariant timeParam(Dialect d, const QDateTime& t) {
    // Local time with the milliseconds dropped, matching wholeNow(): 12:00:05.734 is stored as
    // 12:00:05.
    const QDateTime local = t.toLocalTime();
    const QDateTime whole = local.addMSecs(-local.time().msec());
    if (d == Dialect::Odbc)
        return whole;
    return whole.toString(kSendTimeFormat);
}

QDateTime wholeNow() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.addMSecs(-now.time().msec());
}

bool isBase64UrlChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
}

QByteArray secretHash(QStringView secret) {
    return QCryptographicHash::hash(secret.toLatin1(), QCryptographicHash::Sha256).toHex();
}

// Equal in a time that depends on the lengths only, never on where the
// first difference lies.
bool equalInConstantTime(const QByteArray& a, const QByteArray& b) {
    // A hash from secretHash() is always 64 hex characters, so only a stored hash of another
    // length stops here.
    if (a.size() != b.size())
        return false;
    // ORs the XOR of every byte pair, so any differing byte leaves diff non-zero, without a branch
    // on the data.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Read through a volatile, so the compiler cannot end the loop early.
    volatile unsigned char result = diff;
    return result == 0;
}

QString newSecret() {
    // 32 / 4 gives eight words.
    std::array<quint32, kSecretBytes / sizeof(quint32)> words;
    QRandomGenerator::system()->generate(words.begin(), words.end());
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), kSecretBytes);
    const QByteArray text = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // Only the word buffer is wiped; bytes, text and the returned string still hold the secret.
    std::fill(words.begin(), words.end(), 0);
    return QString::fromLatin1(text);
}

// The ID and the secret of a token text, or none for a text of another form.
struct TokenParts {
    qint64 id;
    QStringView secret;
};

// "smsdp_42_" followed by 43 base64url characters gives ID 42 and the secret. Only the first "_"
// after the prefix ends the ID, so the secret may itself contain "_".
std::optional<TokenParts> splitToken(const QString& token) {
    if (!token.startsWith(kTokenPrefix))
        return std::nullopt;
    const qsizetype idStart = kTokenPrefix.size();
    const qsizetype idEnd = token.indexOf(u'_', idStart);
    // idEnd is -1 when no "_" follows and equals idStart for an empty ID; both fail the first
    // test.
    if (idEnd <= idStart || idEnd - idStart > kMaxIdDigits)
        return std::nullopt;
    const QStringView digits = QStringView(token).sliced(idStart, idEnd - idStart);
    for (QChar c : digits)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    const QStringView secret = QStringView(token).sliced(idEnd + 1);
    if (secret.size() != kSecretChars)
        return std::nullopt;
    for (QChar c : secret)
        if (!isBase64UrlChar(c))
            return std::nullopt;
    const qint64 id = digits.toLongLong();
    // Refuses ID 0, also written as "000".
    if (id <= 0)
        return std::nullopt;
    return TokenParts{id, secret};
}

// Output follows the order send, read, admin, each right at most once: " admin,send,send" gives
// [send, admin].
QStringList rightsOf(const QString& column) {
    // As stored by add(); an outside writer's list is read the same way,
    // anything unknown in it dropped.
    QStringList rights;
    const QStringList given = column.split(u',', Qt::SkipEmptyParts);
    for (const QString& right : {kRightSend, kRightRead, kRightAdmin})
        for (const QString& g : given)
            if (g.trimmed() == right) {
                rights << right;
                break;
            }
    return rights;
}

}  // namespace

// admin implies send and read; neither of them implies admin.
bool ApiToken::holds(const QString& right) const {
    return rights.contains(right) ||
           ((right == kRightSend || right == kRightRead) && rights.contains(kRightAdmin));
}

ApiTokenStore::ApiTokenStore(Database& db) : db_(db) {}

bool ApiTokenStore::validName(const QString& name) {
    if (name.isEmpty() || name.size() > kNameMaxChars)
        return false;
    for (QChar c : name)
        if (!isBase64UrlChar(c) && c != u'.')
            return false;
    return true;
}

// Splitting without SkipEmptyParts makes an empty text, a trailing comma or ",," throw, and every
// entry must name a known right before the canonical list is built.
QStringList ApiTokenStore::parseRights(const QString& text) {
    const QStringList given = text.split(u',');
    for (const QString& g : given) {
        const QString right = g.trimmed();
        if (right.isEmpty())
            throw std::invalid_argument(
                "an empty right in the list: give send, read or admin, joined by \",\"");
        if (right != kRightSend && right != kRightRead && right != kRightAdmin)
            throw std::invalid_argument(
                QStringLiteral("unknown right \"%1\": the rights are send, read and admin")
                    .arg(right)
                    .toStdString());
    }
    return rightsOf(text);
}

QString ApiTokenStore::add(const QString& name, const QStringList& rights) {
    if (!validName(name))
        throw std::invalid_argument(
            QStringLiteral("a token name is 1 to %1 letters, digits, \".\", \"-\" or \"_\"")
                .arg(kNameMaxChars)
                .toStdString());
    // An empty list joins to "" and is refused; an entry holding commas is split into separate
    // rights.
    const QStringList canonical = parseRights(rights.join(u','));
    const QString secret = newSecret();
    const Dialect d = db_.dialect();
    qint64 id = 0;
    // One statement where the insert can give the new ID back: a refused
    // insert then leaves no transaction behind to roll back.
    try {
        const QVariantList values = {name, QString::fromLatin1(secretHash(secret)), canonical.join(u','),
                                     timeParam(d, wholeNow())};
        QVariantList row;
        // ODBC has no RETURNING clause, so the ID is read back by name within the same
        // transaction; the unique index on names in force leaves that select only the row just
        // inserted.
        if (d == Dialect::Odbc) {
            Transaction tx(db_);
            db_.run(withTimes(sql::kApiTokenInsert, d), values).finish();
            QSqlQuery find = db_.run(sql::kApiTokenIdInForce, {name});
            row = readFirstRow(db_, find, 1);
            tx.commit();
        } else {
            QSqlQuery insert = db_.run(withTimes(sql::kApiTokenInsert + sql::kApiTokenReturning, d), values);
            row = readFirstRow(db_, insert, 1);
        }
        // A null ID means the row could not be read back.
        if (row[0].isNull())
            throw DbError(QStringLiteral("the new token of %1 cannot be read back").arg(name));
        id = row[0].toLongLong();
    } catch (const DbError& e) {
        // When an ODBC driver's general code gives no hint, a permanent error counts as a name
        // clash only if the name is found in force.
        if (e.code() == kUniquePostgres || e.code() == kUniqueSqlite || (e.permanent() && nameInForce(name)))
            throw TokenNameInUse(name);
        rethrow(e);
    }
    // The secret is returned here and stored nowhere but as its hash.
    return kTokenPrefix + QString::number(id) + u'_' + secret;
}

std::vector<ApiToken> ApiTokenStore::list() {
    try {
        QSqlQuery q = db_.run(sql::kApiTokensAll);
        return readRows(db_, q, [](const QSqlQuery& row) {
            ApiToken t;
            t.id = row.value(0).toLongLong();
            t.name = row.value(1).toString();
            t.rights = rightsOf(row.value(2).toString());
            t.created = localTime(row.value(3));
            t.lastUsed = localTime(row.value(4));
            t.revoked = localTime(row.value(5));
            return t;
        });
    } catch (const DbError& e) {
        rethrow(e);
    }
}

bool ApiTokenStore::revoke(const QString& name) {
    try {
        const Dialect d = db_.dialect();
        QSqlQuery q = db_.run(withTimes(sql::kApiTokenRevoke, d), {timeParam(d, wholeNow()), name});
        // The affected count is read before finish(). false when no token of that name is in
        // force, including one already revoked.
        const int rows = q.numRowsAffected();
        q.finish();
        return rows > 0;
    } catch (const DbError& e) {
        rethrow(e);
    }
}

std::optional<ApiToken> ApiTokenStore::verify(const QString& token) {
    return verify(token, wholeNow());
}

std::optional<ApiToken> ApiTokenStore::verify(const QString& token, const QDateTime& now) {
    const std::optional<TokenParts> parts = splitToken(token);
    if (!parts)
        return std::nullopt;
    struct Found {
        ApiToken token;
        QByteArray hash;
    };
    std::vector<Found> rows;
    try {
        QSqlQuery& q = db_.runCached(sql::kApiTokenById, {parts->id});
        rows = readRows(db_, q, [](const QSqlQuery& row) {
            Found f;
            f.token.id = row.value(0).toLongLong();
            f.token.name = row.value(1).toString();
            // secretHash() gives lowercase hex; lowering the stored text lets a hash written in
            // uppercase by another writer still match.
            f.hash = row.value(2).toString().toLatin1().toLower();
            f.token.rights = rightsOf(row.value(3).toString());
            f.token.created = localTime(row.value(4));
            f.token.lastUsed = localTime(row.value(5));
            f.token.revoked = localTime(row.value(6));
            return f;
        });
    } catch (const DbError& e) {
        rethrow(e);
    }
    if (rows.empty())
        return std::nullopt;
    // Only the first row read is used.
    Found found = rows.front();
    // A wrong secret and a revoked token both give nullopt, so the caller cannot tell them apart.
    if (!equalInConstantTime(secretHash(parts->secret), found.hash) || found.token.revoked.isValid())
        return std::nullopt;

    // A last use exactly kLastUsedEveryS seconds ago falls on the cut-off and is noted again,
    // because the test is <=.
    const QDateTime cutOff = now.addSecs(-kLastUsedEveryS);
    if (!found.token.lastUsed.isValid() || found.token.lastUsed <= cutOff) {
        // Only a note: a database that takes the read and refuses the write
        // (read-only, a lock held long) still lets the caller in.
        const Dialect d = db_.dialect();
        try {
            // The statement repeats the cut-off test in the database, so a use noted meanwhile by
            // another process stops this update.
            QSqlQuery& used = db_.runCached(withTimes(sql::kApiTokenUsed, d),
                                            {timeParam(d, now), found.token.id, timeParam(d, cutOff)});
            used.finish();
            // The returned token shows now, even when the update matched no row.
            found.token.lastUsed = now;
        } catch (const DbError& e) {
            db_.warnOnce(
                QStringLiteral("ApiTokens.LastUsed"),
                QStringLiteral("cannot note the last use of a token in ApiTokens: %1").arg(e.text()));
        }
    }
    return found.token;
}

bool ApiTokenStore::nameInForce(const QString& name) {
    // Asked after a refusal whose code does not tell (an ODBC driver's
    // general one): whatever fails here leaves the first error to be told.
    try {
        QSqlQuery q = db_.run(sql::kApiTokenIdInForce, {name});
        // A null first value is taken to mean that no token of this name is in force.
        return !readFirstRow(db_, q, 1)[0].isNull();
    } catch (const DbError&) {
        return false;
    }
}

void ApiTokenStore::rethrow(const DbError& e) {
    // Only a permanent error outside a transaction is probed; the column cache is dropped first so
    // columnsOf() asks the database afresh, and its failure is taken as a missing table.
    if (e.permanent() && !db_.inTransaction()) {
        db_.forgetColumns(sql::kApiTokens);
        bool missing = false;
        try {
            db_.columnsOf(sql::kApiTokens);
        } catch (const DbError&) {
            missing = true;
        }
        // PostgreSQL is pointed at postgresql.sql, and every other dialect, ODBC included, at
        // sqlite.sql. The first error's text and code are kept.
        if (missing)
            throw DbError(
                QStringLiteral("the database has no table ApiTokens: create it with its statements at "
                               "the end of schema/%1 (%2)")
                    .arg(db_.dialect() == Dialect::Postgres ? QStringLiteral("postgresql.sql")
                                                            : QStringLiteral("sqlite.sql"),
                         e.text()),
                DbError::Kind::Permanent, e.code());
    }
    // Any other error is thrown again as a copy of type DbError.
    throw e;
}

}  // namespace smsdp
