// The table ApiTokens: the tokens that callers of smsdp-api present as
// "Authorization: Bearer TOKEN". Only a hash of each token is stored; the
// token itself is shown once, when it is made (smsdp-send --token-add).
//
// A token reads "smsdp_<id>_<secret>": <id> finds its row, <secret> (32
// random bytes from the system's cryptographic source, base64url without
// padding: 43 characters) is what is hashed (SHA-256) and compared in
// constant time. The secret is long and random, so a fast hash is enough:
// nobody can guess it, and a stolen table gives no token. Rights are
// "send", "read" and "admin" (admin holds the other two).
#pragma once

#include "core/Database.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>
#include <vector>

namespace smsdp {

inline const QString kRightSend = QStringLiteral("send");
inline const QString kRightRead = QStringLiteral("read");
inline const QString kRightAdmin = QStringLiteral("admin");

struct ApiToken {
    qint64 id = 0;
    QString name;
    QStringList rights;  // of "send", "read", "admin", in that order
    QDateTime created;
    QDateTime lastUsed;  // null: never
    QDateTime revoked;   // null: in force

    // Whether the token may do what `right` allows: admin holds send and read.
    bool holds(const QString& right) const;
};

// add(): a token of that name is in force already.
class TokenNameInUse : public std::invalid_argument {
public:
    explicit TokenNameInUse(const QString& name)
        : std::invalid_argument(
              QStringLiteral("a token named \"%1\" is in force already").arg(name).toStdString()) {}
};

class ApiTokenStore {
public:
    static constexpr int kNameMaxChars = 100;
    // LastUsed is written at most this often per token, so that a busy
    // token does not turn every request into a write.
    static constexpr int kLastUsedEveryS = 60;

    explicit ApiTokenStore(Database& db);

    // Whether `name` can name a token: 1 to 100 ASCII letters, digits, ".",
    // "-" and "_" (it appears in log lines and in Kannel's URLs as it is).
    static bool validName(const QString& name);
    // The rights of a list "send,read" (blanks around each ignored, repeats
    // dropped), in the order send, read, admin. Throws std::invalid_argument
    // naming the first unknown right, or for an empty list.
    static QStringList parseRights(const QString& text);

    // A new token of that name (unique among tokens in force; at most 100
    // characters) with those rights; returns the token text. Throws DbError,
    // TokenNameInUse, and std::invalid_argument for a bad name or right.
    QString add(const QString& name, const QStringList& rights);
    std::vector<ApiToken> list();      // every token, revoked ones too, oldest first
    bool revoke(const QString& name);  // false: no such token in force

    // The token in force that `token` is, or none. Notes its use (LastUsed,
    // written at most once a minute per token). A text that is no token of
    // this form is refused without a statement. Throws DbError.
    std::optional<ApiToken> verify(const QString& token);
    std::optional<ApiToken> verify(const QString& token, const QDateTime& now);

private:
    // `e` again, or, when the table is missing, an error that says where
    // its statements are.
    [[noreturn]] void rethrow(const DbError& e);
    bool nameInForce(const QString& name);

    Database& db_;
};

}  // namespace smsdp
