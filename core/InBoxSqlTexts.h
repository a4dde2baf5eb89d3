// Every SQL text sent to the table InBox (core/InBoxStore.h); those of
// OutBox and its archives are in core/SqlTexts.h. Outside text only ever
// goes in through the "?" parameters.
#pragma once

#include <QString>
#include <QStringList>

namespace smsdp::sql {

inline const QString kInBox = QStringLiteral("InBox");
// The columns of InBox, in the order every read of InBoxStore gives them.
inline const QStringList kInBoxFields = {
    QStringLiteral("ID"),       QStringLiteral("Sender"),       QStringLiteral("Msg"),
    QStringLiteral("SCTime"),   QStringLiteral("ReceivedTime"), QStringLiteral("Parts"),
    QStringLiteral("Complete"), QStringLiteral("ComPort"),      QStringLiteral("Gateway")};

// Store a received message. ? = Sender, Msg, SCTime, ReceivedTime, Parts,
// Complete, ComPort, Gateway.
inline const QString kInBoxInsert = QStringLiteral(
    "insert into InBox (Sender, Msg, SCTime, ReceivedTime, Parts, Complete, ComPort, Gateway) "
    "values (?, ?, ?, ?, ?, ?, ?, ?)");
inline const QString kInBoxInsertPostgres = QStringLiteral(
    "insert into InBox (Sender, Msg, SCTime, ReceivedTime, Parts, Complete, ComPort, Gateway) "
    "values (?, ?, ?, cast(? as timestamp), ?, ?, ?, ?) returning ID");
inline const QString kInBoxInsertSqlite = kInBoxInsert + QStringLiteral(" returning ID");

// The InBox window's rows: head, optional search, optional page, order.
inline const QString kInBoxHead = QStringLiteral("select ") + kInBoxFields.join(QStringLiteral(", ")) +
                                  QStringLiteral(" from InBox where 1=1");
// ? ? = the search pattern twice; "\" escapes "%", "_", "[" and itself.
inline const QString kInBoxSearch =
    QStringLiteral(" and (Sender like ? escape '\\' or Msg like ? escape '\\')");
// PostgreSQL's like heeds case: ilike makes the search the same everywhere.
inline const QString kInBoxSearchPostgres =
    QStringLiteral(" and (Sender ilike ? escape '\\' or Msg ilike ? escape '\\')");
inline const QString kInBoxNewestFirst = QStringLiteral(" order by ID desc");
// One page below the last key shown: ? = that key; then ? = page size.
inline const QString kInBoxPageBefore = QStringLiteral(" and ID < ?");
inline const QString kInBoxPageLimit = QStringLiteral(" limit ?");

}  // namespace smsdp::sql
