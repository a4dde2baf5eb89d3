#include "core/ConnectionString.h"

#include "core/Error.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace smsdp {
namespace {

const QString kSqlitePrefix = QStringLiteral("sqlite:");

// ODBC attributes "key=value;key={value;with;semicolons};..."
struct OdbcAttribute {
    QString key;
    QString value;     // as written, braces included
    qsizetype at = 0;  // where the value starts in the connection string
};

QList<OdbcAttribute> odbcAttributes(const QString& cs) {
    QList<OdbcAttribute> out;
    qsizetype i = 0;
    while (i < cs.size()) {
        qsizetype eq = cs.indexOf(u'=', i);
        qsizetype semi = cs.indexOf(u';', i);
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            if (semi < 0)
                break;
            i = semi + 1;
            continue;
        }
        OdbcAttribute a;
        a.key = cs.mid(i, eq - i).trimmed();
        qsizetype v = eq + 1;
        while (v < cs.size() && cs[v] == u' ')
            ++v;
        qsizetype end;
        if (v < cs.size() && cs[v] == u'{') {
            end = v + 1;
            while (end < cs.size()) {
                if (cs[end] == u'}') {
                    if (end + 1 < cs.size() && cs[end + 1] == u'}') {
                        end += 2;
                        continue;
                    }
                    ++end;
                    break;
                }
                ++end;
            }
            qsizetype s = cs.indexOf(u';', end);
            a.value = cs.mid(v, end - v);
            a.at = v;
            i = s < 0 ? cs.size() : s + 1;
        } else {
            end = cs.indexOf(u';', v);
            if (end < 0)
                end = cs.size();
            qsizetype b = v, e = end;
            while (b < e && cs[b].isSpace())
                ++b;
            while (e > b && cs[e - 1].isSpace())
                --e;
            a.value = cs.mid(b, e - b);
            a.at = b;
            i = end + 1;
        }
        out.append(a);
    }
    return out;
}

bool isOptionKey(const QString& k) {
    if (k.isEmpty())
        return false;
    for (QChar c : k)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'_')
            return false;
    return !k[0].isDigit();
}

// A libpq conninfo value: quoted when it holds blanks, quotes or backslashes.
QString libpqValue(const QString& v) {
    bool plain = !v.isEmpty();
    for (QChar c : v)
        plain = plain && !c.isSpace() && c != u'\'' && c != u'\\';
    if (plain)
        return v;
    QString q = v;
    q.replace(u'\\', QStringLiteral("\\\\"));
    q.replace(u'\'', QStringLiteral("\\'"));
    return u'\'' + q + u'\'';
}

// A key that names a password: PWD, Password, PASSWD, libpq's password and
// sslpassword, in any case.
bool isPasswordKey(QStringView key) {
    const QString k = key.trimmed().toString().toLower();
    return k.endsWith(QStringLiteral("password")) || k.endsWith(QStringLiteral("passwd")) ||
           k.endsWith(QStringLiteral("pwd"));
}

bool isWordChar(QChar c) {
    return (c.unicode() < 128 && c.isLetterOrNumber()) || c == u'_';
}

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

// The end of the longest known secret written at `at`, or `at`; with
// `then`, only a secret followed by that character counts.
qsizetype knownSecretEnd(const QString& text, qsizetype at, const QStringList& secrets, QChar then = {}) {
    for (const QString& s : secrets) {  // longest first
        const qsizetype end = at + s.size();
        if (QStringView(text).sliced(at).startsWith(s) &&
            (then.isNull() || (end < text.size() && text[end] == then)))
            return end;
    }
    return at;
}

// The end of a value that starts at `at` as drivers write one: in braces
// ("}}" is a brace inside), in quotes (a backslash escapes), or up to a
// separator, a quote, a closing parenthesis or a blank.
qsizetype valueEnd(const QString& text, qsizetype at) {
    const qsizetype n = text.size();
    if (at >= n)
        return at;
    const QChar open = text[at];
    if (open == u'{') {
        for (qsizetype i = at + 1; i < n; ++i) {
            if (text[i] == u'}') {
                if (i + 1 < n && text[i + 1] == u'}')
                    ++i;
                else
                    return i + 1;
            }
        }
        return n;
    }
    if (open == u'\'' || open == u'"') {
        for (qsizetype i = at + 1; i < n; ++i) {
            if (text[i] == u'\\')
                ++i;
            else if (text[i] == open)
                return i + 1;
        }
        return n;
    }
    qsizetype i = at;
    while (i < n && !QStringView(u";&\"')").contains(text[i]) && !text[i].isSpace())
        ++i;
    return i;
}

// "password=VALUE", "PWD = {VALUE}", "sslpassword='VALUE'": the values.
QList<SecretSpan> keyValueSpans(const QString& text, const QStringList& secrets) {
    QList<SecretSpan> spans;
    for (qsizetype eq = text.indexOf(u'='); eq >= 0; eq = text.indexOf(u'=', eq + 1)) {
        qsizetype keyEnd = eq;
        while (keyEnd > 0 && isBlank(text[keyEnd - 1]))
            --keyEnd;
        qsizetype keyBegin = keyEnd;
        while (keyBegin > 0 && isWordChar(text[keyBegin - 1]))
            --keyBegin;
        if (keyBegin == keyEnd || !isPasswordKey(QStringView(text).sliced(keyBegin, keyEnd - keyBegin)))
            continue;
        // A known secret may itself begin with some of the blanks.
        qsizetype v = eq + 1;
        for (;; ++v) {
            const qsizetype known = knownSecretEnd(text, v, secrets);
            if (known > v) {
                spans.append({v, known});
                break;
            }
            if (v == text.size() || !isBlank(text[v]))
                break;
        }
        while (v < text.size() && isBlank(text[v]))
            ++v;
        const qsizetype end = valueEnd(text, v);
        if (end > v)
            spans.append({v, end});
    }
    return spans;
}

// "scheme://user:PASSWORD@host": the password of every URL in the text.
QList<SecretSpan> urlPasswordSpans(const QString& text, const QStringList& secrets) {
    QList<SecretSpan> spans;
    const QString sep = QStringLiteral("://");
    for (qsizetype i = text.indexOf(sep); i >= 0; i = text.indexOf(sep, i + sep.size())) {
        const qsizetype start = i + sep.size();
        // The authority as a URL parser reads it, where the text ends it.
        qsizetype end = start;
        while (end < text.size() && !QStringLiteral("/?#\"'<>").contains(text[end]) && !text[end].isSpace())
            ++end;
        const qsizetype atInAuthority = QStringView(text).sliced(start, end - start).lastIndexOf(u'@');
        const qsizetype at = atInAuthority < 0 ? -1 : start + atInAuthority;
        const qsizetype colon = text.indexOf(u':', start);
        if (at >= 0 && colon >= 0 && colon < at)
            spans.append({colon + 1, at});
        // A known password before its "@", whatever characters it holds.
        if (colon >= 0) {
            const QStringView user = QStringView(text).sliced(start, colon - start);
            const bool plainUser = std::none_of(user.begin(), user.end(), [](QChar c) {
                return c == u'/' || c == u'@' || c == u'"' || c == u'\'' || c.isSpace();
            });
            const qsizetype known = plainUser ? knownSecretEnd(text, colon + 1, secrets, u'@') : colon + 1;
            if (known > colon + 1)
                spans.append({colon + 1, known});
        }
    }
    return spans;
}

// QUrl's own account of an address it cannot read: userinfo = "user:PASSWORD".
QList<SecretSpan> quotedUserInfoSpans(const QString& text, const QStringList& secrets) {
    QList<SecretSpan> spans;
    const QString tag = QStringLiteral("userinfo = \"");
    for (qsizetype i = text.indexOf(tag); i >= 0; i = text.indexOf(tag, i + tag.size())) {
        const qsizetype start = i + tag.size();
        const qsizetype close = text.indexOf(u'"', start);
        const qsizetype colon = text.indexOf(u':', start);
        if (colon < 0 || (close >= 0 && colon > close))
            continue;
        const qsizetype end =
            std::max(close < 0 ? text.size() : close, knownSecretEnd(text, colon + 1, secrets, u'"'));
        if (end > colon + 1)
            spans.append({colon + 1, end});
    }
    return spans;
}

// The key QODBC puts before a database name: "FILEDSN", "DSN", or none when
// it passes the name on unchanged (it names a driver or a server).
QString qodbcLeadingKey(const QString& databaseName) {
    if (databaseName.contains(QLatin1String(".dsn"), Qt::CaseInsensitive))
        return QStringLiteral("FILEDSN");
    if (databaseName.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive) ||
        databaseName.contains(QLatin1String("SERVER="), Qt::CaseInsensitive))
        return {};
    return QStringLiteral("DSN");
}

}  // namespace

OdbcLogin odbcLoginOf(const QString& cs) {
    if (qodbcLeadingKey(cs).isEmpty())
        return {cs, {}, {}};
    OdbcLogin login;
    bool user = false, password = false;
    QList<OdbcAttribute> rest;
    for (const OdbcAttribute& a : odbcAttributes(cs)) {
        if (!user && a.key.compare(QLatin1String("UID"), Qt::CaseInsensitive) == 0) {
            login.userName = a.value;
            user = true;
        } else if (!password && a.key.compare(QLatin1String("PWD"), Qt::CaseInsensitive) == 0) {
            login.password = a.value;
            password = true;
        } else {
            rest.append(a);
        }
    }
    QStringList written;
    for (const OdbcAttribute& a : rest)
        written << a.key + u'=' + a.value;
    const QString others = written.join(u';');
    // Without UID and PWD the string may be one QODBC passes on unchanged.
    const QString leading = qodbcLeadingKey(others);
    if (leading.isEmpty()) {
        login.databaseName = others;
        return login;
    }
    const auto first = std::find_if(rest.begin(), rest.end(), [&](const OdbcAttribute& a) {
        return a.key.compare(leading, Qt::CaseInsensitive) == 0;
    });
    if (first == rest.end())
        return {cs, {}, {}};
    QStringList name{first->value};
    for (auto a = rest.begin(); a != rest.end(); ++a)
        if (a != first)
            name << a->key + u'=' + a->value;
    login.databaseName = name.join(u';');
    return login;
}

Dialect dialectOf(const QString& cs) {
    if (cs.trimmed().isEmpty())
        return Dialect::None;
    if (cs.startsWith(kSqlitePrefix, Qt::CaseInsensitive))
        return Dialect::Sqlite;
    if (cs.startsWith(QStringLiteral("postgresql://"), Qt::CaseInsensitive) ||
        cs.startsWith(QStringLiteral("postgres://"), Qt::CaseInsensitive))
        return Dialect::Postgres;
    return Dialect::Odbc;
}

QStringList secretsOf(const QString& cs) {
    QStringList secrets;
    for (const SecretSpan& span : secretSpansOf(cs))
        secrets << cs.mid(span.begin, span.end - span.begin);
    switch (dialectOf(cs)) {
        case Dialect::Postgres: {
            // As written above; here as QUrl reads it, decoded and encoded.
            const QUrl url(cs);
            for (const QString& written : QStringList(secrets))
                secrets << QUrl::fromPercentEncoding(written.toUtf8());
            secrets << url.password(QUrl::FullyDecoded) << url.password(QUrl::FullyEncoded);
            for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
                if (isPasswordKey(item.first))
                    secrets << item.second << QString::fromUtf8(QUrl::toPercentEncoding(item.second));
            break;
        }
        case Dialect::Odbc:
            for (const QString& written : QStringList(secrets)) {
                if (written.startsWith(u'{') && written.endsWith(u'}') && written.size() >= 2) {
                    QString inner = written.mid(1, written.size() - 2);
                    secrets << inner << inner.replace(QStringLiteral("}}"), QStringLiteral("}"));
                }
            }
            break;
        default:
            break;
    }
    secrets.removeAll(QString());
    secrets.removeDuplicates();
    // Longest first, so a secret that contains another is replaced whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return secrets;
}

QList<SecretSpan> secretSpansOf(const QString& cs) {
    QList<SecretSpan> spans;
    switch (dialectOf(cs)) {
        case Dialect::Postgres: {
            // The password as written, whatever QUrl makes of the rest: the
            // user part runs to the last "@" before the first "/".
            const qsizetype start = cs.indexOf(QStringLiteral("://")) + 3;
            const qsizetype slash = cs.indexOf(u'/', start);
            const qsizetype end = slash < 0 ? cs.size() : slash;
            const qsizetype at = cs.lastIndexOf(u'@', end - 1);
            if (at >= start) {
                const qsizetype colon = cs.indexOf(u':', start);
                if (colon >= 0 && colon < at)
                    spans.append({colon + 1, at});
            }
            // Query items whose (decoded) key names a password.
            const qsizetype question = cs.indexOf(u'?', start);
            const qsizetype hash = cs.indexOf(u'#', start);
            if (question >= 0 && (hash < 0 || hash > question)) {
                const qsizetype queryEnd = hash < 0 ? cs.size() : hash;
                for (qsizetype item = question + 1; item < queryEnd;) {
                    qsizetype itemEnd = cs.indexOf(u'&', item);
                    if (itemEnd < 0 || itemEnd > queryEnd)
                        itemEnd = queryEnd;
                    const qsizetype eq = cs.indexOf(u'=', item);
                    if (eq >= 0 && eq < itemEnd &&
                        isPasswordKey(QUrl::fromPercentEncoding(cs.mid(item, eq - item).toUtf8())))
                        spans.append({eq + 1, itemEnd});
                    item = itemEnd + 1;
                }
            }
            break;
        }
        case Dialect::Odbc:
            for (const OdbcAttribute& a : odbcAttributes(cs))
                if (isPasswordKey(a.key))
                    spans.append({a.at, a.at + a.value.size()});
            break;
        default:
            break;
    }
    spans.removeIf([](const SecretSpan& s) { return s.end <= s.begin; });
    return spans;
}

QString scrubSecrets(QString text, const QString& connectionString) {
    const QStringList secrets = secretsOf(connectionString);
    QList<SecretSpan> spans;
    // The connection string itself, quoted whole (QUrl's errors, a driver's).
    if (!connectionString.isEmpty()) {
        const QList<SecretSpan> own = secretSpansOf(connectionString);
        for (qsizetype at = own.isEmpty() ? -1 : text.indexOf(connectionString); at >= 0;
             at = text.indexOf(connectionString, at + connectionString.size()))
            for (const SecretSpan& s : own)
                spans.append({at + s.begin, at + s.end});
    }
    spans << keyValueSpans(text, secrets) << urlPasswordSpans(text, secrets)
          << quotedUserInfoSpans(text, secrets);
    if (spans.isEmpty())
        return text;
    std::sort(spans.begin(), spans.end(),
              [](const SecretSpan& a, const SecretSpan& b) { return a.begin < b.begin; });
    QString out;
    qsizetype done = 0;
    for (qsizetype i = 0; i < spans.size();) {
        const qsizetype begin = spans[i].begin;
        qsizetype end = spans[i].end;
        for (++i; i < spans.size() && spans[i].begin <= end; ++i)
            end = std::max(end, spans[i].end);
        out += QStringView(text).sliced(done, begin - done);
        out += QStringLiteral("***");
        done = end;
    }
    out += QStringView(text).sliced(done);
    return out;
}

QString sqlitePathOf(const QString& cs) {
    return cs.mid(kSqlitePrefix.size());
}

bool PostgresAddress::hasOption(const QString& key) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == key; });
}

PostgresAddress parsePostgresUrl(const QString& cs) {
    const QUrl url(cs, QUrl::TolerantMode);
    if (!url.isValid()) {
        // QUrl's text goes on to quote the whole address; its first part says what is wrong.
        const QString why = url.errorString().section(QStringLiteral("; source was"), 0, 0);
        throw DbError(scrubSecrets(QStringLiteral("Invalid PostgreSQL address: %1").arg(why), cs));
    }
    PostgresAddress a;
    a.host = url.host();
    a.port = url.port(5432);
    a.user = url.userName(QUrl::FullyDecoded);
    a.password = url.password(QUrl::FullyDecoded);
    a.database = url.path(QUrl::FullyDecoded).mid(1);
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (!isOptionKey(key))
            throw DbError(
                scrubSecrets(QStringLiteral("Invalid PostgreSQL connect option \"%1\"").arg(key), cs));
        if (value.contains(u';'))
            throw DbError(QStringLiteral("The PostgreSQL connect option %1 may not contain \";\"").arg(key));
        a.options.append({key, value});
    }
    return a;
}

QString libpqConnectOptions(const QList<QPair<QString, QString>>& options) {
    QStringList out;
    for (const auto& [key, value] : options)
        out << key + u'=' + libpqValue(value);
    return out.join(u';');
}

}  // namespace smsdp
