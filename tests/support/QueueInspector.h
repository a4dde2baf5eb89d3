// What the gateway's tests share: a scratch directory, a real SQLite queue
// made from the schema, a second connection to look at the tables, sys.ini
// files, and the modem seam that records what reached the library.
#pragma once

#include "dispatch/ModemApi.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace smsdp::test {

// A directory that lives as long as the object.
class TempDir {
public:
    TempDir();
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// Creates an SQLite database with the three message tables from
// schema/sqlite.sql (through the sqlite3 program). Returns "sqlite:<path>".
QString createSqliteQueue(const QString& path);

// A connection of the test's own to the same file, to queue rows and to
// check what the gateway stored.
class QueueInspector {
public:
    explicit QueueInspector(const QString& sqlitePath);
    ~QueueInspector();
    QueueInspector(const QueueInspector&) = delete;
    QueueInspector& operator=(const QueueInspector&) = delete;

    // Queues a message (NULL where nullopt); returns its ID.
    qint64 queue(const std::optional<QString>& mbno, const std::optional<QString>& msg,
                 const QVariantList& extra = {}, const QString& extraColumns = {});
    void exec(const QString& sql, const QVariantList& values = {});
    QVariant value(const QString& sql, const QVariantList& values = {});
    int count(const QString& table);

    struct Row {
        QVariant mbno, username, msg, sendTime, v1, v2, v3;
    };
    Row outBox(qint64 id);
    std::vector<Row> archive(const QString& table);  // in insertion order

private:
    QSqlQuery run(const QString& sql, const QVariantList& values);
    QString name_;
};

// sys.ini with the given body.
void writeFile(const QString& path, const QByteArray& body);
QByteArray readFile(const QString& path);

// Every port the tests might touch, mapped to a device that does not exist,
// so that a scan fails fast and never reaches a real serial port; `modemPort`
// (if any) goes to `device`. The lines of a [ports] section.
QByteArray portsSection(std::optional<int> modemPort = {}, const std::string& device = {});

// What the modem seam saw.
struct SentRecord {
    bool numberNull = false;
    bool textNull = false;
    std::string number;
    std::string text;
};

struct ModemRecorder {
    std::vector<int> connectionPorts;
    std::vector<SentRecord> sends;
    int disconnections = 0;
    // When set, Sms_Send is not called and this is the result.
    std::optional<int32_t> forcedSendResult;
    // Called after the library (or the forced result) answered a send.
    void (*afterSend)() = nullptr;
};

ModemRecorder& modemRecorder();

// The real library underneath, with every call recorded in modemRecorder().
ModemApi recordingModem();

// Disconnects, restores the default device of every port and clears the recorder.
void resetModem();

}  // namespace smsdp::test
