// The SIM's PIN on the gateway's side: the memory of PINs a SIM refused, so
// that no restart, reconnect or restart loop ever enters a refused PIN again
// (three wrong entries lock a SIM until its PUK is given in a phone), and
// the scrubbing of the PIN out of every text the gateway writes.
//
// The memory is one small state file, "<state directory>/sim-pin": one line
// per SIM, keyed by a hash of its ICCID ("unknown" when the modem did not
// give one), holding a salted hash of the PIN it refused. A changed pin= has
// another hash and is tried (once); the same value never again for that SIM.
// The file tells no more than the settings file that holds the PIN itself
// (both are readable by the service alone); it keeps the PIN out of sight,
// not out of reach of a search over 10^4 values.
#pragma once

#include "core/StateDirectory.h"

#include <QString>
#include <functional>
#include <map>

namespace smsdp {

inline const QString kSimPinFileName = QStringLiteral("sim-pin");

class SimPinMemory {
public:
    using Warn = std::function<void(const QString&)>;

    // `path` is the state file; `warn` hears (once each) of a file that
    // cannot be written or an entry that cannot be read.
    explicit SimPinMemory(const QString& path = {}, Warn warn = {});
    void setPath(const QString& path);
    void setWarn(Warn warn) { warn_ = std::move(warn); }
    const QString& path() const { return file_.path(); }

    // Whether the SIM `iccid` (digits; empty: not known) refused `pin`, in
    // this run or one before it.
    bool refused(const QString& iccid, const QString& pin);
    // The SIM refused `pin`: kept for this run whatever happens to the file,
    // and in the file for the runs after it.
    void refuse(const QString& iccid, const QString& pin);
    // The SIM took a PIN: what it refused before is forgotten.
    void accepted(const QString& iccid);

    // The key of a SIM in the file: a hash of its ICCID, or "unknown".
    static QString simKey(const QString& iccid);

private:
    void warnOnce(const QString& text);

    StateFile file_;
    Warn warn_;
    std::map<QString, QString> refusedHere_;  // SIM key -> PIN refused in this run
    QString lastWarning_;
};

// `text` with every appearance of `pin` that is not part of a longer run of
// digits replaced by "***" (a PIN of 4 digits may well be part of a phone
// number or an ICCID, which say nothing of it). Unchanged for an empty pin.
QString scrubPin(const QString& text, const QString& pin);

// The PIN of this process's gateway, for the texts that leave it by another
// way than the journal (the console's error report).
void setProcessPin(const QString& pin);
QString scrubProcessPin(const QString& text);

}  // namespace smsdp
