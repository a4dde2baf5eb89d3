// What the programs read from "sys.ini", on top of IniFile: one table of
// every key (section, type, default, range, a one-line meaning) and one typed
// reader per key, used by every program. No key is spelled anywhere else.
//
// A value that is present but not valid (not an integer where one is
// wanted, out of its range) gives the key's default, and the reader says so
// once per key and value through its report callback (the gateway's
// journal): the file, the key, the value and what was taken. Integers follow
// the file's own number rules (IniFile::readInteger: "0x1F" is 31, "12abc"
// is 12); only text that is no integer at all, or one out of range, is bad.
#pragma once

#include "core/IniFile.h"

#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>

namespace smsdp {

inline constexpr const char* kConnectionSection = "connection";
inline constexpr const char* kPortsSection = "ports";
inline constexpr const char* kApiSection = "api";
inline constexpr int kDefaultInterval = 10000;  // ms
// A claim older than this belongs to a gateway that stopped: no send lasts as
// long (a text of at most 200 characters, the longest the gateway sends, is
// at most seven parts, each bounded by the modem library's 5 s prompt and
// 60 s network wait). A shorter "claimTimeout" risks taking a live gateway's
// message for lost: it is then marked in doubt until the sender stores what
// the modem said.
inline constexpr int kDefaultClaimTimeoutS = 600;  // s
inline constexpr int kDefaultPartsTimeoutS = 300;  // s
// A message that failed for a time is tried again after a minute, then two,
// four ..., never more than an hour apart.
inline constexpr int kDefaultRetryDelayS = 60;       // s
inline constexpr int kDefaultRetryDelayMaxS = 3600;  // s

enum class SettingType {
    Text,     // any text
    Secret,   // text holding a password: never shown in any line
    Integer,  // an integer within [min, max]
    Flag,     // an integer: 0 is off, any other on
    Port,     // a port number, read as text (0 = infrared, N = N-th serial port)
    PortMap,  // the section's N=device lines
};

// The most messages a gateway's SIM may send in a minute, an hour and 24
// hours; 0: no cap.
struct SendCaps {
    int perMinute = 0, perHour = 0, perDay = 0;
    bool any() const { return perMinute > 0 || perHour > 0 || perDay > 0; }
};

// smsdp-api's [api] section: where it listens and the bounds it keeps on
// every client.
struct ApiSettings {
    QString listen;          // "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:8080"
    QString cert, key;       // PEM files, both or neither: TLS when both
    int maxConnections = 0;  // open connections at most; more wait to be accepted
    int maxBodyBytes = 0;    // a longer body is answered 413 before it is read
    int maxHeaderBytes = 0;  // a longer request line and headers: 431
    int headerTimeoutS = 0;  // a request's headers must arrive within it
    int idleTimeoutS = 0;    // a keep-alive connection with no request is closed after it
    int ratePerMinute = 0;   // requests per token and minute; 0: no limit
    bool kannel = false;     // serve /cgi-bin/sendsms
};

// What an [api] listen= names: an IPv4 address, "[IPv6]" or a host name,
// and a port (0: any free one). Nothing when it is not HOST:PORT or
// [IPv6]:PORT.
struct ListenAddress {
    QString host;
    quint16 port = 0;
};
std::optional<ListenAddress> parseListenAddress(const QString& text);

struct SettingKey {
    const char* section;
    const char* key;  // "N" for the lines of a PortMap
    SettingType type;
    const char* defaultText;  // Text, Secret, Port: as written in the file; "" for none
    long long defaultNumber;  // Integer, Flag
    long long min, max;       // Integer only
    const char* meaning;      // one line, for the README and the manual
};

// Every key of sys.ini, in the order the README lists them.
std::span<const SettingKey> settingKeys();

// "<directory of exePath>/sys.ini": the path with its file name removed (the
// directory keeps its trailing separator) followed by "sys.ini". The working
// directory plays no part; give the executable's full path.
QString settingsPathFor(const QString& exePath);

class Settings {
public:
    using Report = std::function<void(const QString&)>;

    // Reads `ini` at each call (the file may change between two calls, as
    // "sendcom" does). `report` hears of each bad value once. `ini` must
    // outlive this.
    explicit Settings(const IniFile& ini, Report report = {});
    Settings(IniFile&&, Report = {}) = delete;  // it would outlive the file it reads

    // [connection]
    QString sendcom() const;  // the port field's text, unchanged; "1" when absent
    // Writes the port that connected into `ini`; throws SettingsWriteError.
    static void writeSendcom(IniFile& ini, int port);
    QString con() const;                         // the connection string, trimmed; empty when none
    bool isAuto() const;                         // connect the modem at start
    bool scan() const;                           // scan ports 1 to 8 when the first port does not answer
    int interval() const;                        // the poll interval, ms
    QString name() const;                        // the gateway's name, trimmed; empty: none given
    std::chrono::seconds claimTimeout() const;   // a claim older than this is a stopped gateway's
    bool reports() const;                        // every part asks for a delivery report
    std::chrono::seconds partsTimeout() const;   // an incomplete incoming message waits this long
    int retries() const;                         // more tries of a temporary failure; 0: none
    std::chrono::seconds retryDelay() const;     // before the first retry; doubled after each
    std::chrono::seconds retryDelayMax() const;  // the longest wait between two tries
    SendCaps caps() const;                       // 0 each: no cap
    // The SIM's PIN: 4 to 8 digits, else empty (a value that is not one is
    // reported once, without the value, and no PIN is entered).
    QString pin() const;
    QString smsc() const;  // the service centre address as written, trimmed; empty: the SIM's own

    // [ports]: N=/dev/... for the N that are integers >= 0 with a non-empty
    // path. Keys must be plain decimal digits ("3", not "+3" or "0x3"); the
    // first of duplicate keys wins. One reading of the file.
    std::map<int, QString> ports() const;

    // [api]: every key read in one call.
    ApiSettings api() const;

private:
    long long integer(const SettingKey& k) const;
    bool flag(const SettingKey& k) const;
    void bad(const SettingKey& k, const QString& value, const QString& expected, const QString& taken) const;

    const IniFile& ini_;
    Report report_;
    mutable QSet<QString> reported_;
};

// ---- Where the settings are, and whether a value is one

// The settings file of an installed system: /etc/smsdp/sys.ini.
QString installedSettingsPath();

// Where smsdp and smsdp-send find their settings file, one rule for both:
// the path given with --config; else "sys.ini" beside the executable when
// it exists; else the installed file when it exists. When neither exists,
// `path` is the one beside the executable: the console starts on it with
// the defaults (and creates it when it writes "sendcom"), while the
// headless gateway, --check-config and smsdp-send refuse to run with
// missingText().
struct SettingsLocation {
    enum class Source { Given, BesideProgram, Installed, Nowhere };
    Source source = Source::Nowhere;
    QString path;       // absolute
    QString beside;     // "sys.ini" beside the executable
    QString installed;  // installedSettingsPath()
    bool found() const { return source != Source::Nowhere; }
    // "no settings file: neither <beside> nor <installed> exists (name one with --config)"
    QString missingText() const;
};
// `configPath` as given on the command line (empty: none); `exePath` the
// executable's full path (QCoreApplication::applicationFilePath()).
SettingsLocation findSettingsFile(const QString& configPath, const QString& exePath);

// The entry of the table that reads `key` of `section` (names matched
// without regard to case, as the file's are; every key of [ports] is its
// "N" line), or null for a key no program reads.
const SettingKey* settingKeyFor(const QString& section, const QString& key);
// Whether any key of `section` is read.
bool isSettingsSection(const QString& section);

// What is wrong with the text `value` of the key `keyName` of entry `k`, by
// the rule its reader follows; nothing when it is read as written.
// pin=: 4 to 8 digits. smsc=: an optional '+' and 1 to 20 digits, blanks,
// '-', '(' and ')' aside (the modem library's own rule for numbers).
bool isPin(const QString& text);
bool isServiceCentre(const QString& text);

struct SettingProblem {
    bool error = true;  // false: it is read, but not as written (a warning)
    QString what;       // "not an integer", "out of range (1 to 100)"
    QString outcome;    // what is done instead: "the default 10000 is taken", "read as 12"
};
std::optional<SettingProblem> settingValueProblem(const SettingKey& k, const QString& keyName,
                                                  const QString& value);

}  // namespace smsdp
