// Every SQL text sent to the table ApiTokens (core/ApiTokenStore.h). Outside
// text only ever goes in through the "?" parameters. %T stands for a time
// parameter: "?" on SQLite and ODBC, "cast(? as timestamp)" on PostgreSQL.
#pragma once

#include <QString>

namespace smsdp::sql {

inline const QString kApiTokens = QStringLiteral("ApiTokens");

// A new token, and its ID (with kApiTokenReturning on SQLite and
// PostgreSQL; through kApiTokenIdInForce on ODBC). The unique index on the
// names in force refuses a second one of the same name, even when two are
// made at once.
inline const QString kApiTokenInsert =
    QStringLiteral("insert into ApiTokens (Name, Hash, Rights, Created) values (?, ?, ?, %T)");
inline const QString kApiTokenReturning = QStringLiteral(" returning ID");
inline const QString kApiTokenIdInForce =
    QStringLiteral("select ID from ApiTokens where Name = ? and Revoked is null");

inline const QString kApiTokensAll =
    QStringLiteral("select ID, Name, Rights, Created, LastUsed, Revoked from ApiTokens order by ID");

inline const QString kApiTokenRevoke =
    QStringLiteral("update ApiTokens set Revoked = %T where Name = ? and Revoked is null");

// The row of a presented token, by the ID the token carries.
inline const QString kApiTokenById =
    QStringLiteral("select ID, Name, Hash, Rights, Created, LastUsed, Revoked from ApiTokens where ID = ?");

// A use noted when the last one noted is older than the cut-off (a second
// API process may have noted it meanwhile).
inline const QString kApiTokenUsed = QStringLiteral(
    "update ApiTokens set LastUsed = %T where ID = ? and (LastUsed is null or LastUsed <= %T)");

}  // namespace smsdp::sql
