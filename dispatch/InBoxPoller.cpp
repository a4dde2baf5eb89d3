/*
 * Runs one poll tick: run() reads the line's events in batches of 32, applies the queued status
 * reports, reads the store when it is due, and then stores the groups whose time limit ran out.
 * takeListing() sorts a listing into ready messages, new parts for groups_ (through holds() and
 * take()), entries to delete again, and stored reports. store() commits each ready message and
 * only then deletes its entries through deleteEntry(). groups_, storedNotDeleted_ and reports_
 * carry state from one run to the next, and a false from any step means the modem was found gone.
 */
#include "dispatch/InBoxPoller.h"

#include "core/Error.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace smsdp {
namespace {

// Reads at most `size` bytes and stops at the first NUL, so a field filled to its end without a
// terminator is still read within its array.
QString text(const char* s, size_t size) {
    return QString::fromUtf8(s, static_cast<qsizetype>(strnlen(s, size)));
}
// Takes the size from the array type, so a fixed char field of SmsStored or SmsEvent is never read
// past its end.
template <size_t N>
QString text(const char (&s)[N]) {
    return text(s, N);
}

// What an entry holds, its index aside: two entries of one signature are the
// same part brought twice.
QString signature(const SmsStored& e) {
    // The kind comes first, so a message and a report with otherwise equal fields give different
    // signatures.
    return QStringList{QString::number(e.kind),
                       text(e.sender),
                       text(e.serviceCentreTime),
                       QString::number(e.concatReference),
                       QString::number(e.concatTotal),
                       QString::number(e.concatSequence),
                       QString::number(e.isHex),
                       QString::number(e.nulsReplaced),
                       text(e.text)}
        .join(u'|');
}

// A service centre time stamp ("YYYY-MM-DD hh:mm:ss+hh:mm") in seconds since
// the epoch; nothing when it is not a time.
std::optional<qint64> seconds(const QString& scTime) {
    QString iso = scTime;
    // Qt::ISODate needs a 'T' between date and time: "YYYY-MM-DD hh:mm:ss+hh:mm" becomes
    // "YYYY-MM-DDThh:mm:ss+hh:mm", and the offset is then read as well.
    if (iso.size() > 10)
        iso[10] = u'T';
    const QDateTime t = QDateTime::fromString(iso, Qt::ISODate);
    // An empty or unparsable stamp gives nullopt, and take() then counts no distance for that
    // part.
    return t.isValid() ? std::optional<qint64>(t.toSecsSinceEpoch()) : std::nullopt;
}

// Parts of one message always share this key, but two messages that reuse a reference share it
// too; take() tells them apart by place and time.
QString groupKey(const SmsStored& e) {
    return QStringLiteral("%1|%2|%3").arg(text(e.sender)).arg(e.concatReference).arg(e.concatTotal);
}

QString hex2(int v) {
    // Pads to two hex digits: status 5 gives "0x05" and status 69 gives "0x45".
    return QStringLiteral("0x%1").arg(v, 2, 16, QLatin1Char('0'));
}

QString reportValue(const std::optional<int>& report) {
    // The report is null while some part of the sent message still lacks its report.
    if (!report)
        return QStringLiteral("NULL (not all parts reported)");
    return QStringLiteral("%1 (%2)").arg(*report).arg(reportText(*report));
}

}  // namespace

InBoxPoller::InBoxPoller(Database& connection, const ModemApi& modem, Journal& journal)
    : connection_(connection),
      modem_(modem),
      journal_(journal),
      inbox_(connection),
      reportStore_(connection) {}

void InBoxPoller::configure(const QString& gatewayName, std::chrono::milliseconds partsTimeout) {
    gatewayName_ = gatewayName;
    partsTimeout_ = partsTimeout;
}

// joined() reads port_ when a group is stored, so parts gathered before a reconnection are stored
// with the new port.
void InBoxPoller::connected(int port) {
    port_ = port;
    listDue_ = true;
}

size_t InBoxPoller::partsWaiting() const {
    size_t n = 0;
    for (const auto& [id, g] : groups_)
        n += g.parts.size();
    return n;
}

bool InBoxPoller::run() {
    bool gone = false;
    // A full batch of 32 means more may be waiting, so the loop reads again. A shorter batch,
    // zero, or a negative result other than SMS_NOT_CONNECTED ends the reading for this tick.
    SmsEvent events[32];
    for (;;) {
        const int32_t n = modem_.poll(events, 32);
        if (n == SMS_NOT_CONNECTED) {
            gone = true;
            break;
        }
        if (n <= 0)
            break;
        for (int32_t i = 0; i < n; ++i) {
            const SmsEvent& e = events[i];
            // Reports are queued rather than applied here, so a DbError part-way through loses
            // none of the reports already taken off the line.
            if (e.kind == SMS_EVENT_REPORT)
                reports_.push_back({e.reference, e.status, text(e.recipient)});
            else if (e.kind == SMS_EVENT_NEW_MESSAGE || e.kind == SMS_EVENT_STORED_REPORT)
                listDue_ = true;
        }
        if (n < 32)
            break;
    }
    while (!reports_.empty()) {
        applyReport(reports_.front(), QStringLiteral("status report"));  // throws with the rest kept
        // Popped only after it was applied, so the report that threw stays at the front and is
        // applied first in the next run.
        reports_.pop_front();
    }
    // Reports already read are applied before giving up on a gone modem, since applying them does
    // not need it.
    if (gone)
        return false;
    // An invalid sinceList_ means the store was never read. Otherwise a reading 60 s or more ago
    // (kListEveryMs) makes it due again.
    if (listDue_ || !sinceList_.isValid() || sinceList_.elapsed() >= kListEveryMs) {
        if (!readStore())
            return false;
    }
    // storeOverdue() deletes entries too, so its false also means the modem is gone.
    return storeOverdue();
}

void InBoxPoller::applyReport(const Report& r, const QString& source) {
    ReportStore::Match m;
    try {
        m = reportStore_.apply(gatewayName_, r.reference, r.status, r.recipient);
    } catch (const DbError& e) {
        // Only a failure the connection reports as a refusal is dropped. Any other DbError
        // propagates, and run() keeps the report queued.
        if (!connection_.lastFailureWasRefusal())
            throw;  // kept for the next run
        // A table that refuses it would refuse it every time: dropped.
        journal_.line(Journal::Priority::Warning,
                      QStringLiteral("%1 for reference %2 (TP-ST %3) could not be stored (%4): dropped")
                          .arg(source)
                          .arg(r.reference)
                          .arg(hex2(r.status), e.text()));
        return;
    }
    switch (m.kind) {
        case ReportStore::Match::Kind::NoRow:
            // No priority is passed here, so Journal takes it from the text: with no
            // "error:"-style prefix, that is Info.
            journal_.line(
                QStringLiteral("%1 for reference %2 to %3 (TP-ST %4) matches no row this gateway sent: "
                               "dropped")
                    .arg(source)
                    .arg(r.reference)
                    .arg(r.recipient.isEmpty() ? QStringLiteral("?") : r.recipient, hex2(r.status)));
            break;
        case ReportStore::Match::Kind::Unchanged:
            journal_.line(
                Journal::Priority::Info,
                QStringLiteral("%1 for row %2 to %3 (reference %4, TP-ST %5) changes nothing: report "
                               "stays %6")
                    .arg(source)
                    .arg(m.id)
                    .arg(m.mbno)
                    .arg(r.reference)
                    .arg(hex2(r.status), reportValue(m.report)),
                m.id);
            break;
        case ReportStore::Match::Kind::Changed:
            journal_.line(Journal::Priority::Info,
                          QStringLiteral("%1 for row %2 to %3 (reference %4, TP-ST %5): report %6")
                              .arg(source)
                              .arg(m.id)
                              .arg(m.mbno)
                              .arg(r.reference)
                              .arg(hex2(r.status), reportValue(m.report)),
                          m.id);
            break;
    }
}

bool InBoxPoller::deleteEntry(int index) {
    const int32_t result = modem_.deleteMessage(index);
    // Returns false only for a gone modem. A refusal (any result other than 1) leaves the index in
    // storedNotDeleted_, so the next listing deletes it instead of storing it again.
    if (result == SMS_NOT_CONNECTED)
        return false;
    if (result == 1) {
        storedNotDeleted_.erase(index);
    } else {
        journal_.line(Journal::Priority::Warning,
                      QStringLiteral("the modem refused to delete entry %1 of its store: tried again at the "
                                     "next reading")
                          .arg(index));
    }
    return true;
}

bool InBoxPoller::readStore() {
    // Allocated at the first reading and reused for every later one.
    if (buffer_.empty())
        buffer_.resize(kStoreEntries);
    const int32_t listed = modem_.listMessages(buffer_.data(), kStoreEntries);
    // Restarted even when the listing fails, so a refused listing waits kListEveryMs instead of
    // being retried every tick.
    sinceList_.start();
    if (listed == SMS_NOT_CONNECTED)
        return false;
    if (listed < 0) {
        journal_.line(
            Journal::Priority::Warning,
            QStringLiteral("the modem refused to list its message store (%1): read again in a minute")
                .arg(listed));
        listDue_ = false;
        return true;
    }
    // Clamped to the buffer: a result of 300 reads only 255 entries.
    const int n = std::min<int>(listed, kStoreEntries);
    // Cleared before taking the listing, so a success leaves it off while the catch below sets it
    // again.
    listDue_ = false;
    try {
        return takeListing(n);
    } catch (const Error&) {
        listDue_ = true;  // the messages are still in the store: read it again
        throw;
    }
}

bool InBoxPoller::takeListing(int n) {
    std::map<int, QString> present;  // index -> signature, as listed
    std::vector<Ready> ready;
    std::vector<int> toDelete;  // stored before, delete refused
    std::vector<std::pair<Report, int>> storedReports;
    for (int i = 0; i < n; ++i) {
        const SmsStored& e = buffer_[static_cast<size_t>(i)];
        const QString sig = signature(e);
        // Every listed entry is recorded, including those only to be deleted again, for the check
        // on held parts below.
        present[e.index] = sig;
        if (const auto it = storedNotDeleted_.find(e.index); it != storedNotDeleted_.end()) {
            // Same signature at an index whose row is stored: an earlier delete was refused, so
            // the entry is only deleted, never stored twice.
            if (it->second == sig) {
                toDelete.push_back(e.index);
                continue;
            }
            storedNotDeleted_.erase(it);  // deleted meanwhile; the index holds a new entry
        }
        if (e.kind == SMS_STORED_MESSAGE) {
            Part part{e.index,          sig,           text(e.text), text(e.serviceCentreTime),
                      e.concatSequence, e.nulsReplaced};
            if (e.concatTotal <= 1) {
                Ready r;
                // A message of one part counts 1 part and is complete.
                r.message = {text(e.sender), part.text, part.scTime, 1, true, port_, gatewayName_};
                r.entries.push_back(part);
                r.nuls = part.nuls;
                ready.push_back(std::move(r));
            } else if (!holds(e.index, sig)) {
                take(part, groupKey(e), e);
            }
        } else if (e.kind == SMS_STORED_REPORT) {
            // Stored reports are only collected here; they are applied after the messages are
            // stored.
            storedReports.push_back({{e.reference, e.status, text(e.sender)}, e.index});
        } else if (othersNamed_.insert(sig).second) {
            journal_.line(QStringLiteral("entry %1 of the modem's store is neither a received message nor a "
                                         "status report: left alone")
                              .arg(e.index));
        }
    }
    // A part whose entry is gone, or holds something else now, must never be deleted.
    for (auto& [id, g] : groups_) {
        auto keep = [&](Part& p) {
            const auto it = present.find(p.index);
            // A part marked -1 stays in its group and its text is still joined, but store() never
            // deletes that index.
            if (p.index >= 0 && (it == present.end() || it->second != p.signature))
                p.index = -1;
        };
        for (auto& [seq, p] : g.parts)
            keep(p);
        for (Part& p : g.repeats)
            keep(p);
    }
    for (const auto& [id, g] : groups_)
        if (static_cast<int>(g.parts.size()) >= g.total)
            ready.push_back(joined(id, g));

    // Messages are committed before any delete; the refused deletes and the stored reports follow.
    // The first false stops the rest, and what is left is handled at the next listing.
    if (!store(ready))
        return false;
    for (int index : toDelete)
        if (!deleteEntry(index))
            return false;
    for (const auto& [report, index] : storedReports) {
        applyReport(report, QStringLiteral("stored status report"));
        if (!deleteEntry(index))
            return false;
    }
    return true;
}

bool InBoxPoller::holds(int index, const QString& signature) const {
    auto same = [&](const Part& p) { return p.index == index && p.signature == signature; };
    for (const auto& [id, g] : groups_) {
        // Repeats are searched too, so an entry brought again is not filed a second time.
        for (const auto& [seq, p] : g.parts)
            if (same(p))
                return true;
        if (std::any_of(g.repeats.begin(), g.repeats.end(), same))
            return true;
    }
    return false;
}

// A part of a concatenated message, listed for the first time.
void InBoxPoller::take(const Part& part, const QString& key, const SmsStored& e) {
    const std::optional<qint64> at = seconds(part.scTime);
    Group* best = nullptr;
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    bool placeTaken = false;
    for (auto& [id, g] : groups_) {  // oldest first
        if (g.key != key)
            continue;
        // A group already holding this place gets the part as a repeat when the signatures match;
        // otherwise that group is passed over.
        if (const auto have = g.parts.find(part.sequence); have != g.parts.end()) {
            if (have->second.signature == part.signature) {
                g.repeats.push_back(part);  // the network brought it again
                return;
            }
            placeTaken = true;
            continue;
        }
        // The distance stays at the maximum when either side lacks a valid stamp.
        qint64 distance = std::numeric_limits<qint64>::max();
        for (const auto& [seq, p] : g.parts) {
            const std::optional<qint64> other = seconds(p.scTime);
            if (at && other)
                distance = std::min(distance, std::abs(*at - *other));
        }
        // Ties go to the later group in id order, which is the newer one. A part at 100 s next to
        // groups with parts at 40 s and 95 s has distances 60 and 5 and joins the second. When all
        // stamps are missing, every candidate ties and the newest one lacking the place takes the
        // part.
        if (distance <= bestDistance) {  // a tie goes to the newer
            best = &g;
            bestDistance = distance;
        }
    }
    if (best) {
        best->parts.emplace(part.sequence, part);
        best->sinceLastPart.start();
        return;
    }
    // nextGroup_ only grows, so ids are never reused and groups_ stays ordered by start.
    Group& g = groups_[nextGroup_++];
    g.key = key;
    g.sender = text(e.sender);
    g.reference = e.concatReference;
    g.total = e.concatTotal;
    g.parts.emplace(part.sequence, part);
    g.sinceLastPart.start();
    // A different part for a taken place is named only when it starts a new group.
    if (placeTaken)
        journal_.line(
            QStringLiteral("message from %1: part %2 of %3 of concatenation reference %4 differs from "
                           "the part held for that place: kept apart as another message")
                .arg(g.sender, QString::number(part.sequence), QString::number(g.total),
                     QString::number(g.reference)));
}

InBoxPoller::Ready InBoxPoller::joined(qint64 id, const Group& g) const {
    Ready r;
    r.group = id;
    r.total = g.total;
    r.message.sender = g.sender;
    r.message.comPort = port_;
    r.message.gateway = gatewayName_;
    // parts is ordered by sequence, so texts join in order and missing places are skipped. With
    // parts 1 and 3 of 3, the text is text1 followed by text3, parts is 2 and complete is false.
    // scTime is the stamp of the lowest sequence held.
    for (const auto& [seq, p] : g.parts) {
        if (r.message.scTime.isEmpty())
            r.message.scTime = p.scTime;
        r.message.msg += p.text;
        r.nuls += p.nuls;
        r.entries.push_back(p);
    }
    // Repeats add no text; they are listed only so that their entries are deleted too.
    for (const Part& p : g.repeats)
        r.entries.push_back(p);
    r.message.parts = static_cast<int>(g.parts.size());
    r.message.complete = r.message.parts >= g.total;
    return r;
}

bool InBoxPoller::storeOverdue() {
    std::vector<Ready> ready;
    for (const auto& [id, g] : groups_)
        if (g.sinceLastPart.isValid() && g.sinceLastPart.elapsed() >= partsTimeout_.count())
            ready.push_back(joined(id, g));
    return store(ready);
}

// Each message is committed on its own and its entries deleted right after,
// so a crash between the two stores at most that one message again.
bool InBoxPoller::store(std::vector<Ready>& ready) {
    for (const Ready& r : ready) {
        std::vector<qint64> ids;
        try {
            ids = inbox_.store({r.message});  // throws: nothing deleted, all kept
        } catch (const DbError& e) {
            if (!connection_.lastFailureWasRefusal())
                throw;
            // A table that refuses the row (none, or without a column) must
            // not hold up the sends: the message stays on the SIM.
            if (!inboxRefusalSaid_)
                journal_.line(Journal::Priority::Error,
                              QStringLiteral("InBox did not take the message from %1 (%2): received messages "
                                             "stay on the SIM until it does")
                                  .arg(r.message.sender, e.text()));
            inboxRefusalSaid_ = true;
            // A single message has no group and so no timer; it stays on the SIM and is found
            // again at a later listing.
            if (const auto g = groups_.find(r.group); g != groups_.end())
                g->second.sinceLastPart.start();  // tried again after another time limit, or at a reading
            continue;
        }
        if (inboxRefusalSaid_)
            journal_.line(Journal::Priority::Notice, QStringLiteral("InBox takes received messages again"));
        inboxRefusalSaid_ = false;
        // A negative id means no row number is known, and the row is named only by its table.
        const QString row =
            ids.front() >= 0 ? QStringLiteral("InBox row %1").arg(ids.front()) : QStringLiteral("InBox");
        if (r.group < 0)
            journal_.line(
                QStringLiteral("message from %1 received: stored as %2").arg(r.message.sender, row));
        else if (r.message.complete)
            journal_.line(QStringLiteral("message from %1 received in %2 parts: stored as %3")
                              .arg(r.message.sender)
                              .arg(r.total)
                              .arg(row));
        else
            journal_.line(QStringLiteral("message from %1: %2 of its %3 parts came, none for %4 s: stored "
                                         "incomplete as %5")
                              .arg(r.message.sender)
                              .arg(r.message.parts)
                              .arg(r.total)
                              .arg(partsTimeout_.count() / 1000)
                              .arg(row));
        if (r.nuls > 0)
            journal_.line(
                QStringLiteral("message from %1 (%2): U+0000 in its text (%3 of them) stored as U+FFFD, "
                               "the text after it kept")
                    .arg(r.message.sender, row, QString::number(r.nuls)));
        // The group is erased before any delete, so a modem lost part-way cannot store the message
        // again from groups_.
        if (r.group >= 0)
            groups_.erase(r.group);
        // All entries are recorded before the first delete. If the modem goes away part-way, the
        // next listing deletes the rest instead of storing the message again.
        for (const Part& p : r.entries)
            if (p.index >= 0)
                storedNotDeleted_[p.index] = p.signature;
        // The first delete that finds the modem gone returns false, and later ready messages wait
        // for the next listing.
        for (const Part& p : r.entries)
            if (p.index >= 0 && !deleteEntry(p.index))
                return false;
    }
    return true;
}

}  // namespace smsdp
