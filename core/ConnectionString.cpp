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
    QString value;  // as written, braces included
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
            i = s < 0 ? cs.size() : s + 1;
        } else {
            end = cs.indexOf(u';', v);
            if (end < 0)
                end = cs.size();
            a.value = cs.mid(v, end - v).trimmed();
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

}  // namespace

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
    switch (dialectOf(cs)) {
        case Dialect::Postgres: {
            // The password as written, whatever QUrl makes of the rest.
            const qsizetype start = cs.indexOf(QStringLiteral("://")) + 3;
            qsizetype end = cs.indexOf(u'/', start);
            const QString authority = cs.mid(start, end < 0 ? -1 : end - start);
            const qsizetype at = authority.lastIndexOf(u'@');
            if (at > 0) {
                const QString userInfo = authority.left(at);
                const qsizetype colon = userInfo.indexOf(u':');
                if (colon >= 0) {
                    const QString written = userInfo.mid(colon + 1);
                    secrets << written << QUrl::fromPercentEncoding(written.toUtf8());
                }
            }
            const QUrl url(cs);
            secrets << url.password(QUrl::FullyDecoded) << url.password(QUrl::FullyEncoded);
            for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
                if (item.first.compare(QStringLiteral("password"), Qt::CaseInsensitive) == 0)
                    secrets << item.second << QString::fromUtf8(QUrl::toPercentEncoding(item.second));
            break;
        }
        case Dialect::Odbc:
            for (const OdbcAttribute& a : odbcAttributes(cs)) {
                if (a.key.compare(QStringLiteral("PWD"), Qt::CaseInsensitive) == 0 ||
                    a.key.compare(QStringLiteral("PASSWORD"), Qt::CaseInsensitive) == 0) {
                    secrets << a.value;
                    if (a.value.startsWith(u'{') && a.value.endsWith(u'}') && a.value.size() >= 2) {
                        QString inner = a.value.mid(1, a.value.size() - 2);
                        secrets << inner << inner.replace(QStringLiteral("}}"), QStringLiteral("}"));
                    }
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

QString scrubSecrets(QString text, const QString& connectionString) {
    for (const QString& s : secretsOf(connectionString))
        text.replace(s, QStringLiteral("***"));
    return text;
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
