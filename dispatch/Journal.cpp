/*
 * Writes each event as one line: through a native sink as structured service-journal fields, or
 * else to a stdio stream prefixed "smsdp: ". line() scrubs the text, folds its line breaks, and
 * collapses identical consecutive lines into one "(again N times)" line. processJournal() builds
 * the process-wide instance and uses the service journal only when stderr is the stream
 * JOURNAL_STREAM names.
 */
#include "dispatch/Journal.h"

#include <QRegularExpression>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <vector>

namespace smsdp {

namespace {
constexpr qint64 kRepeatReportMs = 60 * 1000;
}

Journal::Journal(std::FILE* out) : out_(out) {}

Journal::~Journal() {
    flush();
}

void Journal::setNativeSink(NativeSink sink) {
    std::lock_guard lock(mutex_);
    native_ = std::move(sink);
}

Journal::Priority Journal::priorityOf(const QString& text) {
    if (text.startsWith(QLatin1String("error:")))
        return Priority::Error;
    if (text.startsWith(QLatin1String("warning:")))
        return Priority::Warning;
    if (text.startsWith(QLatin1String("notice:")))
        return Priority::Notice;
    return Priority::Info;
}

void Journal::line(const QString& text) {
    line(priorityOf(text), text);
}

void Journal::line(Priority priority, const QString& text, qint64 row) {
    std::lock_guard lock(mutex_);
    QString clean = scrub_ ? scrub_(text) : text;
    // One event, one line.
    clean.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // A repeat needs the same text, priority and row; the empty-text check keeps the first line
    // ever from counting as one.
    if (clean == last_ && !last_.isEmpty() && priority == lastPriority_ && row == lastRow_) {
        if (repeats_ == 0)
            sinceCount_.start();
        ++repeats_;
        // After a minute of repeats the count is written and starts over, so a steady flood gives
        // one line a minute.
        if (sinceCount_.elapsed() >= kRepeatReportMs)
            flush();
        return;
    }
    // A different line first writes any pending count, so the count stays in order before the new
    // line.
    flush();
    last_ = clean;
    lastPriority_ = priority;
    lastRow_ = row;
    write(priority, clean, row);
}

void Journal::flush() {
    std::lock_guard lock(mutex_);
    if (repeats_ == 0)
        return;
    // Three repeats of "x" give "(again 3 times) x" with the first line's priority and row.
    write(lastPriority_, QStringLiteral("(again %1 times) %2").arg(repeats_).arg(last_), lastRow_);
    repeats_ = 0;
}

QList<QByteArray> Journal::fields(Priority priority, const QString& text, qint64 row) {
    QList<QByteArray> f{"MESSAGE=" + text.toUtf8(), "PRIORITY=" + QByteArray::number(int(priority)),
                        "SYSLOG_IDENTIFIER=smsdp"};
    // The row field is added only for a positive row id.
    if (row > 0)
        f << "SMSDP_ROW=" + QByteArray::number(row);
    return f;
}

void Journal::write(Priority priority, const QString& text, qint64 row) {
    if (quiet_)
        return;
    // A sink that returns false falls back to the stream.
    if (native_ && native_(fields(priority, text, row)))
        return;
    if (!out_)
        return;
    const QByteArray bytes = QStringLiteral("smsdp: %1\n").arg(text).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out_);
    std::fflush(out_);
}

bool isJournalStream(int fd, const QByteArray& journalStream) {
    // JOURNAL_STREAM holds "device:inode"; it matches when the descriptor's fstat gives the same
    // pair.
    const qsizetype colon = journalStream.indexOf(':');
    if (colon <= 0)
        return false;
    bool devOk = false, inoOk = false;
    const qulonglong dev = journalStream.left(colon).toULongLong(&devOk);
    const qulonglong ino = journalStream.mid(colon + 1).toULongLong(&inoOk);
    struct stat st {};
    if (!devOk || !inoOk || ::fstat(fd, &st) != 0)
        return false;
    return qulonglong(st.st_dev) == dev && qulonglong(st.st_ino) == ino;
}

bool sendToServiceJournal(const QList<QByteArray>& fields) {
    std::vector<iovec> iov;
    iov.reserve(static_cast<size_t>(fields.size()));
    for (const QByteArray& f : fields)
        iov.push_back({const_cast<char*>(f.constData()), static_cast<size_t>(f.size())});
    // sd_journal_sendv returns a negative errno on failure, which makes write() fall back to the
    // stream.
    return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
}

namespace {

Journal* gQtJournal = nullptr;

void toJournal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QString text = message.trimmed();
    if (gQtJournal && !text.isEmpty())
        gQtJournal->line(qtMessagePriority(type, context.category, text), QStringLiteral("qt: ") + text);
}

}  // namespace

Journal::Priority qtMessagePriority(QtMsgType type, const char* category, const QString& text) {
    switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
            return Journal::Priority::Debug;
        case QtCriticalMsg:
        case QtFatalMsg:
            return Journal::Priority::Error;
        case QtWarningMsg:
            break;
    }
    // The SQL module and its drivers name themselves: "QSqlQuery::value: ...",
    // "QPSQLDriver::getResult: ...", "QODBCResult::exec: ...", or their
    // logging category.
    static const QRegularExpression sqlChatter(
        QStringLiteral("^(QSql|QPSQL|QODBC|QSQLite|QSQLITE|QMYSQL|QIBASE|QOCI|QDB2)\\w*(::|:| )"));
    // Comparing only the first 6 characters also matches sub-categories such as "qt.sql.psql".
    if ((category && qstrncmp(category, "qt.sql", 6) == 0) || sqlChatter.match(text).hasMatch())
        return Journal::Priority::Debug;
    return Journal::Priority::Warning;
}

void routeQtMessages(Journal& journal) {
    gQtJournal = &journal;
    qInstallMessageHandler(&toJournal);
}

Journal& processJournal() {
    static Journal journal;
    // The static initialiser runs once, at the first call, so the environment is read only then.
    static const bool toServiceJournal = [] {
        const bool under = isJournalStream(STDERR_FILENO, qgetenv("JOURNAL_STREAM"));
        if (under)
            journal.setNativeSink(&sendToServiceJournal);
        return under;
    }();
    Q_UNUSED(toServiceJournal);
    return journal;
}

}  // namespace smsdp
