// One running gateway under a name on a queue. Claims name their gateway
// (ClaimedBy) and the run that made them (ClaimRun); what a gateway does
// with the claims of its name that another run made (sweep them at its
// start as abandoned) is safe only while no other process of that name
// runs. The lock says so:
//  - PostgreSQL: a session-level advisory lock whose key is a hash of the
//    name and of the queue table (its oid, so two queues in one database
//    do not meet). The server drops it with the session, so it is taken
//    again on every new session of the connection. A session that the
//    gateway lost while the server still keeps it (a network cut: the
//    server notices only at its own keepalive) may still hold it: the
//    gateway remembers its session's process and start, and ends that
//    session when it finds it holding the lock.
//  - SQLite: an flock(2) on a file beside the database file
//    ("<file>.gateway-<hash of the name>.lock", holding the name and the
//    run), which the kernel drops with the process. Two processes on one
//    file are on one machine by nature.
//  - ODBC: none (nothing portable holds a lock for a session's life);
//    Unguarded.
#pragma once

#include "core/Database.h"

#include <QString>

namespace smsdp {

class GatewayNameLock {
public:
    enum class State {
        Ours,       // this process holds it
        Elsewhere,  // another running process holds it
        Unguarded,  // there is no lock: another process of the name cannot be told
    };

    explicit GatewayNameLock(Database& db);
    ~GatewayNameLock();  // releases it
    GatewayNameLock(const GatewayNameLock&) = delete;
    GatewayNameLock& operator=(const GatewayNameLock&) = delete;

    // Makes sure this process holds the lock of `name` (for the run `run`,
    // which the SQLite lock file shows): nothing is done when it does on the
    // connection's current session; else it is taken (with a statement on
    // PostgreSQL, which opens the connection if needed). Throws DbError.
    State take(const QString& name, const QString& run);

    // After take(): who holds it when Elsewhere, as far as can be told ("the
    // run host:pid:... ", "session pid 1234 of the database server"); and a
    // line worth journaling about the last take (a lost session of this
    // gateway ended, a lock file that cannot be made), empty when none.
    const QString& holder() const { return holder_; }
    QString takeNote();

    // Gives the lock up (nothing when it is not held).
    void release();

    // The SQLite lock file of `name` for the database file `databasePath`.
    static QString lockFilePath(const QString& databasePath, const QString& name);

private:
    State takePostgres(const QString& name);
    State takeSqlite(const QString& name, const QString& run);
    void noteOnce(const QString& text);

    Database& db_;
    QString name_;
    QString holder_;
    QString note_;
    QString lastNote_;
    // PostgreSQL: the session that holds it, and the server process and
    // start time of the last session that did (to know it again).
    quint64 session_ = 0;
    bool held_ = false;
    qint64 key_ = 0;
    qint64 serverPid_ = 0;
    QString serverStart_;
    // SQLite: the open lock file.
    int fd_ = -1;
};

}  // namespace smsdp
