// One line per event on standard error, for a service journal to keep: the
// modem lost and back, each reconnect try, the database lost and back, rows
// found in doubt, every error the operator is shown, and (headless) every
// attempt. A line equal to the one before is counted instead of written
// again, and the count follows as "(again N times)" once another line comes
// or a minute has passed, so a fault that repeats every tick cannot flood
// the journal. Secrets are taken out by the scrubber before anything is
// written.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <cstdio>
#include <functional>
#include <mutex>

namespace smsdp {

class Journal {
public:
    using Scrubber = std::function<QString(const QString&)>;

    // Writes to `out` (standard error unless a test gives another stream).
    explicit Journal(std::FILE* out = stderr);
    ~Journal();  // writes the count of repeats still owed

    void setScrubber(Scrubber scrub) { scrub_ = std::move(scrub); }
    void setQuiet(bool quiet) { quiet_ = quiet; }  // tests: write nothing

    void line(const QString& text);

    // The count of repeats still owed, written now.
    void flush();

private:
    void write(const QString& text);

    std::recursive_mutex mutex_;  // Qt's warnings may come from any thread
    std::FILE* out_;
    Scrubber scrub_;
    bool quiet_ = false;
    QString last_;
    int repeats_ = 0;
    QElapsedTimer sinceCount_;
};

// The process's journal: the console's and the headless server's.
Journal& processJournal();

// Qt's own warnings (the SQL drivers' among them) go to `journal` as
// "qt: ..." lines, scrubbed like every other; empty ones are dropped.
void routeQtMessages(Journal& journal);

}  // namespace smsdp
