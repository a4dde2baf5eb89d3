#include "dispatch/GatewayNameLock.h"

#include "core/ConnectionString.h"
#include "core/SqlRows.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace smsdp {
namespace {

QByteArray nameHash(const QString& name) {
    return QCryptographicHash::hash(QByteArrayLiteral("smsdp gateway name\n") + name.toUtf8(),
                                    QCryptographicHash::Sha256);
}

// The key's name part; the server mixes in the queue table's oid.
qint64 nameKey(const QString& name) {
    return qFromBigEndian<qint64>(nameHash(name).constData());
}

// The lock, and what tells this session again: its server process and start.
const QString kTakePostgres = QStringLiteral(
    "select pg_try_advisory_lock(k), pg_backend_pid(), "
    "cast((select backend_start from pg_stat_activity where pid = pg_backend_pid()) as text), k "
    "from (select cast(? as bigint) # coalesce(cast(cast(to_regclass('outbox') as oid) as bigint), 0) as k) "
    "as lockkey");
// Who holds the lock of key (classid, objid) in this database.
const QString kHolderPostgres = QStringLiteral(
    "select l.pid, cast(a.backend_start as text), cast(a.client_addr as text), a.application_name "
    "from pg_locks l left join pg_stat_activity a on a.pid = l.pid "
    "where l.locktype = 'advisory' and l.granted and l.objsubid = 1 "
    "and l.database = (select oid from pg_database where datname = current_database()) "
    "and cast(l.classid as bigint) = ? and cast(l.objid as bigint) = ?");
// Ends a session and waits up to 2 s for it to be gone (PostgreSQL 14 on; the
// one-argument form before).
const QString kEndSession = QStringLiteral("select pg_terminate_backend(cast(? as integer), 2000)");
const QString kEndSessionOld = QStringLiteral("select pg_terminate_backend(cast(? as integer))");
const QString kUnlockPostgres = QStringLiteral("select pg_advisory_unlock(cast(? as bigint))");

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

GatewayNameLock::GatewayNameLock(Database& db) : db_(db) {}

GatewayNameLock::~GatewayNameLock() {
    release();
}

QString GatewayNameLock::takeNote() {
    return std::exchange(note_, {});
}

// A note is given once in a row: a lock file that cannot be made is tried at
// every take, and said once.
void GatewayNameLock::noteOnce(const QString& text) {
    if (text == lastNote_)
        return;
    lastNote_ = text;
    note_ = text;
}

QString GatewayNameLock::lockFilePath(const QString& databasePath, const QString& name) {
    const QFileInfo file(databasePath);
    const QString canonical = file.canonicalFilePath();
    const QFileInfo real(canonical.isEmpty() ? file.absoluteFilePath() : canonical);
    return real.dir().filePath(real.fileName() + QStringLiteral(".gateway-") +
                               QString::fromLatin1(nameHash(name).toHex().left(16)) +
                               QStringLiteral(".lock"));
}

GatewayNameLock::State GatewayNameLock::take(const QString& name, const QString& run) {
    if (name != name_) {
        release();
        name_ = name;
    }
    holder_.clear();
    switch (db_.dialect()) {
        case Dialect::Postgres:
            return takePostgres(name);
        case Dialect::Sqlite:
            return takeSqlite(name, run);
        default:
            return State::Unguarded;
    }
}

GatewayNameLock::State GatewayNameLock::takePostgres(const QString& name) {
    if (held_ && db_.isOpen() && db_.session() == session_)
        return State::Ours;
    held_ = false;
    auto tryTake = [&] {
        QSqlQuery q = db_.run(kTakePostgres, {nameKey(name)});
        if (!nextRow(db_, q))
            throw DbError(QStringLiteral("The database gave no answer to the gateway name's lock"));
        key_ = q.value(3).toLongLong();
        if (!q.value(0).toBool())
            return false;
        held_ = true;
        session_ = db_.session();
        serverPid_ = q.value(1).toLongLong();
        serverStart_ = q.value(2).toString();
        return true;
    };
    if (tryTake())
        return State::Ours;

    const quint64 unsignedKey = static_cast<quint64>(key_);
    QSqlQuery q = db_.run(kHolderPostgres, {static_cast<qint64>(unsignedKey >> 32),
                                            static_cast<qint64>(unsignedKey & 0xffffffffu)});
    qint64 pid = 0;
    QString start, address, application;
    if (q.next()) {
        pid = q.value(0).toLongLong();
        start = q.value(1).toString();
        address = q.value(2).toString();
        application = q.value(3).toString();
    }
    q.finish();
    if (pid == 0) {
        // Given up between the two statements.
        if (tryTake())
            return State::Ours;
        holder_ = QStringLiteral("a session of the database server");
        return State::Elsewhere;
    }
    holder_ = QStringLiteral("session pid %1 of the database server").arg(pid);
    if (!address.isEmpty())
        holder_ += QStringLiteral(", from %1").arg(address);
    if (!application.isEmpty())
        holder_ += QStringLiteral(", %1").arg(application);

    // Our own session from before the connection was opened again, which the
    // server has not noticed is gone.
    if (serverPid_ == 0 || pid != serverPid_ || start.isEmpty() || start != serverStart_)
        return State::Elsewhere;
    try {
        try {
            db_.run(kEndSession, {pid}).finish();
        } catch (const DbError&) {
            if (!db_.lastFailureWasRefusal())
                throw;
            db_.run(kEndSessionOld, {pid}).finish();
        }
    } catch (const DbError& e) {
        noteOnce(
            QStringLiteral("the gateway name's lock is held by this gateway's own earlier session (pid %1 "
                           "of the database server), which could not be ended: %2")
                .arg(pid)
                .arg(e.text()));
        return State::Elsewhere;
    }
    noteOnce(
        QStringLiteral("the gateway name's lock was held by this gateway's own earlier session (pid %1 of "
                       "the database server, lost with its connection): that session was ended")
            .arg(pid));
    if (tryTake()) {
        holder_.clear();
        return State::Ours;
    }
    return State::Elsewhere;
}

GatewayNameLock::State GatewayNameLock::takeSqlite(const QString& name, const QString& run) {
    if (fd_ >= 0)
        return State::Ours;
    // Beside a database that opens only: no lock file where the file is missing.
    db_.handle();
    const QString path = lockFilePath(sqlitePathOf(db_.connectionString()), name);
    const QByteArray file = QFile::encodeName(path);
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
        noteOnce(
            QStringLiteral("the gateway name's lock file %1 cannot be opened (%2): a second gateway of this "
                           "name on this database would not be noticed")
                .arg(path, errnoText()));
        return State::Unguarded;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            char buffer[512] = {};
            const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
            const QStringList lines =
                QString::fromUtf8(buffer, n > 0 ? n : 0).split(u'\n', Qt::SkipEmptyParts);
            holder_ = lines.size() >= 2 ? QStringLiteral("the run %1").arg(lines[1])
                                        : QStringLiteral("another process");
            holder_ += QStringLiteral(" (lock file %1)").arg(path);
            ::close(fd);
            return State::Elsewhere;
        }
        errno = error;
        noteOnce(
            QStringLiteral("the gateway name's lock file %1 cannot be locked (%2): a second gateway of this "
                           "name on this database would not be noticed")
                .arg(path, errnoText()));
        ::close(fd);
        return State::Unguarded;
    }
    // Who holds it, for the one that is refused.
    const QByteArray who = name.toUtf8() + '\n' + run.toUtf8() + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, who.constData(), static_cast<size_t>(who.size()), 0) < 0) {
        // The lock holds all the same; only the text for others is missing.
    }
    fd_ = fd;
    return State::Ours;
}

void GatewayNameLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // drops the flock
        fd_ = -1;
    }
    if (held_) {
        held_ = false;
        // A session other than the one that took it holds nothing; opening
        // the connection only to give it up would be pointless.
        if (db_.isOpen() && db_.session() == session_ && !db_.inTransaction()) {
            try {
                db_.run(kUnlockPostgres, {key_}).finish();
            } catch (const DbError&) {
                // Ends with the session in any case.
            }
        }
    }
}

}  // namespace smsdp
