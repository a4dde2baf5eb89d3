// What the gateway does with what the modem brings: delivery reports and
// incoming messages. One run per poll tick, on the gateway's thread, while
// the modem is connected:
//  1. the events waiting on the line (Sms_Poll, which never waits): each
//     status report is matched to its row (ReportStore) and an indication of
//     a stored message or report makes the store due;
//  2. the store (Sms_ListMessages) when due: right after a connection, after
//     an indication, and once a minute in case an indication was lost;
//     nothing else goes to the modem while nothing arrives;
//  3. messages whose parts stopped coming: stored with what came.
//
// Incoming messages: a message of one part is stored in InBox at once; the
// parts of a concatenated one (same sender, concatenation reference and
// number of parts) are gathered in any order over any number of readings
// and stored joined once all came, or, "partsTimeout" after the last part
// came, with those that did (Complete 0).
// A sender may give two messages the same reference (a fixed one, or an
// 8-bit one that wrapped round), so one place (sequence number) may be
// claimed by two parts. A part identical to the one held for its place
// (same time stamp, coding and text: the network brought it again) is that
// part, stored once. A different one is another message's: it joins a
// message of that reference that lacks its place, the one whose time stamps
// are nearest its own, then the newest (parts of one message come one after
// the other); with none lacking it, it starts another message. So two parts
// of one place are never joined in one row, and a message whose parts never
// all came is stored incomplete after the time limit like any other. A
// U+0000 of a text (which the modem library gives as U+FFFD) is named in the
// journal with the message's row. Every message's entries are
// deleted from the store only after its row is committed, so a crash
// between the two stores it again at the next start, and a crash before
// loses nothing: the parts still on the SIM are found again. An entry whose
// row is stored but whose delete the modem refused is deleted at the next
// reading, not stored again. A status report found in the store is applied
// like one passed on the line, then deleted; any other entry (an outgoing
// message kept on the SIM, a PDU that does not decode) is left alone and
// named once in the journal.
//
// Every event is one line of the journal. A database error ends the run
// with DbError: reports taken from the line and not yet applied are kept
// for the next run, messages stay on the SIM and the store is read again.
// A statement the database refuses (no InBox table, a column missing) does
// not end the run, so the sends go on: the messages stay on the SIM (named
// once in the journal) and the report is dropped.
#pragma once

#include "core/Database.h"
#include "core/InBoxStore.h"
#include "core/ReportStore.h"
#include "core/Settings.h"
#include "dispatch/Journal.h"
#include "dispatch/ModemApi.h"

#include <QElapsedTimer>
#include <QString>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace smsdp {

class InBoxPoller {
public:
    // How often the store is read when no indication came.
    static constexpr int kListEveryMs = 60 * 1000;
    // Entries read from the store at once (a SIM holds at most 255).
    static constexpr int kStoreEntries = 255;

    InBoxPoller(Database& connection, const ModemApi& modem, Journal& journal);

    // The storing gateway's name (InBox.Gateway, and the rows whose reports
    // it gets) and the time limit for parts.
    void configure(const QString& gatewayName, std::chrono::milliseconds partsTimeout);
    // A modem was connected on `port`: the store is read at the next run.
    void connected(int port);

    // One tick's work. Returns false when the modem was found gone (the
    // caller reconnects); the store is read again after the next connection.
    // Throws DbError.
    bool run();

    // Parts of concatenated messages waiting for the rest.
    size_t partsWaiting() const;
    // Reports taken from the line and not yet applied (the database was away).
    size_t reportsWaiting() const { return reports_.size(); }

private:
    struct Report {
        int reference = 0, status = 0;
        QString recipient;
    };
    struct Part {
        int index = -1;  // in the store; -1 when it is gone or holds something else now
        QString signature;
        QString text, scTime;
        int sequence = 0;
        int nuls = 0;  // U+0000 given as U+FFFD
    };
    struct Group {
        QString key;  // sender, reference and number of parts
        QString sender;
        int reference = 0;
        int total = 0;
        std::map<int, Part> parts;  // by sequence
        std::vector<Part> repeats;  // the same part stored again
        QElapsedTimer sinceLastPart;
    };
    struct Ready {
        InBoxMessage message;
        std::vector<Part> entries;  // what to delete once it is stored
        qint64 group = -1;          // -1 for a message of one part
        int total = 1;
        int nuls = 0;
    };

    bool readStore();
    bool takeListing(int n);  // of buffer_
    bool storeOverdue();
    bool store(std::vector<Ready>& ready);
    bool deleteEntry(int index);
    void applyReport(const Report& r, const QString& source);
    Ready joined(qint64 id, const Group& g) const;
    void take(const Part& part, const QString& key, const SmsStored& e);
    bool holds(int index, const QString& signature) const;

    Database& connection_;
    const ModemApi& modem_;
    Journal& journal_;
    InBoxStore inbox_;
    ReportStore reportStore_;
    QString gatewayName_;
    // How long after the last part of a concatenated message came the gateway
    // waits for the rest, until configure() says otherwise.
    std::chrono::milliseconds partsTimeout_{kDefaultPartsTimeoutS * 1000};
    int port_ = 0;
    bool listDue_ = false;
    QElapsedTimer sinceList_;
    std::deque<Report> reports_;
    std::map<qint64, Group> groups_;  // by when they started
    qint64 nextGroup_ = 0;
    std::map<int, QString> storedNotDeleted_;  // index -> signature of an entry whose row is stored
    std::set<QString> othersNamed_;            // entries named in the journal as neither
    std::vector<SmsStored> buffer_;
    bool inboxRefusalSaid_ = false;
};

}  // namespace smsdp
