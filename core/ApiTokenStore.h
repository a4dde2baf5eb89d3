// The table ApiTokens: the tokens that callers of smsdp-api present as
// "Authorization: Bearer TOKEN". Only a hash of each token is stored; the
// token itself is shown once, when it is made (smsdp-send --token-add).
//
// A token reads "smsdp_<id>_<secret>": <id> finds its row, <secret> (32
// random bytes, base64url) is what is hashed (SHA-256) and compared in
// constant time. Rights are "send", "read" and "admin" (admin holds the
// other two).
#pragma once

#include "core/Database.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace smsdp {

struct ApiToken {
    QString name;
    QStringList rights;  // of "send", "read", "admin"
    QDateTime created;
    QDateTime lastUsed;  // null: never
    QDateTime revoked;   // null: in force
};

class ApiTokenStore {
public:
    explicit ApiTokenStore(Database& db);

    // A new token of that name (unique among tokens in force; at most 100
    // characters) with those rights; returns the token text. Throws DbError,
    // and std::invalid_argument for a bad name or right.
    QString add(const QString& name, const QStringList& rights);
    std::vector<ApiToken> list();
    bool revoke(const QString& name);  // false: no such token in force

    // The token in force that `token` is, or none. Notes its use (LastUsed,
    // written at most once a minute per token).
    std::optional<ApiToken> verify(const QString& token);

private:
    Database& db_;
};

}  // namespace smsdp
