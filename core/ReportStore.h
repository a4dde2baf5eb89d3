// Delivery reports: what OutBox.report says, the record of each part's
// message reference and report in OutBox.Refs, and matching a report that
// the modem passed on to the row it is about.
//
// OutBox.report, as the gateway writes it (TP-Status, 3GPP TS 23.040 9.2.3.15):
//   NULL      nothing known yet: no report came, or none was asked for
//   0         every part was delivered (each part's TP-ST 0x00..0x1F)
//   32..63    no final word yet: the service centre still tries to deliver
//             (the TP-ST of the first part in that state); a later report
//             follows
//   64..255   failed for good: the TP-ST of the first part, in part order,
//             whose report is final and not a delivery (64..95 permanent
//             error, 96..127 temporary error with no more attempts, 128..255
//             reserved values, taken as final)
// A part's final report is never replaced: a temporary one that comes after
// it, or the same report twice, changes nothing.
//
// OutBox.Refs holds one token per part the modem accepted, in part order,
// separated by blanks: the part's message reference (TP-MR, 0..255, from
// "+CMGS: <mr>"), followed by ":" and the TP-ST of the report that counts
// for it once one came: "17 18" before any report, "17:0 18:33" after a
// delivery of the first and a temporary error of the second.
#pragma once

#include "core/Database.h"

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <chrono>
#include <optional>
#include <vector>

namespace smsdp {

enum class ReportState { Unknown, Delivered, Trying, Failed };

// What a value of OutBox.report says (a value that is not an integer: Unknown).
ReportState reportState(const QVariant& report);
// The same for one part's TP-ST.
ReportState statusState(int status);
// A short English description of an OutBox.report value, for a list or a
// tooltip: "" (NULL), "delivered", "pending (TP-ST 0x21)", "failed (TP-ST 0x41)".
QString reportText(const QVariant& report);

struct PartReport {
    int reference = 0;
    std::optional<int> status;  // the TP-ST that counts for the part; none: no report yet
    bool operator==(const PartReport&) const = default;
};

// The Refs text of `parts`, and back. parseRefs skips tokens that are not of
// the form above.
QString formatRefs(const std::vector<PartReport>& parts);
std::vector<PartReport> parseRefs(const QString& text);

// Takes a report of `status` for the part with message reference
// `reference`: the first such part without a final report gets it, unless
// that would change nothing. Returns whether a part changed.
bool takeReport(std::vector<PartReport>& parts, int reference, int status);

// OutBox.report as the parts make it (see above); none for NULL.
std::optional<int> overallReport(const std::vector<PartReport>& parts);

class ReportStore {
public:
    // How far back a report looks for its row: longer than a service centre
    // keeps trying a message (a few days at most). References count round
    // from 255 to 0, so the newest send with a reference is the one a report
    // names; older rows with the same one only come in when the newest sent
    // to another number than the report names.
    static constexpr std::chrono::hours kMatchWindow{7 * 24};

    explicit ReportStore(Database& db);

    // Whether OutBox has the column Refs (looked up once per session; a
    // missing one is warned about once through Database::takeWarnings()).
    // Throws DbError.
    bool canKeepReferences();

    // Stores the message references of row `id`'s parts, no report known
    // yet (report NULL). Nothing when `references` is empty or OutBox has no
    // Refs. Throws DbError.
    void keepReferences(qint64 id, const std::vector<int>& references);

    struct Match {
        enum class Kind {
            NoRow,      // no row of the gateway sent in the window has the reference
            Unchanged,  // its part had that report already, or a final one
            Changed,    // stored
        };
        Kind kind = Kind::NoRow;
        qint64 id = 0;              // the row (Unchanged, Changed)
        QString mbno;               // its number
        std::optional<int> report;  // OutBox.report as it stands now
    };

    // Applies a report for message reference `reference` with TP-ST
    // `status` to the newest row sent by `gateway` (ClaimedBy; any row when
    // OutBox has no ClaimedBy) within kMatchWindow of `now` whose Refs
    // holds the reference, skipping rows sent to a number other than
    // `recipient` (compared by their last digits; an empty recipient
    // matches any), among the 16 newest rows with the reference (one
    // statement on the index of rows with Refs). One statement changes the
    // row, only if its Refs is still as read; when that makes the row's
    // report final, in a transaction with its event (message.delivered or
    // message.undelivered, core/EventStore.h). Throws DbError.
    Match apply(const QString& gateway, int reference, int status, const QString& recipient,
                const QDateTime& now = QDateTime::currentDateTime());

private:
    Database& db_;
    quint64 session_ = 0;
    bool hasRefs_ = false, hasClaimedBy_ = false;
    void lookAtColumns();
};

}  // namespace smsdp
