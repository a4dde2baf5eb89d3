#include "core/Database.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#ifdef SMSDP_HAVE_LIBPQ
#include <libpq-fe.h>
#include <poll.h>
#endif
#include <sys/socket.h>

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

// Ends statements that a server holding the connection never answers (a
// stopped process, a paused machine: the kernel still acknowledges, so
// neither keepalives nor the TCP user timeout notice, and the server cannot
// enforce its own statement timeout). One thread for the process, started
// at the first watch; at a deadline it shuts the connection's socket down,
// so that the driver's wait ends with an error.
class StatementWatchdog {
public:
    static StatementWatchdog& instance() {
        static StatementWatchdog w;
        return w;
    }

    quint64 arm(int fd, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::lock_guard lock(mutex_);
        const bool earliest = std::none_of(watches_.begin(), watches_.end(),
                                           [&](const auto& w) { return w.second.deadline <= deadline; });
        watches_[++serial_] = Watch{fd, deadline, false};
        if (earliest)
            wake_.notify_one();
        return serial_;
    }

    // Whether the deadline passed and the socket was shut down.
    bool disarm(quint64 id) {
        std::lock_guard lock(mutex_);
        const auto it = watches_.find(id);
        if (it == watches_.end())
            return false;
        const bool fired = it->second.fired;
        watches_.erase(it);
        return fired;
    }

private:
    struct Watch {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        bool fired;
    };

    StatementWatchdog() : thread_([this] { run(); }) {}
    ~StatementWatchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            auto next = watches_.end();
            for (auto it = watches_.begin(); it != watches_.end(); ++it)
                if (!it->second.fired &&
                    (next == watches_.end() || it->second.deadline < next->second.deadline))
                    next = it;
            if (next == watches_.end()) {
                wake_.wait(lock);
                continue;
            }
            const auto deadline = next->second.deadline;
            if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (auto& [id, w] : watches_) {
                    if (!w.fired && w.deadline <= std::chrono::steady_clock::now()) {
                        ::shutdown(w.fd, SHUT_RDWR);
                        w.fired = true;
                    }
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<quint64, Watch> watches_;
    quint64 serial_ = 0;
    bool stop_ = false;
    std::thread thread_;  // last: runs once the rest is made
};

}  // namespace

// A statement's watch: armed for PostgreSQL sessions with a statement
// timeout, when built with libpq.
class Database::Deadline {
public:
    explicit Deadline(Database& db) : db_(db) {
#ifdef SMSDP_HAVE_LIBPQ
        if (db_.watchdogMs_ <= 0 || !db_.db_.isValid() || !db_.db_.driver())
            return;
        const QVariant h = db_.db_.driver()->handle();
        if (!h.isValid() || (qstrcmp(h.typeName(), "PGconn*") != 0 && qstrcmp(h.typeName(), "pg_conn*") != 0))
            return;
        PGconn* conn = *static_cast<PGconn* const*>(h.constData());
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
    QString driverText = e.text().trimmed();
    if (driverText.isEmpty())
        driverText = QStringLiteral("unknown database error");
    return DbError(scrub(context.isEmpty() ? driverText : context + QStringLiteral(": ") + driverText));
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
        case Dialect::Sqlite: {
            const QString path = sqlitePathOf(connectionString_);
            if (path.isEmpty())
                throw DbError(QStringLiteral("No SQLite database file is named"));
            if (!QFileInfo(path).isFile())
                throw DbError(QStringLiteral("The SQLite database file %1 does not exist").arg(path));
            db_.setDatabaseName(path);
            db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
            break;
        }
        case Dialect::Postgres: {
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
    if (d == Dialect::Postgres) {
        const std::optional<qint64> given =
            givenStatementTimeoutMs(postgresSessionOptions(connectionString_));
        const qint64 limit = given ? *given : statementTimeoutMs_;
        watchdogMs_ = limit > 0 ? limit + kNoAnswerMarginMs : 0;
        applySessionSettings();
    } else {
        watchdogMs_ = 0;
    }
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
    lastFailure_ = Failure::None;
    ++session_;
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

void Database::fail(const QSqlError& e, const QString& context) {
    noteFailure();
    lastFailure_ = broken_ && dialect() != Dialect::Odbc ? Failure::Lost : Failure::Refused;
    throw error(context, e);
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
        db_.fail(e, orWhy(deadline.end(), QStringLiteral("Cannot start a transaction")));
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
        const QString why = orWhy(deadline.end(), QStringLiteral("Cannot commit"));
        rollback();
        db_.fail(e, why);
    }
    open_ = false;
    db_.inTransaction_ = false;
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
        fail(q.lastError(), why);
    }
    return q;
}

void Database::exec(QSqlQuery& q) {
    Deadline deadline(*this);
    if (!q.exec()) {
        const QString why = deadline.end();
        fail(q.lastError(), why);
    }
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
        const QString why = deadline.end();
        cached_.erase(it);
        fail(e, why);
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
        Deadline deadline(*this);
        if (!q.exec(s)) {
            const QString why = deadline.end();
            fail(q.lastError(), why);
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
