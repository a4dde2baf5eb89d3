#include "core/Database.h"

#include <QFileInfo>
#include <QSqlDriver>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>

#ifdef SMSDP_HAVE_LIBPQ
#include <libpq-fe.h>
#include <poll.h>
#endif

namespace smsdp {
namespace {

const QString kSqlitePrefix = QStringLiteral("sqlite:");

QString driverFor(Dialect d) {
    switch (d) {
        case Dialect::Sqlite:
            return QStringLiteral("QSQLITE");
        case Dialect::Postgres:
            return QStringLiteral("QPSQL");
        case Dialect::Odbc:
            return QStringLiteral("QODBC");
        case Dialect::None:
            break;
    }
    return {};
}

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

std::atomic<int> connectionSerial{0};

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

Database::Database(QString name) : name_(name + QStringLiteral("#%1").arg(connectionSerial++)) {}

Database::~Database() {
    kept_.clear();
    if (db_.isValid()) {
        db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
    }
}

void Database::setConnectionString(const QString& cs) {
    if (cs != connectionString_) {
        close();
        connectionString_ = cs;
    }
}

Dialect Database::dialect() const {
    return dialectOf(connectionString_);
}

QString Database::scrub(QString text) const {
    for (const QString& s : secretsOf(connectionString_))
        text.replace(s, QStringLiteral("***"));
    return text;
}

DbError Database::error(const QString& context, const QSqlError& e) const {
    QString driverText = e.text().trimmed();
    if (driverText.isEmpty())
        driverText = QStringLiteral("unknown database error");
    return DbError(scrub(context.isEmpty() ? driverText : context + QStringLiteral(": ") + driverText));
}

void Database::open() {
    const Dialect d = dialect();
    if (d == Dialect::None)
        throw DbError(QStringLiteral("No database connection string is set"));
    const QString driver = driverFor(d);
    if (!QSqlDatabase::isDriverAvailable(driver))
        throw DbError(QStringLiteral("The Qt SQL driver %1 is not installed").arg(driver));

    kept_.clear();  // prepared on the session that ends here
    if (db_.isValid() && db_.driverName() != driver) {
        db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
    }
    if (!db_.isValid())
        db_ = QSqlDatabase::addDatabase(driver, name_);
    db_.close();
    broken_ = true;  // until the open below succeeds

    switch (d) {
        case Dialect::Sqlite: {
            const QString path = connectionString_.mid(kSqlitePrefix.size());
            if (path.isEmpty())
                throw DbError(QStringLiteral("No SQLite database file is named"));
            if (!QFileInfo(path).isFile())
                throw DbError(QStringLiteral("The SQLite database file %1 does not exist").arg(path));
            db_.setDatabaseName(path);
            db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
            break;
        }
        case Dialect::Postgres: {
            const QUrl url(connectionString_, QUrl::TolerantMode);
            if (!url.isValid()) {
                // QUrl's text goes on to quote the whole address; its first part says what is wrong.
                const QString why = url.errorString().section(QStringLiteral("; source was"), 0, 0);
                throw DbError(scrub(QStringLiteral("Invalid PostgreSQL address: %1").arg(why)));
            }
            db_.setHostName(url.host());
            db_.setPort(url.port(5432));
            db_.setUserName(url.userName(QUrl::FullyDecoded));
            db_.setPassword(url.password(QUrl::FullyDecoded));
            db_.setDatabaseName(url.path(QUrl::FullyDecoded).mid(1));
            QStringList options;
            bool timeoutGiven = false;
            for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
                if (!isOptionKey(key))
                    throw DbError(scrub(QStringLiteral("Invalid PostgreSQL connect option \"%1\"").arg(key)));
                if (value.contains(u';'))
                    throw DbError(
                        QStringLiteral("The PostgreSQL connect option %1 may not contain \";\"").arg(key));
                if (key == QStringLiteral("connect_timeout"))
                    timeoutGiven = true;
                options << key + u'=' + libpqValue(value);
            }
            if (!timeoutGiven)
                options << QStringLiteral("connect_timeout=%1").arg(kConnectTimeoutS);
            db_.setConnectOptions(options.join(u';'));
            break;
        }
        case Dialect::Odbc:
            db_.setDatabaseName(connectionString_);
            db_.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(kConnectTimeoutS));
            break;
        case Dialect::None:
            break;
    }

    if (!db_.open())
        throw error(QStringLiteral("Cannot open the database"), db_.lastError());

#ifdef SMSDP_HAVE_LIBPQ
    if (d == Dialect::Postgres) {
        // Server notices (and a session's farewell) are not ours to print:
        // the gateway keeps no trace output.
        const QVariant h = db_.driver()->handle();
        if (h.isValid() && (qstrcmp(h.typeName(), "PGconn*") == 0 || qstrcmp(h.typeName(), "pg_conn*") == 0))
            if (PGconn* conn = *static_cast<PGconn* const*>(h.constData()))
                PQsetNoticeProcessor(
                    conn, [](void*, const char*) {}, nullptr);
    }
#endif
    if (d == Dialect::Sqlite) {
        // Readers beside one writer, wait for a busy writer instead of failing
        // at once, and every commit on disk before it returns.
        const QString pragmas[] = {
            QStringLiteral("pragma busy_timeout = %1").arg(kBusyTimeoutMs),
            QStringLiteral("pragma journal_mode = WAL"),
            QStringLiteral("pragma synchronous = FULL"),
        };
        for (const QString& p : pragmas) {
            QSqlQuery q(db_);
            if (!q.exec(p)) {
                const QSqlError e = q.lastError();
                q = QSqlQuery();
                db_.close();
                throw error(QStringLiteral("Cannot open the database"), e);
            }
        }
    }
    broken_ = false;
}

void Database::close() {
    kept_.clear();
    if (db_.isValid())
        db_.close();
    broken_ = false;
}

bool Database::isOpen() const {
    return db_.isValid() && db_.isOpen() && !broken_;
}

bool Database::noticesEndedSessions() {
#ifdef SMSDP_HAVE_LIBPQ
    return true;
#else
    return false;
#endif
}

bool Database::connectionLost() {
    if (dialect() != Dialect::Postgres)
        return false;
#ifdef SMSDP_HAVE_LIBPQ
    const QVariant h = db_.driver() ? db_.driver()->handle() : QVariant();
    // The driver hands out its libpq connection (Qt names the type after
    // libpq's struct pg_conn).
    if (!h.isValid() || (qstrcmp(h.typeName(), "PGconn*") != 0 && qstrcmp(h.typeName(), "pg_conn*") != 0))
        return false;
    PGconn* conn = *static_cast<PGconn* const*>(h.constData());
    if (!conn || PQstatus(conn) != CONNECTION_OK)
        return true;
    // A server that ended the session (shutdown, pg_terminate_backend) has
    // sent its last words and closed the socket: look without waiting.
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (p.fd < 0)
        return true;
    // Its message and the end of the stream may come as separate reads.
    for (int i = 0; i < 8 && ::poll(&p, 1, 0) > 0; ++i) {
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            return true;
        if (!PQconsumeInput(conn) || PQstatus(conn) != CONNECTION_OK)
            return true;
    }
    return false;
#else
    return false;
#endif
}

void Database::noteFailure() {
    switch (dialect()) {
        case Dialect::Postgres:
#ifdef SMSDP_HAVE_LIBPQ
            if (connectionLost())
                broken_ = true;
#else
            broken_ = true;
#endif
            break;
        case Dialect::Odbc:
            // ODBC gives no portable way to tell a lost link from a refused
            // statement; a fresh connection for the next statement is cheap.
            broken_ = true;
            break;
        default:
            break;
    }
}

void Database::ensureOpen() {
    if (!db_.isValid() || !db_.isOpen() || broken_ || connectionLost())
        open();
}

QSqlDatabase& Database::handle() {
    ensureOpen();
    return db_;
}

QSqlQuery Database::prepare(const QString& sql) {
    ensureOpen();
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        const QSqlError e = q.lastError();
        noteFailure();
        throw error({}, e);
    }
    return q;
}

void Database::exec(QSqlQuery& q) {
    if (!q.exec()) {
        const QSqlError e = q.lastError();
        noteFailure();
        throw error({}, e);
    }
}

QSqlQuery Database::run(const QString& sql, const QVariantList& values) {
    QSqlQuery q = prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    exec(q);
    return q;
}

QSqlQuery& Database::runKept(const QString& sql, const QVariantList& values) {
    ensureOpen();
    auto it = kept_.find(sql);
    if (it == kept_.end())
        it = kept_.emplace(sql, prepare(sql)).first;
    QSqlQuery& q = it->second;
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values[i]);
    if (!q.exec()) {
        const QSqlError e = q.lastError();
        kept_.erase(it);
        noteFailure();
        throw error({}, e);
    }
    return q;
}

void Database::runScript(const QString& script) {
    QString statement;
    qsizetype i = 0;
    auto flush = [&] {
        const QString s = statement.trimmed();
        statement.clear();
        if (s.isEmpty())
            return;
        // Executed directly: PostgreSQL cannot prepare DDL.
        ensureOpen();
        QSqlQuery q(db_);
        if (!q.exec(s)) {
            const QSqlError e = q.lastError();
            noteFailure();
            throw error({}, e);
        }
    };
    while (i < script.size()) {
        const QChar c = script[i];
        if (c == u'\'' || c == u'"') {
            qsizetype end = i + 1;
            while (end < script.size() && script[end] != c)
                ++end;
            statement += script.mid(i, end + 1 - i);
            i = end + 1;
        } else if (c == u'-' && i + 1 < script.size() && script[i + 1] == u'-') {
            qsizetype end = script.indexOf(u'\n', i);
            i = end < 0 ? script.size() : end;
        } else if (c == u';') {
            flush();
            ++i;
        } else {
            statement += c;
            ++i;
        }
    }
    flush();
}

}  // namespace smsdp
