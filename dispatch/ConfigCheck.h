// smsdp --check-config: what a gateway would start on, checked without
// starting anything. No byte goes to a modem, no row is claimed or
// changed, nothing is written anywhere:
//  - the settings file: every section and key against the table of keys
//    (core/Settings.h settingKeys()), every value by its reader's rule;
//  - the database: the connection string read, the database opened (with
//    the connection's usual bounds), the tables and columns the gateway
//    reads and writes there, those it can do without as warnings;
//  - the ports' devices (the port tried first and every [ports] line):
//    present, a character device, and opened for reading and writing by
//    this user (non-blocking, not as a controlling terminal) and closed at
//    once.
// One line per finding, errors and warnings, then a summary. No line shows
// a secret: a connection string is shown with its password as "***", a
// secret key's value and an unknown key's value not at all.
#pragma once

#include "core/Settings.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace smsdp {

struct ConfigFinding {
    enum class Severity { Error, Warning, Note };
    Severity severity;
    QString text;  // "<where>: <what>", one line
};

class ConfigCheck {
public:
    explicit ConfigCheck(SettingsLocation where);

    // Every check, in the order above; a settings file that cannot be read
    // ends it there.
    void run();

    const std::vector<ConfigFinding>& findings() const { return findings_; }
    int errors() const;
    int warnings() const;

    // The report: where the settings were found, each finding as
    // "error: ...", "warning: ..." or "note: ...", then the summary.
    QStringList lines() const;
    // 0 when no finding is an error, else 1.
    int exitStatus() const { return errors() == 0 ? 0 : 1; }

private:
    void error(const QString& text);
    void warning(const QString& text);
    void note(const QString& text);
    bool settingsReadable();
    void keys();
    void database();
    void devices();

    SettingsLocation where_;
    std::vector<ConfigFinding> findings_;
};

// The whole of --check-config: the report on standard output; returns the
// exit status.
int runConfigCheck(const SettingsLocation& where);

}  // namespace smsdp
