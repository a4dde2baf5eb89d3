/*
 * Decides whether a request may go on. Auth::check finds the single Authorization header, splits
 * it into a scheme and a b64token, and verifies the token through ApiTokenStore. A token that is
 * found goes to Impl::admit, which charges the token's rate limiter first and only then checks its
 * right. checkNamePassword joins the same path at the store lookup, with the password as the token
 * and Right::Send as the need. Every refusal is built by refused() with a status, a message and,
 * for 401 and 403, a WWW-Authenticate value. One store and one limiter serve every call through
 * the shared Impl.
 */
#include "api/Auth.h"

#include "core/ApiTokenStore.h"
#include "core/Database.h"

namespace smsdp::api {
namespace {

const QByteArray kRealm = "Bearer realm=\"smsdp\"";

QByteArray challenge(const char* error) {
    // For "invalid_token" this gives: Bearer realm="smsdp", error="invalid_token".
    return kRealm + ", error=\"" + error + '"';
}

AuthResult refused(int status, const QString& message, const QByteArray& challengeValue) {
    AuthResult r;
    r.status = status;
    r.message = message;
    r.challenge = challengeValue;
    return r;
}

// Unknown, revoked and mistyped tokens all get this one answer, so the reply does not tell the
// three apart.
AuthResult invalidToken() {
    return refused(401, QStringLiteral("the token is not valid: unknown, revoked or mistyped"),
                   challenge("invalid_token"));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// b64token (RFC 6750, 2.1): 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
bool isB64Token(const QByteArray& s) {
    // The first loop consumes the plain characters, and only '=' may follow them. For "abc==", i
    // stops at 3 and the two '=' pass. "ab=c" fails on the 'c', and "=" alone fails because i
    // stays 0.
    qsizetype i = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
        if (!plain)
            break;
    }
    if (i == 0)
        return false;
    for (; i < s.size(); ++i)
        if (s[i] != '=')
            return false;
    return true;
}

// An Authorization value: its scheme, and the token when the scheme is
// Bearer and the rest is one token.
struct Credentials {
    bool bearer = false;
    std::optional<QByteArray> token;
};

// Only a space, not a tab, ends the scheme, and any run of spaces may follow it. "bearer   abc"
// gives bearer=true and token "abc". "Bearer" alone gives bearer=true with no token, which check
// answers as an invalid token. "Bearer a b" fails isB64Token, so it has no token either.
Credentials readCredentials(QByteArray value) {
    // The blanks around a field value are no part of it (RFC 9110, 5.5).
    qsizetype start = 0, end = value.size();
    while (start < end && isBlank(value[start]))
        ++start;
    while (end > start && isBlank(value[end - 1]))
        --end;
    value = value.sliced(start, end - start);
    const qsizetype space = value.indexOf(' ');
    Credentials c;
    c.bearer = (space < 0 ? value : value.left(space)).compare("Bearer", Qt::CaseInsensitive) == 0;
    if (!c.bearer || space < 0)
        return c;
    qsizetype at = space;
    while (at < value.size() && value[at] == ' ')
        ++at;
    QByteArray token = value.sliced(at);
    if (isB64Token(token))
        c.token = std::move(token);
    return c;
}

}  // namespace

QString rightWord(Right right) {
    switch (right) {
        case Right::Send:
            return kRightSend;
        case Right::Read:
            return kRightRead;
        case Right::Admin:
            return kRightAdmin;
        case Right::None:
            break;
    }
    return {};
}

struct Auth::Impl {
    Impl(Database& db, int perMinute, RateLimiter::Clock clock)
        : store(db), limiter(perMinute, std::move(clock)) {}

    // The rate and the right of a token that is valid.
    AuthResult admit(const ApiToken& token, Right needed) {
        // take() returns the seconds to wait once the token's bucket is empty. The 429 carries no
        // challenge, and retryAfterS gives the caller the wait.
        if (const std::optional<int> wait = limiter.take(token.name)) {
            AuthResult r =
                refused(429,
                        QStringLiteral("the token \"%1\" is past its rate of %2 requests a minute; "
                                       "try again in %3 s")
                            .arg(token.name)
                            .arg(limiter.perMinute())
                            .arg(*wait),
                        {});
            r.token = token.name;
            r.retryAfterS = *wait;
            return r;
        }
        const QString word = rightWord(needed);
        // An empty word (Right::None) skips the right check.
        if (!word.isEmpty() && !token.holds(word)) {
            AuthResult r =
                refused(403, QStringLiteral("the token \"%1\" lacks the right %2").arg(token.name, word),
                        challenge("insufficient_scope") + ", scope=\"" + word.toLatin1() + '"');
            r.token = token.name;
            return r;
        }
        AuthResult r;
        r.token = token.name;
        return r;
    }

    ApiTokenStore store;
    RateLimiter limiter;
};

// Production uses the steady clock, so changes to the wall clock do not move the rate limiter.
Auth::Auth(Database& db, int perMinute) : Auth(db, perMinute, &std::chrono::steady_clock::now) {}

Auth::Auth(Database& db, int perMinute, RateLimiter::Clock clock)
    : impl_(std::make_shared<Impl>(db, perMinute, std::move(clock))) {}

AuthResult Auth::check(const HttpRequest& request, Right needed) {
    // A route that needs no right is let through without looking at any header and without
    // touching the limiter; the result has status 200 and no token name.
    if (needed == Right::None)
        return {};
    // Every Authorization header is counted rather than the first one taken by header(). Two
    // headers are refused even when one of them holds a valid token.
    int headers = 0;
    QByteArray value;
    for (const auto& [name, v] : request.headers)
        if (name.compare("Authorization", Qt::CaseInsensitive) == 0) {
            ++headers;
            value = v;
        }
    // Without Bearer credentials the challenge only says what to send; with
    // Bearer ones that are not a token's, it says the token is the fault.
    if (headers == 0)
        return refused(401, QStringLiteral("a token is needed: Authorization: Bearer TOKEN"), kRealm);
    if (headers > 1)
        return refused(401, QStringLiteral("the request has more than one Authorization header"),
                       challenge("invalid_token"));
    const Credentials credentials = readCredentials(value);
    if (!credentials.bearer)
        return refused(401, QStringLiteral("the Authorization header is not \"Bearer TOKEN\""), kRealm);
    if (!credentials.token)
        return invalidToken();
    // isB64Token admitted only ASCII, so the Latin-1 conversion gives back exactly the bytes sent.
    const std::optional<ApiToken> found = impl_->store.verify(QString::fromLatin1(*credentials.token));
    if (!found)
        return invalidToken();
    return impl_->admit(*found, needed);
}

AuthResult Auth::checkNamePassword(const QString& name, const QString& password) {
    // The secret is looked up first and the name compared after, case-sensitively. A wrong name
    // and a wrong password get the same message, and the refusal carries no challenge.
    const std::optional<ApiToken> found = impl_->store.verify(password);
    // The name is no secret: a plain comparison, once the token matched.
    if (!found || found->name != name)
        return refused(
            401, QStringLiteral("the username and password are not a valid token's name and token"), {});
    return impl_->admit(*found, Right::Send);
}

}  // namespace smsdp::api
