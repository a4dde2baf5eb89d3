#include "core/Settings.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <climits>
#include <cstdlib>
#include <cstring>

// The build names it from its install prefix; the usual one otherwise.
#ifndef SMSDP_INSTALLED_SETTINGS
#define SMSDP_INSTALLED_SETTINGS "/etc/smsdp/sys.ini"
#endif

namespace smsdp {
namespace {

constexpr long long kDayS = 24 * 3600;

// The keys, one line each. The readers below find their key here by name.
const SettingKey kKeys[] = {
    {kConnectionSection, "sendcom", SettingType::Port, "1", 0, 0, 0,
     "the port that last connected (0 = infrared, N = the N-th serial port); tried first, and written "
     "back after every connection"},
    {kConnectionSection, "con", SettingType::Secret, "", 0, 0, 0,
     "the database: sqlite:PATH, postgresql://user:password@host:port/db?options, or an ODBC "
     "connection string"},
    {kConnectionSection, "isAuto", SettingType::Flag, "", 1, 0, 0, "0: the modem is not connected at start"},
    {kConnectionSection, "scan", SettingType::Flag, "", 1, 0, 0,
     "0: the automatic connection tries sendcom alone, with no scan of ports 1 to 8 after it"},
    {kConnectionSection, "interval", SettingType::Integer, "", kDefaultInterval, 1, INT_MAX,
     "the poll interval in milliseconds: one message is sent per tick"},
    {kConnectionSection, "name", SettingType::Text, "", 0, 0, 0,
     "the gateway's name in OutBox.ClaimedBy, at most 100 characters (default: the host name and the "
     "settings file's path); one running gateway per name and queue"},
    {kConnectionSection, "claimTimeout", SettingType::Integer, "", kDefaultClaimTimeoutS, 1, kDayS,
     "seconds after which an unfinished claim counts as a stopped gateway's and is marked in doubt"},
    {kConnectionSection, "reports", SettingType::Flag, "", 0, 0, 0,
     "1: every part asks for a delivery report, kept in OutBox.report"},
    {kConnectionSection, "partsTimeout", SettingType::Integer, "", kDefaultPartsTimeoutS, 1, kDayS,
     "seconds an incoming message waits for its missing parts before it is stored incomplete"},
    {kConnectionSection, "retries", SettingType::Integer, "", 0, 0, 100,
     "tries more of a message whose failure is temporary (congestion, a temporary network failure); 0: "
     "失败 at once"},
    {kConnectionSection, "retryDelay", SettingType::Integer, "", kDefaultRetryDelayS, 1, kDayS,
     "seconds before a message's first retry, doubled after each further try"},
    {kConnectionSection, "retryDelayMax", SettingType::Integer, "", kDefaultRetryDelayMaxS, 1, kDayS,
     "the longest wait between two tries, in seconds"},
    {kConnectionSection, "maxPerMinute", SettingType::Integer, "", 0, 0, INT_MAX,
     "at most this many messages a minute from this gateway's SIM (0: no cap)"},
    {kConnectionSection, "maxPerHour", SettingType::Integer, "", 0, 0, INT_MAX,
     "at most this many messages an hour (0: no cap)"},
    {kConnectionSection, "maxPerDay", SettingType::Integer, "", 0, 0, INT_MAX,
     "at most this many messages in 24 hours (0: no cap)"},
    {kConnectionSection, "pin", SettingType::Secret, "", 0, 0, 0,
     "the SIM's PIN (4 to 8 digits), entered once when the SIM asks for it; a PIN the SIM refused is "
     "never entered again until this value changes"},
    {kConnectionSection, "smsc", SettingType::Text, "", 0, 0, 0,
     "the service centre address (+ and digits) every message carries, for a SIM that holds none "
     "(default: the SIM's own)"},
    {kPortsSection, "N", SettingType::PortMap, "", 0, 0, 0,
     "N=device: the device of port N (default: 0 = /dev/ircomm0, N = /dev/ttyS(N-1))"},
    {kApiSection, "listen", SettingType::Text, "127.0.0.1:8080", 0, 0, 0,
     "smsdp-api's address and port: HOST:PORT, [IPv6]:PORT; 0.0.0.0 or [::] for every address (default: "
     "loopback only)"},
    {kApiSection, "cert", SettingType::Text, "", 0, 0, 0,
     "smsdp-api's certificate chain (a PEM file): with key, it serves HTTPS only"},
    {kApiSection, "key", SettingType::Text, "", 0, 0, 0,
     "the private key (a PEM file) of cert, readable by smsdp-api's user alone"},
    {kApiSection, "maxConnections", SettingType::Integer, "", 2048, 1, 1000000,
     "the most connections smsdp-api keeps open; further ones wait in the kernel's queue"},
    {kApiSection, "maxBody", SettingType::Integer, "", 65536, 1024, 64 * 1024 * 1024,
     "the longest request body in bytes; a longer one is answered 413 before it is read"},
    {kApiSection, "maxHeader", SettingType::Integer, "", 16384, 1024, 1024 * 1024,
     "the longest request line and headers in bytes; longer ones are answered 431"},
    {kApiSection, "headerTimeout", SettingType::Integer, "", 10, 1, 3600,
     "seconds within which a request's line and headers must arrive, else the connection is closed"},
    {kApiSection, "idleTimeout", SettingType::Integer, "", 60, 1, kDayS,
     "seconds a kept-alive connection may wait for its next request before it is closed"},
    {kApiSection, "rate", SettingType::Integer, "", 600, 0, 1000000,
     "requests a token may make in a minute (0: no limit); beyond, 429 with Retry-After"},
    {kApiSection, "kannel", SettingType::Flag, "", 0, 0, 0,
     "1: smsdp-api also queues messages through GET and POST /cgi-bin/sendsms (username: a token's name, "
     "password: the token)"},
};

const SettingKey& keyNamed(const char* section, const char* key) {
    for (const SettingKey& k : kKeys)
        if (std::strcmp(k.section, section) == 0 && std::strcmp(k.key, key) == 0)
            return k;
    std::abort();  // every reader names a key of the table
}

QString sectionOf(const SettingKey& k) {
    return QString::fromLatin1(k.section);
}

QString keyOf(const SettingKey& k) {
    return QString::fromLatin1(k.key);
}

// The file's text of `k`, or nothing when the key is absent.
std::optional<QString> present(const IniFile& ini, const SettingKey& k) {
    // A value never holds a NUL, so this default cannot be a file's text.
    const QString absent(1, QChar(0));
    const QString v = ini.readString(sectionOf(k), keyOf(k), absent);
    if (v == absent)
        return std::nullopt;
    return v;
}

}  // namespace

std::span<const SettingKey> settingKeys() {
    return kKeys;
}

QString settingsPathFor(const QString& exePath) {
    const qsizetype slash = exePath.lastIndexOf(u'/');
    return exePath.left(slash + 1) + QStringLiteral("sys.ini");
}

Settings::Settings(const IniFile& ini, Report report) : ini_(ini), report_(std::move(report)) {}

void Settings::bad(const SettingKey& k, const QString& value, const QString& expected,
                   const QString& taken) const {
    const QString id = sectionOf(k) + u'\n' + keyOf(k) + u'\n' + value;
    if (reported_.contains(id))
        return;
    reported_.insert(id);
    if (report_)
        report_(QStringLiteral("settings: %1: [%2] %3=%4 is not %5: %6 taken")
                    .arg(ini_.path(), sectionOf(k), keyOf(k), value, expected, taken));
}

long long Settings::integer(const SettingKey& k) const {
    const long long def = k.defaultNumber;
    const std::optional<QString> text = present(ini_, k);
    if (!text)
        return def;
    long long n = 0;
    if (!parseProfileInteger(*text, n) || n < k.min || n > k.max) {
        bad(k, *text, QStringLiteral("a whole number from %1 to %2").arg(k.min).arg(k.max),
            QString::number(def));
        return def;
    }
    return n;
}

bool Settings::flag(const SettingKey& k) const {
    const bool def = k.defaultNumber != 0;
    const std::optional<QString> text = present(ini_, k);
    if (!text)
        return def;
    long long n = 0;
    if (!parseProfileInteger(*text, n)) {
        bad(k, *text, QStringLiteral("a whole number (0 = off)"), QString::number(k.defaultNumber));
        return def;
    }
    return n != 0;
}

QString Settings::sendcom() const {
    const SettingKey& k = keyNamed(kConnectionSection, "sendcom");
    const QString text = ini_.readString(sectionOf(k), keyOf(k), QString::fromLatin1(k.defaultText));
    // Shown as it stands; where it is used as a port, a text that is not an
    // integer counts as port 1.
    long long n = 0;
    if (!parseProfileInteger(text, n))
        bad(k, text, QStringLiteral("a port number"), QStringLiteral("port 1 for the automatic connection"));
    return text;
}

void Settings::writeSendcom(IniFile& ini, int port) {
    const SettingKey& k = keyNamed(kConnectionSection, "sendcom");
    ini.writeInteger(sectionOf(k), keyOf(k), port);
}

QString Settings::con() const {
    const SettingKey& k = keyNamed(kConnectionSection, "con");
    return ini_.readString(sectionOf(k), keyOf(k), {}).trimmed();
}

bool Settings::isAuto() const {
    return flag(keyNamed(kConnectionSection, "isAuto"));
}

bool Settings::scan() const {
    return flag(keyNamed(kConnectionSection, "scan"));
}

int Settings::interval() const {
    return int(integer(keyNamed(kConnectionSection, "interval")));
}

QString Settings::name() const {
    const SettingKey& k = keyNamed(kConnectionSection, "name");
    return ini_.readString(sectionOf(k), keyOf(k), {}).trimmed();
}

std::chrono::seconds Settings::claimTimeout() const {
    return std::chrono::seconds(integer(keyNamed(kConnectionSection, "claimTimeout")));
}

bool Settings::reports() const {
    return flag(keyNamed(kConnectionSection, "reports"));
}

std::chrono::seconds Settings::partsTimeout() const {
    return std::chrono::seconds(integer(keyNamed(kConnectionSection, "partsTimeout")));
}

int Settings::retries() const {
    return int(integer(keyNamed(kConnectionSection, "retries")));
}

std::chrono::seconds Settings::retryDelay() const {
    return std::chrono::seconds(integer(keyNamed(kConnectionSection, "retryDelay")));
}

std::chrono::seconds Settings::retryDelayMax() const {
    return std::chrono::seconds(integer(keyNamed(kConnectionSection, "retryDelayMax")));
}

SendCaps Settings::caps() const {
    return {int(integer(keyNamed(kConnectionSection, "maxPerMinute"))),
            int(integer(keyNamed(kConnectionSection, "maxPerHour"))),
            int(integer(keyNamed(kConnectionSection, "maxPerDay")))};
}

std::optional<ListenAddress> parseListenAddress(const QString& text) {
    const QString t = text.trimmed();
    ListenAddress a;
    QString portText;
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        if (close < 2 || close + 1 >= t.size() || t.at(close + 1) != u':')
            return std::nullopt;
        a.host = t.mid(1, close - 1);
        portText = t.mid(close + 2);
    } else {
        const qsizetype colon = t.lastIndexOf(u':');
        if (colon < 1 || t.indexOf(u':') != colon)
            return std::nullopt;
        a.host = t.left(colon);
        portText = t.mid(colon + 1);
    }
    bool digits = !portText.isEmpty() && portText.size() <= 5;
    for (QChar c : portText)
        digits = digits && c >= u'0' && c <= u'9';
    for (QChar c : a.host)
        digits = digits && !c.isSpace() && c != u'/' && c != u'[' && c != u']';
    const int port = digits ? portText.toInt() : -1;
    if (port < 0 || port > 65535)
        return std::nullopt;
    a.port = quint16(port);
    return a;
}

bool isPin(const QString& text) {
    bool digits = text.size() >= 4 && text.size() <= 8;
    for (QChar c : text)
        digits = digits && c >= u'0' && c <= u'9';
    return digits;
}

bool isServiceCentre(const QString& text) {
    int digits = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c >= u'0' && c <= u'9')
            ++digits;
        else if (!(c == u' ' || c == u'-' || c == u'(' || c == u')' || (c == u'+' && digits == 0)))
            return false;
    }
    return digits >= 1 && digits <= 20 && text.count(u'+') <= 1;
}

QString Settings::pin() const {
    const SettingKey& k = keyNamed(kConnectionSection, "pin");
    const QString text = ini_.readString(sectionOf(k), keyOf(k), {}).trimmed();
    const bool digits = isPin(text);
    if (!text.isEmpty() && !digits && report_) {
        // Said once, and never with the value: it is a secret even when it is wrong.
        const QString id = sectionOf(k) + u'\n' + keyOf(k) + u'\n' + text;
        if (!reported_.contains(id)) {
            reported_.insert(id);
            report_(QStringLiteral("warning: settings: %1: [%2] %3= is not 4 to 8 digits: no PIN is entered")
                        .arg(ini_.path(), sectionOf(k), keyOf(k)));
        }
    }
    return digits ? text : QString();
}

QString Settings::smsc() const {
    const SettingKey& k = keyNamed(kConnectionSection, "smsc");
    return ini_.readString(sectionOf(k), keyOf(k), {}).trimmed();
}

std::map<int, QString> Settings::ports() const {
    const SettingKey& k = keyNamed(kPortsSection, "N");
    std::map<int, QString> ports;
    // One reading of the file for the whole section: a map of thousands of
    // ports must not read the file once per key.
    for (const auto& [key, device] : ini_.readSection(sectionOf(k))) {
        bool digitsOnly = !key.isEmpty() && key.size() <= 9;
        for (QChar c : key)
            digitsOnly = digitsOnly && c >= u'0' && c <= u'9';
        if (!digitsOnly || device.isEmpty())
            continue;
        ports.emplace(key.toInt(), device);
    }
    return ports;
}

ApiSettings Settings::api() const {
    const auto text = [&](const char* key) {
        const SettingKey& k = keyNamed(kApiSection, key);
        const QString v = ini_.readString(sectionOf(k), keyOf(k), QString::fromUtf8(k.defaultText)).trimmed();
        return v.isEmpty() ? QString::fromUtf8(k.defaultText) : v;
    };
    const auto number = [&](const char* key) { return int(integer(keyNamed(kApiSection, key))); };
    ApiSettings a;
    a.listen = text("listen");
    a.cert = text("cert");
    a.key = text("key");
    a.maxConnections = number("maxConnections");
    a.maxBodyBytes = number("maxBody");
    a.maxHeaderBytes = number("maxHeader");
    a.headerTimeoutS = number("headerTimeout");
    a.idleTimeoutS = number("idleTimeout");
    a.ratePerMinute = number("rate");
    a.kannel = flag(keyNamed(kApiSection, "kannel"));
    return a;
}

QString installedSettingsPath() {
    return QStringLiteral(SMSDP_INSTALLED_SETTINGS);
}

QString SettingsLocation::missingText() const {
    return QStringLiteral("no settings file: neither %1 nor %2 exists (name one with --config)")
        .arg(beside, installed);
}

SettingsLocation findSettingsFile(const QString& configPath, const QString& exePath) {
    SettingsLocation at;
    at.beside = QFileInfo(settingsPathFor(exePath)).absoluteFilePath();
    at.installed = installedSettingsPath();
    if (!configPath.isEmpty()) {
        at.source = SettingsLocation::Source::Given;
        at.path = QFileInfo(configPath).absoluteFilePath();
    } else if (QFileInfo::exists(at.beside)) {
        at.source = SettingsLocation::Source::BesideProgram;
        at.path = at.beside;
    } else if (QFileInfo::exists(at.installed)) {
        at.source = SettingsLocation::Source::Installed;
        at.path = at.installed;
    } else {
        at.path = at.beside;
    }
    return at;
}

const SettingKey* settingKeyFor(const QString& section, const QString& key) {
    for (const SettingKey& k : kKeys) {
        if (sectionOf(k).compare(section, Qt::CaseInsensitive) != 0)
            continue;
        if (k.type == SettingType::PortMap || keyOf(k).compare(key, Qt::CaseInsensitive) == 0)
            return &k;
    }
    return nullptr;
}

bool isSettingsSection(const QString& section) {
    for (const SettingKey& k : kKeys)
        if (sectionOf(k).compare(section, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

namespace {

// An integer as written: a sign, then decimal digits or 0x and hex digits.
// Anything after the number is dropped by the reader ("12abc" is 12).
bool wholeInteger(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^[+-]?(0[xX][0-9A-Fa-f]+|[0-9]+)$"));
    return re.match(text).hasMatch();
}

QString rangeText(const SettingKey& k) {
    if (k.max >= INT_MAX)
        return QStringLiteral("at least %1").arg(k.min);
    return QStringLiteral("%1 to %2").arg(k.min).arg(k.max);
}

}  // namespace

std::optional<SettingProblem> settingValueProblem(const SettingKey& k, const QString& keyName,
                                                  const QString& value) {
    // The SIM's keys are texts of a form of their own.
    if (std::strcmp(k.section, kConnectionSection) == 0 && std::strcmp(k.key, "pin") == 0) {
        if (!value.trimmed().isEmpty() && !isPin(value.trimmed()))
            return SettingProblem{true, QStringLiteral("not 4 to 8 digits"),
                                  QStringLiteral("no PIN is entered")};
        return std::nullopt;
    }
    if (std::strcmp(k.section, kConnectionSection) == 0 && std::strcmp(k.key, "smsc") == 0) {
        if (!value.trimmed().isEmpty() && !isServiceCentre(value.trimmed()))
            return SettingProblem{true,
                                  QStringLiteral("not a service centre address ('+' and up to 20 digits)"),
                                  QStringLiteral("the SIM's own is used")};
        return std::nullopt;
    }
    if (std::strcmp(k.section, kApiSection) == 0 && std::strcmp(k.key, "listen") == 0) {
        if (!value.trimmed().isEmpty() && !parseListenAddress(value))
            return SettingProblem{true, QStringLiteral("not HOST:PORT or [IPv6]:PORT"),
                                  QStringLiteral("smsdp-api does not start")};
        return std::nullopt;
    }
    long long n = 0;
    switch (k.type) {
        case SettingType::Text:
        case SettingType::Secret:
            return std::nullopt;
        case SettingType::Integer: {
            const QString def = QStringLiteral("the default %1 is taken").arg(k.defaultNumber);
            if (!parseProfileInteger(value, n))
                return SettingProblem{true, QStringLiteral("not an integer"), def};
            if (n < k.min || n > k.max)
                return SettingProblem{true, QStringLiteral("out of range (%1)").arg(rangeText(k)), def};
            if (!wholeInteger(value))
                return SettingProblem{false, QStringLiteral("text after the number"),
                                      QStringLiteral("read as %1").arg(n)};
            return std::nullopt;
        }
        case SettingType::Flag: {
            const QString def = QStringLiteral("the default %1, %2, is taken")
                                    .arg(k.defaultNumber)
                                    .arg(k.defaultNumber ? "on" : "off");
            if (!parseProfileInteger(value, n))
                return SettingProblem{true, QStringLiteral("not an integer, 0 for off or another for on"),
                                      def};
            if (!wholeInteger(value))
                return SettingProblem{false, QStringLiteral("text after the number"),
                                      QStringLiteral("read as %1, %2").arg(n).arg(n ? "on" : "off")};
            return std::nullopt;
        }
        case SettingType::Port: {
            // Where a port is used its text must be decimal (an optional
            // sign and digits); any other text is port 1.
            static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]{1,9}$"));
            if (!decimal.match(value).hasMatch())
                return SettingProblem{true, QStringLiteral("not a port number"),
                                      QStringLiteral("the automatic connection tries port 1")};
            if (value.toInt() < 0)
                return SettingProblem{true,
                                      QStringLiteral("not a port: 0 is the infrared port, N the N-th serial "
                                                     "port"),
                                      QStringLiteral("no modem is found there")};
            return std::nullopt;
        }
        case SettingType::PortMap: {
            static const QRegularExpression number(QStringLiteral("^[0-9]{1,9}$"));
            if (!number.match(keyName).hasMatch() || value.isEmpty())
                return SettingProblem{true, QStringLiteral("not a line N=/dev/... with N a port number"),
                                      QStringLiteral("the line is ignored")};
            if (!value.startsWith(u'/'))
                return SettingProblem{true, QStringLiteral("not an absolute device path"),
                                      QStringLiteral("it is opened from the working directory")};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace smsdp
