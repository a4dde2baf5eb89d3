// The port that last connected, for a gateway whose settings file it may
// not write (a service's /etc is read-only): kept in "<state directory>/port"
// and tried first at the next start, as "sendcom" is where the file can be
// written.
//
// The kept port stands in for one text of "sendcom": the file's text when
// the port was kept, stored with it. At start it is taken only while
// "sendcom" still reads the same, so a "sendcom" the operator edited later
// wins over it (and the kept port is dropped). Once the settings file takes
// a port again, the kept one is dropped too. Several gateways may share one
// state directory (instances of one unit): each settings file has its own
// two lines in the file,
//   port:<settings file>=3
//   sendcom:<settings file>=1
#pragma once

#include "core/StateDirectory.h"

#include <QString>
#include <optional>

namespace smsdp {

class LastPort {
public:
    // `settingsPath` absolute, as the gateway runs on it.
    explicit LastPort(const QString& settingsPath);

    const QString& stateFilePath() const { return file_.path(); }

    // The port kept for `sendcom` (the settings file's text now), or nothing:
    // none kept, or kept for another text of "sendcom". A port kept for
    // another text is dropped (as far as the state file can be written).
    std::optional<int> atStart(const QString& sendcom) const;
    // The same without dropping anything (for a check that changes nothing).
    std::optional<int> kept(const QString& sendcom) const;

    // Keeps `port`, which the settings file could not take, for its
    // "sendcom" text `sendcom`. False with `why` set when the state file
    // cannot be written either.
    bool keep(int port, const QString& sendcom, QString* why = nullptr) const;

    // The settings file took the port: a kept one is dropped (nothing is
    // written when none is kept).
    bool forget(QString* why = nullptr) const;

private:
    QString settingsPath_;
    QString portKey_, sendcomKey_;
    StateFile file_;
};

}  // namespace smsdp
