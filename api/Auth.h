// Who calls: the Bearer token of a request checked against ApiTokens
// (core/ApiTokenStore.h), its rights, and a per-token request rate.
//
// The header is "Authorization: Bearer TOKEN" (RFC 6750, 2.1: the scheme
// in any case, one or more blanks, the token, nothing after it). A token in
// the query or the body is not taken: URLs end up in logs. In order:
//  - no header, or one of another form, or a token unknown, revoked or
//    mistyped: 401;
//  - the token past its rate (api/RateLimiter.h): 429 with Retry-After
//    (RFC 6585, 4), counted before the right, as every request of the token
//    is one;
//  - the token without the right the route needs (admin holds send and
//    read): 403.
// No text here, nor any log line, carries the token.
#pragma once

#include "api/Http.h"
#include "api/RateLimiter.h"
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
    // With 401 and 403: the WWW-Authenticate value (RFC 6750, 3), its error
    // attribute saying why ("invalid_token", "insufficient_scope"; none when
    // the request had no credentials).
    QByteArray challenge;
};

class Auth {
public:
    // perMinute: requests a token may make in a minute (0: no limit), in a
    // bucket that refills evenly.
    Auth(Database& db, int perMinute);
    Auth(Database& db, int perMinute, RateLimiter::Clock clock);  // tests

    // Throws DbError when the database fails (the router answers for it).
    AuthResult check(const HttpRequest& request, Right needed);

    // Kannel's username/password pair: the username is a token's name and
    // the password the token itself; the token must hold `send`. Throws
    // DbError.
    AuthResult checkNamePassword(const QString& name, const QString& password);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The right's word in ApiTokens.Rights ("send", "read", "admin"; empty for
// Right::None).
QString rightWord(Right right);

}  // namespace smsdp::api
