/*
 * Shared test helpers. They create temporary directories and SQLite queues loaded from the schema,
 * open a test-side connection to a queue, read and write files, and build a [ports] section. They
 * also provide a modem API that logs each call into one ModemRecorder per process before
 * forwarding it to the real Sms_* functions. resetModem disconnects, clears every port's device
 * and empties the recorder, returning the modem to its starting state.
 */
#include "tests/dispatch/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>

namespace smsdp::test {

namespace {

// Ports run from 0 through this value inclusive, which makes 17 entries.
constexpr int kHighestPort = 16;

[[noreturn]] void fail(const QString& what) {
    throw std::runtime_error(what.toStdString());
}

}  // namespace

// Throws when QTemporaryDir could not create its directory.
TempDir::TempDir() {
    if (!dir_.isValid())
        fail(QStringLiteral("cannot create a temporary directory"));
}

// The schema file is fed to sqlite3 on standard input, and -bail stops at the first failing
// statement. The call throws if sqlite3 takes over 30 s, crashes or exits non-zero. It returns the
// path prefixed with "sqlite:".
QString createSqliteQueue(const QString& path) {
    const QString schema = QStringLiteral(SMSDP_SCHEMA_DIR "/sqlite.sql");
    QProcess sqlite;
    sqlite.setStandardInputFile(schema);
    sqlite.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), path});
    if (!sqlite.waitForFinished(30000) || sqlite.exitStatus() != QProcess::NormalExit ||
        sqlite.exitCode() != 0)
        fail(QStringLiteral("sqlite3 could not load %1 into %2: %3")
                 .arg(schema, path, QString::fromUtf8(sqlite.readAllStandardError())));
    return QStringLiteral("sqlite:") + path;
}

QueueInspector::QueueInspector(const QString& sqlitePath) {
    static std::atomic<int> serial{0};
    // Each instance gets a distinct connection name from the counter. The 10000 ms busy timeout
    // lets statements wait out the gateway's locks.
    name_ = QStringLiteral("inspector-%1").arg(serial++);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db.setDatabaseName(sqlitePath);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open())
        fail(QStringLiteral("inspector cannot open %1: %2").arg(sqlitePath, db.lastError().text()));
}

QueueInspector::~QueueInspector() {
    {
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name_);
}

// Prepares, binds positionally and executes, throwing with the SQL and driver text at either
// failure.
QSqlQuery QueueInspector::run(const QString& sql, const QVariantList& values) {
    QSqlQuery q(QSqlDatabase::database(name_));
    if (!q.prepare(sql))
        fail(QStringLiteral("%1: %2").arg(sql, q.lastError().text()));
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec())
        fail(QStringLiteral("%1: %2").arg(sql, q.lastError().text()));
    return q;
}

void QueueInspector::exec(const QString& sql, const QVariantList& values) {
    run(sql, values);
}

QVariant QueueInspector::value(const QString& sql, const QVariantList& values) {
    QSqlQuery q = run(sql, values);
    return q.next() ? q.value(0) : QVariant();
}

int QueueInspector::count(const QString& table) {
    return value(QStringLiteral("select count(*) from ") + table).toInt();
}

// Extra marks follow extra.size() only when extraColumns is non-empty. A nullopt binds a null
// QString. The ID returned is max(ID) after the insert.
qint64 QueueInspector::queue(const std::optional<QString>& mbno, const std::optional<QString>& msg,
                             const QVariantList& extra, const QString& extraColumns) {
    QString columns = QStringLiteral("Mbno, Msg");
    QString marks = QStringLiteral("?, ?");
    if (!extraColumns.isEmpty()) {
        columns += QStringLiteral(", ") + extraColumns;
        for (int i = 0; i < extra.size(); ++i)
            marks += QStringLiteral(", ?");
    }
    QVariantList values{mbno ? QVariant(*mbno) : QVariant(QMetaType(QMetaType::QString)),
                        msg ? QVariant(*msg) : QVariant(QMetaType(QMetaType::QString))};
    values += extra;
    exec(QStringLiteral("insert into OutBox (%1) values (%2)").arg(columns, marks), values);
    return value(QStringLiteral("select max(ID) from OutBox")).toLongLong();
}

QueueInspector::Row QueueInspector::outBox(qint64 id) {
    QSqlQuery q(QSqlDatabase::database(name_));
    q.prepare(QStringLiteral("select Mbno, username, Msg, SendTime, V1, V2, V3 from OutBox where ID = ?"));
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        fail(QStringLiteral("OutBox row %1 not found").arg(id));
    return {q.value(0), q.value(1), q.value(2), q.value(3), q.value(4), q.value(5), q.value(6)};
}

std::vector<QueueInspector::Row> QueueInspector::archive(const QString& table) {
    QSqlQuery q(QSqlDatabase::database(name_));
    // Missing columns read as invalid QVariants, and rows come back in rowid (insertion) order.
    if (!q.exec(QStringLiteral("select * from %1 order by rowid").arg(table)))
        fail(QStringLiteral("%1: %2").arg(table, q.lastError().text()));
    std::vector<Row> rows;
    const QSqlRecord r = q.record();
    auto at = [&](const char* name) {
        const int i = r.indexOf(QString::fromLatin1(name));
        return i < 0 ? QVariant() : q.value(i);
    };
    while (q.next())
        rows.push_back({at("Mbno"), at("username"), at("Msg"), at("SendTime"), at("V1"), at("V2"), at("V3")});
    return rows;
}

// Truncates any existing file. Throws when the open fails or fewer bytes than body.size() were
// written.
void writeFile(const QString& path, const QByteArray& body) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(body) != body.size())
        fail(QStringLiteral("cannot write ") + path);
}

// An unreadable or absent file returns an empty array, the same result as an empty file.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Every port from 0 to 16 gets a line. Only modemPort maps to `device`; the others point at paths
// that do not exist, for example "0=/nonexistent/smsdp-test-port-0".
QByteArray portsSection(std::optional<int> modemPort, const std::string& device) {
    QByteArray s = "[ports]\n";
    for (int p = 0; p <= kHighestPort; ++p) {
        s += QByteArray::number(p) + '=';
        if (modemPort && *modemPort == p)
            s += QByteArray::fromStdString(device);
        else
            s += "/nonexistent/smsdp-test-port-" + QByteArray::number(p);
        s += '\n';
    }
    return s;
}

// A function-local static, so the tests and the record functions share one recorder for the whole
// process.
ModemRecorder& modemRecorder() {
    static ModemRecorder recorder;
    return recorder;
}

namespace {

// Logs the port first, then returns whatever the real connection call returns.
int32_t recordConnection(const char* vendor, int32_t port, int32_t speed, char** chip, int32_t* extra) {
    modemRecorder().connectionPorts.push_back(port);
    return Sms_Connection(vendor, port, speed, chip, extra);
}

int32_t recordSend(const char* number, const char* text) {
    ModemRecorder& r = modemRecorder();
    // The record keeps null arguments apart from empty ones. When forcedSendResult is set,
    // Sms_Send is not called at all. afterSend runs after the send but before the result is
    // returned.
    r.sends.push_back({number == nullptr, text == nullptr, number ? number : "", text ? text : ""});
    const int32_t result = r.forcedSendResult ? *r.forcedSendResult : Sms_Send(number, text);
    if (r.afterSend)
        r.afterSend();
    return result;
}

int32_t recordDisconnection() {
    ++modemRecorder().disconnections;
    return Sms_Disconnection();
}

}  // namespace

// Points each ModemApi entry at a recording wrapper.
ModemApi recordingModem() {
    ModemApi api;
    api.connection = &recordConnection;
    api.send = &recordSend;
    api.disconnection = &recordDisconnection;
    return api;
}

// Disconnects, unsets the device of ports 0 to 16, and replaces the recorder with a default one,
// which also drops any forced result and afterSend hook.
void resetModem() {
    Sms_Disconnection();
    for (int p = 0; p <= kHighestPort; ++p)
        Sms_SetPortDevice(p, nullptr);
    modemRecorder() = ModemRecorder{};
}

}  // namespace smsdp::test
