// Who calls: the Bearer token of a request checked against ApiTokens
// (core/ApiTokenStore.h), its rights, and a per-token request rate.
#pragma once

#include "api/Http.h"
#include "api/Router.h"

#include <QString>
#include <memory>
#include <optional>

namespace smsdp {
class Database;
}

namespace smsdp::api {

struct AuthResult {
    int status = 200;                // 200, or 401 / 403 / 429 to answer at once
    QString token;                   // the token's name when known
    std::optional<int> retryAfterS;  // with 429
    QString message;                 // for the error body; never the token
};

class Auth {
public:
    // perMinute: requests a token may make in a minute (0: no limit), in a
    // bucket that refills evenly.
    Auth(Database& db, int perMinute);

    AuthResult check(const HttpRequest& request, Right needed);

    // Kannel's username/password pair: the username is a token's name and
    // the password the token itself; the token must hold `send`.
    AuthResult checkNamePassword(const QString& name, const QString& password);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace smsdp::api
