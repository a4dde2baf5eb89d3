// Queueing the rows of a Submission (api/Submission.h): one OutBox row per
// number, all in one transaction, each read back for the answer. With an
// idempotency key the answer is kept in ApiRequests in that same
// transaction, so that a retry of the same request gets the same answer
// and queues nothing however the first one ended (answered, or lost on the
// way back), and the same key with another body is refused. Two requests
// with one key at once (two API processes) queue once: the second waits
// for the first's key row and then answers from it.
#pragma once

#include "api/Submission.h"
#include "core/Database.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace smsdp::api {

// How long a key is kept: a retry later than this queues again.
inline constexpr qint64 kKeyKeptS = 24 * 3600;

struct SubmitAnswer {
    int status = 202;       // 202 queued (or its replay); 409 the key was used for another body
    QByteArray body;        // JSON: the message (one number) or {"messages": [...]}, or the error
    QList<qint64> ids;      // the rows the answer is about (-1: an ODBC driver could not tell)
    bool replayed = false;  // the answer of an earlier request with the same key and body
};

class SubmitStore {
public:
    explicit SubmitStore(Database& db);

    // Whether the database has ApiRequests (looked at once per session).
    // Throws DbError when the database is away.
    bool keepsKeys();

    // Queues `s` as of `now` for the token `token`; `bodyHash` is the hash
    // of the request's canonical JSON (with a key only). Throws DbError,
    // and then nothing is queued.
    SubmitAnswer submit(const Submission& s, const QString& token, const QByteArray& bodyHash,
                        const QDateTime& now);

private:
    void forgetOldKeys(const QDateTime& now);
    Database& db_;
    QDateTime lastForget_;
};

// The rows' answer as POST /v1/messages gives it: the message itself for
// one number (`single`), else {"messages": [...]}.
QByteArray submitAnswerBody(const QList<qint64>& ids, Database& db, bool single, const QDateTime& now);

}  // namespace smsdp::api
