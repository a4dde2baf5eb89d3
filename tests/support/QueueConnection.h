// A connection of the test's own to an SQLite queue, to queue rows and to
// check what the gateway stored, beside the gateway's own connection.
#pragma once

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

namespace smsdp::test {

class QueueConnection {
public:
    explicit QueueConnection(const QString& sqlitePath);
    ~QueueConnection();
    QueueConnection(const QueueConnection&) = delete;
    QueueConnection& operator=(const QueueConnection&) = delete;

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

}  // namespace smsdp::test
