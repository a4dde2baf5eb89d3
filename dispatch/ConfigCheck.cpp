/*
 * Carries out --check-config. ConfigCheck gathers findings as errors, warnings or notes, in this
 * order: whether the settings file can be read, then its keys, the database and the devices.
 * lines() turns the findings into the report and its summary. Each check after the first builds
 * what it needs from the settings path again, so the checks share only where_ and findings_. run()
 * clears the findings, so a second run starts afresh. runConfigCheck prints the report and returns
 * an exit status that counts errors only.
 */
#include "dispatch/ConfigCheck.h"

#include "core/ConnectionString.h"
#include "core/Database.h"
#include "core/Error.h"
#include "core/InBoxSqlTexts.h"
#include "core/IniFile.h"
#include "core/LastPort.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"
#include "dispatch/ModemPorts.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlRecord>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace smsdp {

namespace {

// The table of the gateways' heartbeats: a queue without it still sends.
const QString kGatewaysTable = QStringLiteral("Gateways");

// The modem library's device of a port that [ports] does not name (sms.h).
QString defaultDevice(int port) {
    // Port 0 is /dev/ircomm0 and port n above 0 is /dev/ttyS(n-1): port 1 gives /dev/ttyS0.
    if (port == 0)
        return QStringLiteral("/dev/ircomm0");
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
}

QString plural(int n, const char* one, const char* many) {
    // plural(1, "error", "errors") gives "1 error", and plural(0, ...) gives "0 errors".
    return QStringLiteral("%1 %2").arg(n).arg(QString::fromLatin1(n == 1 ? one : many));
}

// How the location was found, for the first line.
QString sourceText(const SettingsLocation& where) {
    switch (where.source) {
        case SettingsLocation::Source::Given:
            return QStringLiteral("given with --config");
        case SettingsLocation::Source::BesideProgram:
            return QStringLiteral("beside the program");
        case SettingsLocation::Source::Installed:
            return QStringLiteral("the installed file; none beside the program");
        case SettingsLocation::Source::Nowhere:
            break;
    }
    // Nowhere, and any value the switch does not list, both end here.
    return QStringLiteral("not found");
}

}  // namespace

ConfigCheck::ConfigCheck(SettingsLocation where) : where_(std::move(where)) {}

void ConfigCheck::error(const QString& text) {
    findings_.push_back({ConfigFinding::Severity::Error, text});
}

void ConfigCheck::warning(const QString& text) {
    findings_.push_back({ConfigFinding::Severity::Warning, text});
}

void ConfigCheck::note(const QString& text) {
    findings_.push_back({ConfigFinding::Severity::Note, text});
}

int ConfigCheck::errors() const {
    int n = 0;
    for (const ConfigFinding& f : findings_)
        n += f.severity == ConfigFinding::Severity::Error;
    return n;
}

int ConfigCheck::warnings() const {
    int n = 0;
    for (const ConfigFinding& f : findings_)
        n += f.severity == ConfigFinding::Severity::Warning;
    return n;
}

void ConfigCheck::run() {
    findings_.clear();
    // A settings file that cannot be read leaves nothing for the later checks to read, so the run
    // stops with that one error.
    if (!settingsReadable())
        return;
    keys();
    database();
    devices();
}

bool ConfigCheck::settingsReadable() {
    // Found nowhere: the location's own text says where it looked.
    if (!where_.found()) {
        error(where_.missingText());
        return false;
    }
    const QString& path = where_.path;
    const QFileInfo info(path);
    if (!info.exists()) {
        error(QStringLiteral("%1: no such file").arg(path));
        return false;
    }
    if (!info.isFile()) {
        error(QStringLiteral("%1: not a file").arg(path));
        return false;
    }
    QFile f(path);
    // Opened to prove that this user can read the file, not only that it exists; f closes it when
    // it goes out of scope.
    if (!f.open(QIODevice::ReadOnly)) {
        error(QStringLiteral("%1: cannot be read: %2").arg(path, f.errorString()));
        return false;
    }
    // The gateway writes the port that connected back into it: where it
    // cannot, the state directory keeps the port (core/LastPort.h).
    const QString dir = info.absolutePath();
    // The port is written back only when both the file and its directory are writable. When either
    // is not, the state directory is checked in turn: if it is writable the finding is a note,
    // else a warning. It is never an error, because starting does not depend on it.
    if (::access(QFile::encodeName(path).constData(), W_OK) != 0 ||
        ::access(QFile::encodeName(dir).constData(), W_OK) != 0) {
        const LastPort lastPort(path);
        const QString stateDir = QFileInfo(lastPort.stateFilePath()).absolutePath();
        if (::access(QFile::encodeName(stateDir).constData(), W_OK) == 0)
            note(QStringLiteral("%1 cannot be written by this user: the port that connects is kept in %2")
                     .arg(path, lastPort.stateFilePath()));
        else
            warning(QStringLiteral("%1 cannot be written by this user, nor %2: the port that connects is "
                                   "not remembered for the next start")
                        .arg(path, stateDir));
    }
    return true;
}

void ConfigCheck::keys() {
    const IniFile ini(where_.path);
    const QString& path = where_.path;
    // An unknown section gives one warning for the whole section, and its keys are not checked one
    // by one.
    for (const QString& section : ini.readSections()) {
        if (!isSettingsSection(section)) {
            warning(QStringLiteral("%1: [%2]: no such section: none of its keys is read").arg(path, section));
            continue;
        }
        for (const auto& [key, value] : ini.readSection(section)) {
            // A null result means the table of keys has no such key in this section.
            const SettingKey* k = settingKeyFor(section, key);
            if (!k) {
                // Its value is not shown: it may be a secret under a mistyped name.
                error(QStringLiteral("%1: [%2] %3: no such key: it is ignored").arg(path, section, key));
                continue;
            }
            // No problem: the value is read as given, and nothing is reported.
            const std::optional<SettingProblem> p = settingValueProblem(*k, key, value);
            if (!p)
                continue;
            // A secret key's value is masked even when it is wrong, so no report line carries it.
            const QString shown = k->type == SettingType::Secret ? QStringLiteral("***") : value;
            const QString text =
                QStringLiteral("%1: [%2] %3=%4: %5 (%6)").arg(path, section, key, shown, p->what, p->outcome);
            // The key's rule decides, through p->error, whether the problem counts as an error or
            // a warning.
            p->error ? error(text) : warning(text);
        }
    }
}

void ConfigCheck::database() {
    const IniFile ini(where_.path);
    // The connection string comes through the same Settings reader the gateway uses, so the check
    // sees what a start would see.
    const QString con = Settings(ini).con();
    const QString& path = where_.path;
    // The form of the string is checked first, without connecting. No string, a SQLite string that
    // names no file, or a Postgres URL that does not parse each ends the database check with one
    // error.
    switch (dialectOf(con)) {
        case Dialect::None:
            error(QStringLiteral("%1: [connection] con: no connection string: the gateway has no database")
                      .arg(path));
            return;
        case Dialect::Sqlite:
            if (sqlitePathOf(con).isEmpty()) {
                error(
                    QStringLiteral("%1: [connection] con=%2: names no SQLite database file").arg(path, con));
                return;
            }
            break;
        case Dialect::Postgres:
            try {
                parsePostgresUrl(con);
            } catch (const Error& e) {
                error(QStringLiteral("%1: [connection] con=%2: %3")
                          .arg(path, scrubSecrets(con, con), scrubSecrets(e.text(), con)));
                return;
            }
            break;
        case Dialect::Odbc:
            break;
    }
    const QString where = QStringLiteral("database %1").arg(scrubSecrets(con, con));
    Database db(QStringLiteral("check-config"));
    db.setConnectionString(con);
    try {
        // Opening is the first real contact; a failure ends the database check, since no table can
        // be read.
        db.open();
    } catch (const Error& e) {
        error(QStringLiteral("%1: cannot be opened: %2").arg(where, scrubSecrets(e.text(), con)));
        return;
    }
    if (db.dialect() == Dialect::Sqlite) {
        // The gateway writes the file, and SQLite its journal beside it.
        const QFileInfo file(sqlitePathOf(con));
        // Only one finding is made: the file when it is read-only, else its directory when that is
        // read-only.
        if (::access(QFile::encodeName(file.absoluteFilePath()).constData(), W_OK) != 0)
            error(QStringLiteral("%1: the file cannot be written by this user").arg(where));
        else if (::access(QFile::encodeName(file.absolutePath()).constData(), W_OK) != 0)
            error(QStringLiteral("%1: its directory %2 cannot be written by this user (SQLite keeps its "
                                 "journal there)")
                      .arg(where, file.absolutePath()));
    }

    // The columns of `table`, or nothing when the database has no such
    // table; a database that fails otherwise ends the check.
    bool gone = false;
    // After a failure that is not a refusal, gone makes every later lookup return nothing without
    // asking again, and the else-if (!gone) branches below stay silent instead of reporting each
    // table as missing.
    auto columnsOf = [&](const QString& table) -> std::optional<QSqlRecord> {
        if (gone)
            return std::nullopt;
        try {
            return db.columnsOf(table);
        } catch (const DbError& e) {
            // A refusal means the table is absent, and the caller reports it; any other failure
            // ends the table checks with one error.
            if (!db.lastFailureWasRefusal()) {
                error(QStringLiteral("%1: failed while reading its tables: %2")
                          .arg(where, scrubSecrets(e.text(), con)));
                gone = true;
            }
            return std::nullopt;
        }
    };
    // Lists the wanted columns that the record lacks, joined by ", ": wanting {Id, Refs} from a
    // table with only Id gives "Refs"; an empty text means none is lacking.
    auto missing = [](const QSqlRecord& fields, const QStringList& wanted) {
        QStringList lacking;
        for (const QString& c : wanted)
            if (!hasField(fields, c))
                lacking << c;
        return lacking.join(QStringLiteral(", "));
    };

    // What the send cycle reads and writes.
    if (const auto outbox = columnsOf(sql::kOutBox)) {
        // The history columns are required, so a lack is an error. Each optional group below is
        // one warning that names what the gateway then cannot do.
        if (const QString lacking = missing(*outbox, sql::kHistoryFields); !lacking.isEmpty())
            error(QStringLiteral("%1: OutBox has no column %2").arg(where, lacking));
        const struct {
            QStringList columns;
            const char* loss;
        } optional[] = {
            {{sql::kClaimTime, sql::kClaimedBy, sql::kClaimRun, sql::kInDoubt},
             "claims cannot be told apart by gateway and run, and a message of unknown fate is a plain 失败"},
            {sql::kScheduleFields, "no cause is kept, no retries, no schedule, no priority"},
            {{sql::kRefs}, "delivery reports match no row"},
            {{QStringLiteral("QueueTime")}, "the status check cannot tell how long a row has waited"},
        };
        // Each group is reported once with all the columns it lacks, not once per column.
        for (const auto& o : optional)
            if (const QString lacking = missing(*outbox, o.columns); !lacking.isEmpty())
                warning(QStringLiteral("%1: OutBox has no column %2: %3 (schema/ has the full table)")
                            .arg(where, lacking, QString::fromUtf8(o.loss)));
    } else if (!gone) {
        error(QStringLiteral("%1: no table OutBox (schema/ creates it)").arg(where));
    }
    // Both archive tables must exist and have every archive column; a gap in either is an error.
    for (const QString& archive : {sql::kSentArchive, sql::kFailedArchive}) {
        if (const auto fields = columnsOf(archive)) {
            if (const QString lacking = missing(*fields, sql::kArchiveFields); !lacking.isEmpty())
                error(QStringLiteral("%1: %2 has no column %3").arg(where, archive, lacking));
        } else if (!gone) {
            error(QStringLiteral("%1: no table %2 (schema/ creates it)").arg(where, archive));
        }
    }
    // What the gateway can do without.
    if (const auto inbox = columnsOf(sql::kInBox)) {
        if (const QString lacking = missing(*inbox, sql::kInBoxFields); !lacking.isEmpty())
            warning(QStringLiteral("%1: InBox has no column %2: received messages stay on the SIM")
                        .arg(where, lacking));
    } else if (!gone) {
        warning(QStringLiteral("%1: no table InBox: received messages stay on the SIM").arg(where));
    }
    // Only whether the gateways table exists is checked here, not its columns.
    if (!columnsOf(kGatewaysTable) && !gone)
        warning(QStringLiteral("%1: no table %2: the gateway does not show itself there (schema/ creates it)")
                    .arg(where, kGatewaysTable));
}

void ConfigCheck::devices() {
    const IniFile ini(where_.path);
    const Settings settings(ini);
    const std::map<int, QString> named = settings.ports();
    // The port the automatic connection tries first, then every one named.
    std::map<int, QString> ports;
    const QString sendcom = settings.sendcom();
    // The port tried first: sendcom read leniently, or the port that LastPort kept for that
    // sendcom, as a start would try them; a negative number means no first port.
    int first = lenientPort(sendcom);
    if (const std::optional<int> kept = LastPort(where_.path).kept(sendcom))
        first = *kept;
    if (first >= 0) {
        const auto it = named.find(first);
        // A first port that [ports] does not name gets the default device. The loop after it puts
        // in every named port, so a device is checked once even when it is also the first.
        ports[first] = it != named.end() ? it->second : defaultDevice(first);
    }
    for (const auto& [port, device] : named)
        ports[port] = device;

    for (const auto& [port, device] : ports) {
        const QString where = QStringLiteral("port %1 (%2)").arg(port).arg(device);
        const QByteArray path = QFile::encodeName(device);
        // stat comes before open, so a missing path or a file that is not a character device is
        // reported without opening anything.
        struct stat st {};
        if (::stat(path.constData(), &st) != 0) {
            error(QStringLiteral("%1: %2").arg(where, QString::fromLocal8Bit(std::strerror(errno))));
            continue;
        }
        if (!S_ISCHR(st.st_mode)) {
            error(QStringLiteral("%1: not a character device (a serial port is one)").arg(where));
            continue;
        }
        // Opened as the modem library opens it, and closed at once: nothing is written.
        const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            const QString why = QString::fromLocal8Bit(std::strerror(e));
            // EBUSY is only a warning: the device is there, and a running gateway may hold it. A
            // permission error is an error whose text points at the dialout group.
            if (e == EBUSY)
                warning(QStringLiteral("%1: %2: another program has it open (a running gateway?)")
                            .arg(where, why));
            else if (e == EACCES || e == EPERM)
                error(QStringLiteral("%1: cannot be opened for reading and writing by this user: %2 (the "
                                     "service's user is in the group dialout)")
                          .arg(where, why));
            else
                error(QStringLiteral("%1: cannot be opened: %2").arg(where, why));
            // Each port is reported on its own; a failing device does not stop the checks of the
            // others.
            continue;
        }
        ::close(fd);
    }
}

QStringList ConfigCheck::lines() const {
    QStringList out;
    // The location line is printed only when a file was found; a missing file is among the
    // findings instead.
    if (where_.found())
        out << QStringLiteral("settings: %1 (%2)").arg(where_.path, sourceText(where_));
    for (const ConfigFinding& f : findings_) {
        switch (f.severity) {
            case ConfigFinding::Severity::Error:
                out << QStringLiteral("error: ") + f.text;
                break;
            case ConfigFinding::Severity::Warning:
                out << QStringLiteral("warning: ") + f.text;
                break;
            case ConfigFinding::Severity::Note:
                out << QStringLiteral("note: ") + f.text;
                break;
        }
    }
    const int e = errors(), w = warnings();
    // Only the error count decides the verdict, so warnings and notes alone still say the gateway
    // can start, as exitStatus() does.
    out << QStringLiteral("%1, %2: %3")
               .arg(plural(e, "error", "errors"), plural(w, "warning", "warnings"),
                    e == 0 ? QStringLiteral("the gateway can start on these settings")
                           : QStringLiteral("the gateway would not work as these settings mean"));
    return out;
}

int runConfigCheck(const SettingsLocation& where) {
    ConfigCheck check(where);
    check.run();
    for (const QString& line : check.lines())
        std::printf("%s\n", line.simplified().toUtf8().constData());
    // Flushed before the caller exits with the status, so the report is not lost.
    std::fflush(stdout);
    return check.exitStatus();
}

}  // namespace smsdp
