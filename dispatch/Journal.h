// One line per event, for a service journal to keep: the modem lost and
// back, the reconnect tries (once when they begin, then once a minute), the
// database lost and back, rows found in doubt, every error the operator is
// shown, and (headless) every attempt. A line equal to the one before is
// counted instead of written again, and the count follows as "(again N
// times)" once another line comes or a minute has passed, so a fault that
// repeats every tick cannot flood the journal.
// Secrets are taken out by the scrubber before anything is written.
//
// Each line has a priority: an error is what a person must act on (the
// database refused the connection, the tables refused a row, a SIM locked), a
// warning what may need one (the modem or the database lost, a row in doubt),
// a notice a change of state that mends itself (modem back, database back,
// started, stopped), info the routine (each attempt), debug Qt's chatter. A
// line about one OutBox row carries its ID.
//
// Under systemd's journal (standard error is the stream JOURNAL_STREAM names,
// systemd.exec(5)), each line goes to the journal itself with its fields:
// MESSAGE, PRIORITY, SYSLOG_IDENTIFIER=smsdp and SMSDP_ROW for a row's line,
// so that "journalctl -u smsdp -p warning" shows what needs a person and
// "journalctl SMSDP_ROW=17" one row's story. Elsewhere, and for a line the
// journal did not take, it is "smsdp: TEXT" on standard error.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <functional>
#include <mutex>

namespace smsdp {

class Journal {
public:
    // syslog's levels, as the journal's PRIORITY field takes them.
    enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

    using Scrubber = std::function<QString(const QString&)>;
    // Takes one line as the journal's fields ("MESSAGE=...", "PRIORITY=3"
    // ...); false when it could not, and the line goes to the stream instead.
    using NativeSink = std::function<bool(const QList<QByteArray>& fields)>;

    // Writes to `out` (standard error unless a test gives another stream).
    explicit Journal(std::FILE* out = stderr);
    ~Journal();  // writes the count of repeats still owed

    void setScrubber(Scrubber scrub) { scrub_ = std::move(scrub); }
    void setQuiet(bool quiet) { quiet_ = quiet; }  // tests: write nothing
    // Lines go to `sink` first (the service journal); empty: the stream only.
    void setNativeSink(NativeSink sink);

    // The priority by the text's start: "error:", "warning:", "notice:", else info.
    void line(const QString& text);
    // `row` > 0: the line is about that OutBox row.
    void line(Priority priority, const QString& text, qint64 row = 0);

    // The count of repeats still owed, written now.
    void flush();

    static Priority priorityOf(const QString& text);
    // The journal's fields of one line.
    static QList<QByteArray> fields(Priority priority, const QString& text, qint64 row);

private:
    void write(Priority priority, const QString& text, qint64 row);

    std::recursive_mutex mutex_;  // Qt's warnings may come from any thread
    std::FILE* out_;
    Scrubber scrub_;
    NativeSink native_;
    bool quiet_ = false;
    QString last_;
    Priority lastPriority_ = Priority::Info;
    qint64 lastRow_ = 0;
    int repeats_ = 0;
    QElapsedTimer sinceCount_;
};

// Whether descriptor `fd` is the stream that `journalStream` (the value of
// JOURNAL_STREAM: "DEVICE:INODE", decimal) names.
bool isJournalStream(int fd, const QByteArray& journalStream);

// Hands `fields` to the service journal (sd_journal_sendv(3)); false when it
// could not (no journal there).
bool sendToServiceJournal(const QList<QByteArray>& fields);

// The process's journal: the console's and the headless server's; under
// systemd's journal it writes there.
Journal& processJournal();

// The priority of one of Qt's own messages: debug for debug and info and for
// the SQL drivers' chatter (their warnings repeat what the gateway's own
// lines say), warning for other warnings, error for critical and fatal ones.
Journal::Priority qtMessagePriority(QtMsgType type, const char* category, const QString& text);

// Qt's own messages (the SQL drivers' among them) go to `journal` as
// "qt: ..." lines, scrubbed like every other; empty ones are dropped.
void routeQtMessages(Journal& journal);

}  // namespace smsdp
