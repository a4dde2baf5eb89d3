// An ODBC connection string as Qt's ODBC driver is given it: QODBC puts
// "DSN=" (or "FILEDSN=") before a database name that names no driver or
// server and appends ";UID=" and ";PWD=", so what it sends on must be the
// string as written.
#include "core/ConnectionString.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace smsdp;

namespace {

// QODBC's own composition of the string it hands the driver manager.
QString composedByQodbc(const OdbcLogin& l) {
    const QString& db = l.databaseName;
    QString s;
    if (db.contains(QLatin1String(".dsn"), Qt::CaseInsensitive))
        s = QStringLiteral("FILEDSN=") + db;
    else if (db.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive) ||
             db.contains(QLatin1String("SERVER="), Qt::CaseInsensitive))
        s = db;
    else
        s = QStringLiteral("DSN=") + db;
    if (!l.userName.isEmpty())
        s += QStringLiteral(";UID=") + l.userName;
    if (!l.password.isEmpty())
        s += QStringLiteral(";PWD=") + l.password;
    return s;
}

TEST(OdbcLogin, QodbcSendsTheStringAsWritten) {
    const struct {
        const char* what;
        const char* cs;
        OdbcLogin login;
        const char* sent;  // what the driver manager receives
    } cases[] = {
        {"a data source with its login",
         "DSN=sms;UID=smsdp;PWD=secret",
         {"sms", "smsdp", "secret"},
         "DSN=sms;UID=smsdp;PWD=secret"},
        {"attributes after the login, keys in any case",
         "dsn=sms;uid=gw;Port=5433;pwd={a;b}",
         {"sms;Port=5433", "gw", "{a;b}"},
         "DSN=sms;Port=5433;UID=gw;PWD={a;b}"},
        {"the data source after other attributes",
         "Port=5433;DSN=sms;UID=gw",
         {"sms;Port=5433", "gw", ""},
         "DSN=sms;Port=5433;UID=gw"},
        {"a password that holds .dsn", "DSN=sms;PWD=x.dsn", {"sms", "", "x.dsn"}, "DSN=sms;PWD=x.dsn"},
        {"a data source file",
         "FILEDSN=/etc/smsdp/sms.dsn;PWD=p",
         {"/etc/smsdp/sms.dsn", "", "p"},
         "FILEDSN=/etc/smsdp/sms.dsn;PWD=p"},
        {"a driver: passed on unchanged",
         "Driver=SQLite3;Database=/var/lib/smsdp/sms.db",
         {"Driver=SQLite3;Database=/var/lib/smsdp/sms.db", "", ""},
         "Driver=SQLite3;Database=/var/lib/smsdp/sms.db"},
        {"a server named beside the data source",
         "DSN=sms;Server=db;UID=u;PWD=p",
         {"DSN=sms;Server=db;UID=u;PWD=p", "", ""},
         "DSN=sms;Server=db;UID=u;PWD=p"},
        {"a driver whose password holds .dsn",
         "Driver=X;Server=db;PWD=x.dsn",
         {"Driver=X;Server=db", "", "x.dsn"},
         "Driver=X;Server=db;PWD=x.dsn"},
        {"a bare data source name", "sms", {"sms", "", ""}, "DSN=sms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OdbcLogin l = odbcLoginOf(QString::fromUtf8(c.cs));
        EXPECT_EQ(l.databaseName, c.login.databaseName);
        EXPECT_EQ(l.userName, c.login.userName);
        EXPECT_EQ(l.password, c.login.password);
        EXPECT_EQ(composedByQodbc(l), QString::fromUtf8(c.sent));
    }
}

}  // namespace
