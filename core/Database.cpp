#include "core/Database.h"

#include "core/SqlScript.h"
#include "core/StatementWatchdog.h"

#include <QFileInfo>
#include <QLibrary>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlResult>

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#ifdef SMSDP_HAVE_LIBPQ
#include <libpq-fe.h>
#include <poll.h>
#endif

#if __has_include(<sql.h>)
#include <sql.h>
#define SMSDP_HAVE_ODBC_HEADERS
#endif

namespace smsdp {
namespace {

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

std::atomic<int> connectionSerial{0};

// `why` when there is one, else `context`.
QString orWhy(const QString& why, const QString& context) {
    return why.isEmpty() ? context : why;
}

// The libpq connect options the gateway adds unless the connection string
// gives them: bounded connects, and dead peers noticed within seconds.
QList<QPair<QString, QString>> postgresDefaults() {
    QList<QPair<QString, QString>> d = {
        {QStringLiteral("connect_timeout"), QString::number(Database::kConnectTimeoutS)},
        {QStringLiteral("keepalives"), QStringLiteral("1")},
        {QStringLiteral("keepalives_idle"), QString::number(Database::kKeepaliveIdleS)},
        {QStringLiteral("keepalives_interval"), QString::number(Database::kKeepaliveIntervalS)},
        {QStringLiteral("keepalives_count"), QString::number(Database::kKeepaliveCount)},
    };
#ifdef SMSDP_HAVE_LIBPQ
    // libpq before 12 refuses the keyword (and so the whole connection).
    if (PQlibVersion() >= 120000)
        d.append({QStringLiteral("tcp_user_timeout"), QString::number(Database::kTcpUserTimeoutMs)});
#endif
    return d;
}

// The session settings of the connection string: its "options" item, else PGOPTIONS.
QString postgresSessionOptions(const QString& cs) {
    try {
        const PostgresAddress a = parsePostgresUrl(cs);
        for (const auto& [key, value] : a.options)
            if (key == QStringLiteral("options"))
                return value;
    } catch (const DbError&) {
    }
    return qEnvironmentVariable("PGOPTIONS");
}

// The statement timeout that `sessionOptions` sets ("-c statement_timeout=N"
// with N in ms, or with a unit ms, s, min, h); nullopt when it sets none or
// one this cannot read.
std::optional<qint64> givenStatementTimeoutMs(const QString& sessionOptions) {
    static const QRegularExpression re(QStringLiteral("statement_timeout\\s*=\\s*(\\d+)\\s*([a-z]*)"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(sessionOptions);
    if (!m.hasMatch())
        return std::nullopt;
    const qint64 n = m.captured(1).toLongLong();
    const QString unit = m.captured(2).toLower();
    if (unit.isEmpty() || unit == QStringLiteral("ms"))
        return n;
    if (unit == QStringLiteral("s"))
        return n * 1000;
    if (unit == QStringLiteral("min"))
        return n * 60000;
    if (unit == QStringLiteral("h"))
        return n * 3600000;
    return std::nullopt;
}

// Codes matched by their start: a class ("42") or a whole code ("P0001"),
// the first match decides.
struct CodeRule {
    const char* start;
    DbError::Kind kind;
};
constexpr auto T = DbError::Kind::Transient;
constexpr auto P = DbError::Kind::Permanent;

// PostgreSQL's SQLSTATEs (Appendix A of its manual).
constexpr CodeRule kPostgresRules[] = {
    {"08", T},     // connection exception
    {"40", T},     // transaction rollback: deadlock, serialization failure
    {"53", T},     // insufficient resources: disk full, out of memory, too many connections
    {"55P03", T},  // lock not available (lock_timeout)
    {"57", T},     // operator intervention: query canceled (statement_timeout), shutdown
    {"42", P},     // syntax error or access rule violation
    {"23", P},     // integrity constraint violation
    {"22", P},     // data exception
    {"P0001", P},  // raise exception (a trigger's or function's refusal)
};

// The SQLSTATEs of ODBC 3 and, for drivers speaking ODBC 2, their old names.
constexpr CodeRule kOdbcRules[] = {
    {"08", T},     // connection exception
    {"40", T},     // transaction rollback
    {"53", T},     // insufficient resources (as drivers for PostgreSQL pass it on)
    {"57", T},     // operator intervention (likewise)
    {"HYT00", T},  // timeout expired
    {"HYT01", T},  // connection timeout expired
    {"S1T00", T},  // timeout expired (ODBC 2)
    {"42", P},     // syntax error or access rule violation
    {"23", P},     // integrity constraint violation
    {"22", P},     // data exception
    {"37000", P},  // syntax error or access violation (ODBC 2)
    {"S00", P},    // table, index or column not found or there already (ODBC 2)
};

template <std::size_t N>
std::optional<DbError::Kind> kindByRules(const QString& code, const CodeRule (&rules)[N]) {
    for (const CodeRule& r : rules)
        if (code.startsWith(QLatin1String(r.start), Qt::CaseInsensitive))
            return r.kind;
    return std::nullopt;
}

// SQLite's primary result codes of a failure of the statement or its values;
// every other code is a fault of the whole database (busy, locked, I/O, full,
// corrupt, read-only...).
DbError::Kind sqliteKind(const QString& code) {
    static const QRegularExpression leadingNumber(QStringLiteral("^\\s*(\\d+)"));
    const QRegularExpressionMatch m = leadingNumber.match(code);
    if (!m.hasMatch())
        return T;
    // An extended code carries the primary one in its low byte.
    switch (m.captured(1).toInt() & 0xff) {
        case 1:   // SQLITE_ERROR: no such column or table, syntax
        case 18:  // SQLITE_TOOBIG
        case 19:  // SQLITE_CONSTRAINT, also a trigger's RAISE(ABORT, ...) and RAISE(FAIL, ...)
        case 20:  // SQLITE_MISMATCH
        case 23:  // SQLITE_AUTH
        case 25:  // SQLITE_RANGE
            return P;
        default:
            return T;
    }
}

// The SQLite ODBC driver tags its own diagnostics so.
bool fromSqliteOdbcDriver(const QSqlError& e) {
    return e.databaseText().trimmed().startsWith(QLatin1String("[SQLite]"));
}

#ifdef SMSDP_HAVE_LIBPQ
// The driver's libpq connection (Qt names its type after libpq's struct
// pg_conn), or null: another driver, or none open.
PGconn* libpqConnection(const QSqlDatabase& db) {
    const QVariant h = db.isValid() && db.driver() ? db.driver()->handle() : QVariant();
    if (!h.isValid() || (qstrcmp(h.typeName(), "PGconn*") != 0 && qstrcmp(h.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(h.constData());
}
#endif

}  // namespace

DbFailure classifyDbFailure(Dialect dialect, const QSqlError& e, bool lost, const QString& odbcState) {
    const QString native = e.nativeErrorCode().trimmed();
    const QString code = dialect == Dialect::Odbc && !odbcState.isEmpty() ? odbcState : native;
    if (lost)
        return {T, code};
    switch (dialect) {
        case Dialect::Postgres:
            return {kindByRules(code, kPostgresRules).value_or(T), code};
        case Dialect::Sqlite:
            return {sqliteKind(code), code};
        case Dialect::Odbc:
            if (auto kind = kindByRules(odbcState, kOdbcRules))
                return {*kind, code};
            // A general SQLSTATE (or none): only the SQLite driver's native
            // code is known to mean something.
            return {fromSqliteOdbcDriver(e) ? sqliteKind(native) : T, code};
        case Dialect::None:
            break;
    }
    return {T, code};
}

namespace {

// What a failed open says when the same open will fail again: matched in the
// texts of libpq and the PostgreSQL server (its messages in English), of
// unixODBC and of the gateway's own checks; case does not matter.
constexpr const char* kRefusedOpen[] = {
    // Every dialect: the settings or the installation.
    "No database connection string is set",
    "The Qt SQL driver \\S+ is not installed",
    // SQLite.
    "SQLite database file .* does not exist",
    "No SQLite database file is named",
    "file is not a database",
    "unable to open database file",
    // PostgreSQL: who may log in to what, and the connection string's options.
    "authentication failed for user",
    "no pg_hba\\.conf entry",
    "pg_hba\\.conf rejects connection",
    "database \".*\" does not exist",
    "role \".*\" does not exist",
    "permission denied for database",
    "is not permitted to log in",
    "no password supplied",
    "invalid connection option",
    "invalid \\w+ value",
    "server does not support SSL, but SSL was required",
    // ODBC: the DSN, the driver, the login.
    "Data source name not found",
    "Can't open lib",
    "Login failed",
    "Access denied",
};

// The failed open's text as a person needs it: without the gateway's
// context and the driver's closing words, and on PostgreSQL the server's
// own sentence after "FATAL:".
QString refusalCause(const QString& connectionString, const QString& error) {
    QString text = error.trimmed();
    text.remove(QRegularExpression(QStringLiteral("^Cannot open the database:\\s*")));
    text.remove(QRegularExpression(
        QStringLiteral("\\s*(QPSQL|QODBC): Unable to connect$|\\s*(Error opening database|Unable to "
                       "fetch row|Unable to execute statement)$")));
    static const QRegularExpression fatal(QStringLiteral("\\bFATAL:\\s+([^\\n]+)"));
    if (const QRegularExpressionMatch m = fatal.match(text); m.hasMatch())
        text = m.captured(1);
    text = text.simplified();
    if (dialectOf(connectionString) == Dialect::Sqlite) {
        const QString path = sqlitePathOf(connectionString);
        if (text.contains(QLatin1String("file is not a database"), Qt::CaseInsensitive))
            return QStringLiteral("the SQLite database file %1 is not a database").arg(path);
        if (text.contains(QLatin1String("unable to open database file"), Qt::CaseInsensitive))
            return QStringLiteral("the SQLite database file %1 cannot be opened (%2)").arg(path, text);
    }
    if (!text.isEmpty() && text.at(0).isUpper() && (text.size() < 2 || text.at(1).isLower()))
        text[0] = text.at(0).toLower();
    return text;
}

}  // namespace

QString openRefusal(const QString& connectionString, const QString& error) {
    static const QRegularExpression refused(
        [] {
            QStringList patterns;
            for (const char* p : kRefusedOpen)
                patterns << QString::fromLatin1(p);
            return QStringLiteral("(") + patterns.join(QStringLiteral(")|(")) + QStringLiteral(")");
        }(),
        QRegularExpression::CaseInsensitiveOption);
    if (!refused.match(error).hasMatch())
        return {};
    return refusalCause(connectionString, error);
}

// A statement's watch: armed for PostgreSQL sessions with a statement
// timeout, when built with libpq.
class Database::Deadline {
public:
    explicit Deadline(Database& db) : db_(db) {
#ifdef SMSDP_HAVE_LIBPQ
        if (db_.watchdogMs_ <= 0)
            return;
        PGconn* conn = libpqConnection(db_.db_);
        const int fd = conn ? PQsocket(conn) : -1;
        if (fd >= 0)
            id_ = StatementWatchdog::instance().arm(fd, std::chrono::milliseconds(db_.watchdogMs_));
#endif
    }
    ~Deadline() {
        end();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Ends the watch. When the server did not answer in time, the
    // connection is lost and the text says why (else it is empty).
    QString end() {
        if (id_ != 0 && StatementWatchdog::instance().disarm(id_)) {
            fired_ = true;
            db_.broken_ = true;
        }
        id_ = 0;
        return fired_ ? QStringLiteral("No answer from the database server within %1 s")
                            .arg(double(db_.watchdogMs_) / 1000.0)
                      : QString();
    }

private:
    Database& db_;
    quint64 id_ = 0;
    bool fired_ = false;
};

Database::Database(QString name) : name_(name + QStringLiteral("#%1").arg(connectionSerial++)) {}

Database::~Database() {
    cached_.clear();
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
    return scrubSecrets(std::move(text), connectionString_);
}

DbError Database::error(const QString& context, const QSqlError& e) const {
    return error(context, e, QString());
}

DbError Database::error(const QString& context, const QSqlError& e, const QString& odbcState) const {
    QString driverText = e.text().trimmed();
    if (driverText.isEmpty())
        driverText = QStringLiteral("unknown database error");
    const bool lost = lastFailure_ == Failure::Open || lastFailure_ == Failure::Lost;
    const DbFailure f = classifyDbFailure(dialect(), e, lost, odbcState);
    return DbError(scrub(context.isEmpty() ? driverText : context + QStringLiteral(": ") + driverText),
                   f.kind, f.code);
}

QString Database::odbcState(const QSqlQuery* q) const {
#ifdef SMSDP_HAVE_ODBC_HEADERS
    if (dialect() != Dialect::Odbc || !db_.isValid() || !db_.driver())
        return {};
    // QODBC loaded the driver manager; its function is taken from there, so
    // that the gateway needs no ODBC of its own when it does not use ODBC.
    using GetDiagRec = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*,
                                     SQLSMALLINT, SQLSMALLINT*);
    static const auto getDiagRec =
        reinterpret_cast<GetDiagRec>(QLibrary::resolve(QStringLiteral("odbc"), 2, "SQLGetDiagRec"));
    const QVariant h = q ? (q->result() ? q->result()->handle() : QVariant()) : db_.driver()->handle();
    if (!getDiagRec || h.metaType() != QMetaType::fromType<void*>())
        return {};
    SQLHANDLE handle = h.value<void*>();
    if (!handle)
        return {};
    // The first record that is not a warning (class 01) names the failure.
    for (SQLSMALLINT i = 1; i <= 8; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR message[8];
        SQLSMALLINT length = 0;
        const SQLRETURN r = getDiagRec(q ? SQL_HANDLE_STMT : SQL_HANDLE_DBC, handle, i, state, &native,
                                       message, SQLSMALLINT(sizeof message), &length);
        if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO)
            break;
        const QString s = QString::fromLatin1(reinterpret_cast<const char*>(state), 5);
        if (!s.startsWith(QLatin1String("01")))
            return s;
    }
#else
    Q_UNUSED(q);
#endif
    return {};
}

void Database::open() {
    lastFailure_ = Failure::Open;  // until the open succeeds
    const Dialect d = dialect();
    if (d == Dialect::None)
        throw DbError(QStringLiteral("No database connection string is set"));
    const QString driver = driverFor(d);
    if (!QSqlDatabase::isDriverAvailable(driver))
        throw DbError(QStringLiteral("The Qt SQL driver %1 is not installed").arg(driver));

    if (inTransaction_)
        throw DbError(QStringLiteral("The connection to the database was lost during a transaction"));
    cached_.clear();  // prepared on the session that ends here
    columns_.clear();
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
        case Dialect::Sqlite:
            addressSqlite();
            break;
        case Dialect::Postgres:
            addressPostgres();
            break;
        case Dialect::Odbc:
            addressOdbc();
            break;
        case Dialect::None:
            break;
    }

    if (!db_.open())
        throw error(QStringLiteral("Cannot open the database"), db_.lastError());

    watchdogMs_ = 0;
    if (d == Dialect::Postgres)
        startPostgresSession();
    else if (d == Dialect::Sqlite)
        startSqliteSession();
    broken_ = false;
    lastFailure_ = Failure::None;
    ++session_;
}

void Database::addressSqlite() {
    const QString path = sqlitePathOf(connectionString_);
    if (path.isEmpty())
        throw DbError(QStringLiteral("No SQLite database file is named"));
    if (!QFileInfo(path).isFile())
        throw DbError(QStringLiteral("The SQLite database file %1 does not exist").arg(path));
    db_.setDatabaseName(path);
    db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
}

void Database::addressPostgres() {
    PostgresAddress a = parsePostgresUrl(connectionString_);
    db_.setHostName(a.host);
    db_.setPort(a.port);
    db_.setUserName(a.user);
    db_.setPassword(a.password);
    db_.setDatabaseName(a.database);
    for (const auto& [key, value] : postgresDefaults())
        if (!a.hasOption(key))
            a.options.append({key, value});
    db_.setConnectOptions(libpqConnectOptions(a.options));
}

void Database::addressOdbc() {
    const OdbcLogin login = odbcLoginOf(connectionString_);
    db_.setDatabaseName(login.databaseName);
    db_.setUserName(login.userName);
    db_.setPassword(login.password);
    db_.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(kConnectTimeoutS));
}

void Database::startSqliteSession() {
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

void Database::startPostgresSession() {
#ifdef SMSDP_HAVE_LIBPQ
    // Server notices (and a session's farewell) are not ours to print: the
    // gateway keeps no trace output.
    if (PGconn* conn = libpqConnection(db_))
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
#endif
    const std::optional<qint64> given = givenStatementTimeoutMs(postgresSessionOptions(connectionString_));
    const qint64 limit = given ? *given : statementTimeoutMs_;
    watchdogMs_ = limit > 0 ? limit + kNoAnswerMarginMs : 0;
    applySessionSettings();
}

void Database::applySessionSettings() {
    const QString given = postgresSessionOptions(connectionString_);
    QStringList sets;
    const struct {
        const char* name;
        int ms;
    } settings[] = {{"statement_timeout", int(statementTimeoutMs_)}, {"lock_timeout", kLockTimeoutMs}};
    for (const auto& s : settings)
        if (!given.contains(QLatin1String(s.name), Qt::CaseInsensitive))
            sets << QStringLiteral("set_config('%1', '%2ms', false)").arg(QLatin1String(s.name)).arg(s.ms);
    if (sets.isEmpty())
        return;
    QSqlQuery q(db_);
    Deadline deadline(*this);
    if (!q.exec(QStringLiteral("select ") + sets.join(QStringLiteral(", ")))) {
        deadline.end();
        const QSqlError e = q.lastError();
        q = QSqlQuery();
        db_.close();
        throw error(QStringLiteral("Cannot open the database"), e);
    }
}

void Database::setStatementTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() == statementTimeoutMs_)
        return;
    statementTimeoutMs_ = timeout.count();
    // Takes effect with the next session.
    close();
}

void Database::close() {
    cached_.clear();
    if (db_.isValid())
        db_.close();
    broken_ = false;
    inTransaction_ = false;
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
    if (!db_.isValid() || !db_.driver() || !db_.driver()->handle().isValid())
        return false;
    PGconn* conn = libpqConnection(db_);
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

void Database::fail(const QSqlError& e, const QString& context) {
    fail(e, context, QString());
}

void Database::fail(const QSqlError& e, const QString& context, const QString& odbcState) {
    noteFailure();
    lastFailure_ = broken_ && dialect() != Dialect::Odbc ? Failure::Lost : Failure::Refused;
    throw error(context, e, odbcState);
}

void Database::ensureOpen() {
    if (db_.isValid() && db_.isOpen() && !broken_ && !connectionLost())
        return;
    if (inTransaction_) {
        broken_ = true;
        lastFailure_ = Failure::Lost;
        throw DbError(QStringLiteral("The connection to the database was lost during a transaction"));
    }
    open();
}

QSqlRecord Database::columnsOf(const QString& table) {
    ensureOpen();  // a new session forgets what the old one saw
    auto it = columns_.find(table.toLower());
    if (it != columns_.end())
        return it->second;
    QSqlQuery q = run(QStringLiteral("select * from %1 where 1 = 0").arg(table));
    const QSqlRecord record = q.record();
    columns_[table.toLower()] = record;
    return record;
}

void Database::forgetColumns(const QString& table) {
    columns_.erase(table.toLower());
}

void Database::warnOnce(const QString& key, const QString& text) {
    if (warnedKeys_.contains(key))
        return;
    warnedKeys_ << key;
    warnings_ << text;
}

QStringList Database::takeWarnings() {
    return std::exchange(warnings_, {});
}

Transaction::Transaction(Database& db) : db_(db) {
    if (db_.inTransaction_)
        throw DbError(QStringLiteral("A transaction is open already"));
    db_.ensureOpen();
    Database::Deadline deadline(db_);
    if (!db_.db_.transaction()) {
        const QSqlError e = db_.db_.lastError();
        const QString state = db_.odbcState(nullptr);
        db_.fail(e, orWhy(deadline.end(), QStringLiteral("Cannot start a transaction")), state);
    }
    db_.inTransaction_ = true;
    open_ = true;
}

Transaction::~Transaction() {
    rollback();
}

void Transaction::commit() {
    if (!open_)
        throw DbError(QStringLiteral("The transaction has ended already"));
    if (db_.broken_) {
        rollback();
        throw DbError(QStringLiteral("The connection to the database was lost during a transaction"));
    }
    Database::Deadline deadline(db_);
    if (!db_.db_.commit()) {
        const QSqlError e = db_.db_.lastError();
        const QString state = db_.odbcState(nullptr);  // before the rollback replaces the diagnostic
        const QString why = orWhy(deadline.end(), QStringLiteral("Cannot commit"));
        rollback();
        db_.fail(e, why, state);
    }
    open_ = false;
    db_.inTransaction_ = false;
    ++db_.statementsDone_;
}

void Transaction::rollback() noexcept {
    if (!open_)
        return;
    open_ = false;
    db_.inTransaction_ = false;
    // A lost session has ended its transaction on the server already, and
    // the rollback fails at once; after a failure that ODBC cannot tell from
    // a lost link, it is what ends the transaction.
    if (!db_.db_.isValid() || !db_.db_.isOpen())
        return;
    Database::Deadline deadline(db_);
    if (!db_.db_.rollback())
        db_.noteFailure();
}

QSqlDatabase& Database::handle() {
    ensureOpen();
    return db_;
}

QSqlQuery Database::prepare(const QString& sql) {
    ensureOpen();
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    Deadline deadline(*this);
    if (!q.prepare(sql)) {
        const QString why = deadline.end();
        fail(q.lastError(), why, odbcState(&q));
    }
    return q;
}

void Database::exec(QSqlQuery& q) {
    Deadline deadline(*this);
    if (!q.exec()) {
        const QString why = deadline.end();
        fail(q.lastError(), why, odbcState(&q));
    }
    ++statementsDone_;
}

QSqlQuery Database::run(const QString& sql, const QVariantList& values) {
    QSqlQuery q = prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    exec(q);
    return q;
}

QSqlQuery& Database::runCached(const QString& sql, const QVariantList& values) {
    ensureOpen();
    auto it = cached_.find(sql);
    if (it == cached_.end())
        it = cached_.emplace(sql, prepare(sql)).first;
    QSqlQuery& q = it->second;
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values[i]);
    Deadline deadline(*this);
    if (!q.exec()) {
        const QSqlError e = q.lastError();
        const QString state = odbcState(&q);
        const QString why = deadline.end();
        cached_.erase(it);
        fail(e, why, state);
    }
    ++statementsDone_;
    return q;
}

void Database::runScript(const QString& script) {
    for (const QString& statement : splitSqlScript(script)) {
        // Executed directly: PostgreSQL cannot prepare DDL.
        ensureOpen();
        QSqlQuery q(db_);
        Deadline deadline(*this);
        if (!q.exec(statement)) {
            const QString why = deadline.end();
            fail(q.lastError(), why, odbcState(&q));
        }
        ++statementsDone_;
    }
}

}  // namespace smsdp
