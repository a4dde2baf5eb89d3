/*
 * Checks smsdp-api's settings at two depths. settingsProblem returns the first reason the server
 * cannot start, or an empty string. apiConfigCheckLines collects every finding in a Findings value
 * that counts errors and warnings. When the file is missing or cannot be read, it reports only the
 * start problem. Otherwise it runs the key, listen, TLS and database checks in that order, then
 * frames the lines with a heading and a summary. runApiConfigCheck prints those lines and turns
 * the error count into the exit status.
 */
#include "api/ConfigCheck.h"

#include "api/HttpServer.h"
#include "core/ConnectionString.h"
#include "core/Database.h"
#include "core/Error.h"
#include "core/IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>

namespace smsdp::api {

// Stops at the first problem, so the order of the tests decides which one is reported. The
// certificate and key files are not opened here; only their pairing is tested.
QString settingsProblem(const SettingsLocation& where, const Settings& settings) {
    if (!where.found())
        return where.missingText();
    const QFileInfo info(where.path);
    if (!info.exists())
        return QStringLiteral("settings file %1 does not exist").arg(where.path);
    if (!info.isFile())
        return QStringLiteral("settings file %1 is not a file").arg(where.path);
    // The file is opened only to prove it is readable; the QFile closes it when it goes out of
    // scope.
    QFile file(where.path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read settings file %1: %2").arg(where.path, file.errorString());
    if (settings.con().isEmpty())
        return QStringLiteral("settings file %1 has no connection string (key con of [connection])")
            .arg(where.path);
    const ApiSettings api = settings.api();
    if (!parseListenAddress(api.listen))
        return QStringLiteral("settings file %1: [api] listen=%2 is not HOST:PORT or [IPv6]:PORT")
            .arg(where.path, api.listen);
    if (api.cert.isEmpty() != api.key.isEmpty())
        return QStringLiteral("settings file %1: [api] cert and key must be given together").arg(where.path);
    return {};
}

namespace {

// Notes add a line but no count, so they never change the summary's verdict or the exit status.
struct Findings {
    QStringList lines;
    int errors = 0, warnings = 0;
    void error(const QString& t) {
        lines << QStringLiteral("error: ") + t;
        ++errors;
    }
    void warning(const QString& t) {
        lines << QStringLiteral("warning: ") + t;
        ++warnings;
    }
    void note(const QString& t) { lines << QStringLiteral("note: ") + t; }
};

// In [api], an unknown key is an error and its value is not shown. In the other known sections,
// unknown keys are skipped without a word. Among known keys outside [api], only con has its value
// checked.
void checkKeys(const QString& path, const IniFile& ini, Findings& f) {
    for (const QString& section : ini.readSections()) {
        // The gateway's own sections are its check's; an unknown one is
        // said by both.
        if (!isSettingsSection(section)) {
            f.warning(
                QStringLiteral("%1: [%2]: no such section: none of its keys is read").arg(path, section));
            continue;
        }
        // Section names are compared case-insensitively, as settingKeyFor is given the name as
        // written.
        const bool api = section.compare(QLatin1String(kApiSection), Qt::CaseInsensitive) == 0;
        for (const auto& [key, value] : ini.readSection(section)) {
            const SettingKey* k = settingKeyFor(section, key);
            if (!k) {
                if (api)  // its value is not shown: it may be a secret under a mistyped name
                    f.error(
                        QStringLiteral("%1: [%2] %3: no such key: it is ignored").arg(path, section, key));
                continue;
            }
            if (!api && QString::fromLatin1(k->key) != QLatin1String("con"))
                continue;
            const std::optional<SettingProblem> p = settingValueProblem(*k, key, value);
            if (!p)
                continue;
            // A Secret-typed key shows "***" in place of its value. A finding reads, for example:
            // path: [api] listen=value: what (outcome).
            const QString shown = k->type == SettingType::Secret ? QStringLiteral("***") : value;
            const QString text =
                QStringLiteral("%1: [%2] %3=%4: %5 (%6)").arg(path, section, key, shown, p->what, p->outcome);
            // settingValueProblem decides the weight: an error counts against starting, a warning
            // does not.
            p->error ? f.error(text) : f.warning(text);
        }
    }
}

// Having neither file is only a note, because plain HTTP is a valid setup. Any other combination
// goes to tlsFilesProblem, which also reports a cert without a key.
void checkTls(const QString& path, const ApiSettings& api, Findings& f) {
    if (api.cert.isEmpty() && api.key.isEmpty()) {
        f.note(
            QStringLiteral("%1: [api] no cert and key: plain HTTP (put it behind a proxy that speaks TLS for "
                           "any address but loopback)")
                .arg(path));
        return;
    }
    if (const QString why = tlsFilesProblem(api.cert, api.key); !why.isEmpty())
        f.error(QStringLiteral("%1: [api] %2").arg(path, why));
}

// Resolves as HttpServer::listen does, with a numeric port, passive flags and only the first
// result, so the probe tests the same endpoint the server would bind.
void checkListen(const QString& path, const ApiSettings& api, Findings& f) {
    const std::optional<ListenAddress> at = parseListenAddress(api.listen);
    if (!at) {
        f.error(QStringLiteral("%1: [api] listen=%2: not HOST:PORT or [IPv6]:PORT").arg(path, api.listen));
        return;
    }
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context io;
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    const auto found = resolver.resolve(at->host.toStdString(), std::to_string(at->port),
                                        tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || found.empty()) {
        f.error(QStringLiteral("%1: [api] listen=%2: %3")
                    .arg(path, api.listen, QString::fromStdString(ec.message())));
        return;
    }
    tcp::acceptor probe(io);
    const tcp::endpoint e = found.begin()->endpoint();
    // The probe binds but never listens and closes when it goes out of scope. A bind failure is
    // only a warning, because the port may be held by a running smsdp-api.
    if (probe.open(e.protocol(), ec); !ec)
        if (probe.set_option(asio::socket_base::reuse_address(true), ec); !ec)
            probe.bind(e, ec);
    if (ec)
        f.warning(QStringLiteral("%1: [api] listen=%2: cannot be bound now: %3 (is smsdp-api running?)")
                      .arg(path, api.listen, QString::fromStdString(ec.message())));
    const QString host = QString::fromStdString(e.address().to_string());
    if (!e.address().is_loopback() && api.cert.isEmpty())
        f.warning(
            QStringLiteral("%1: [api] listen=%2: %3 is not loopback and there is no TLS: tokens cross the "
                           "network readable")
                .arg(path, api.listen, host));
}

// scrubSecrets removes the connection string's secrets from the heading and from every driver
// error text.
void checkDatabase(const QString& con, Findings& f) {
    const QString where = QStringLiteral("database %1").arg(scrubSecrets(con, con));
    Database db(QStringLiteral("api-check-config"));
    db.setConnectionString(con);
    try {
        db.open();
    } catch (const Error& e) {
        f.error(QStringLiteral("%1: cannot be opened: %2").arg(where, scrubSecrets(e.text(), con)));
        return;
    }
    struct Table {
        const char* name;
        bool needed;
        const char* without;
    };
    // Only OutBox is needed; a missing OutBox is an error, and any other missing table is a
    // warning that says what stops working without it.
    static const Table kTables[] = {
        {"OutBox", true, "no message can be queued or read"},
        {"ApiTokens", false, "every request that needs a token is refused (smsdp-send --token-add makes it)"},
        {"ApiRequests", false, "an idempotency key is not kept"},
        {"InBox", false, "/v1/inbox is empty"},
        {"Gateways", false, "/v1/gateways is empty"},
        {"Events", false, "no webhook is delivered"},
        {"Webhooks", false, "no webhook is delivered"},
        {"WebhookDeliveries", false, "no webhook is delivered"},
    };
    try {
        const QStringList present = db.handle().tables();
        for (const Table& t : kTables) {
            // Table names are matched case-insensitively, as drivers may report them in another
            // case.
            if (present.contains(QString::fromLatin1(t.name), Qt::CaseInsensitive))
                continue;
            const QString text = QStringLiteral("%1: no table %2: %3 (schema/ creates it)")
                                     .arg(where, QString::fromLatin1(t.name), QString::fromLatin1(t.without));
            t.needed ? f.error(text) : f.warning(text);
        }
    } catch (const Error& e) {
        f.error(QStringLiteral("%1: failed while reading its tables: %2")
                    .arg(where, scrubSecrets(e.text(), con)));
    }
}

}  // namespace

// errors may be null when the caller wants only the lines.
QStringList apiConfigCheckLines(const SettingsLocation& where, int* errors) {
    Findings f;
    if (!where.found()) {
        f.error(where.missingText());
    } else {
        const IniFile ini(where.path);
        const Settings settings(ini);
        const QString startProblem = settingsProblem(where, settings);
        const QFileInfo info(where.path);
        // When the file is absent or unreadable, the detailed checks have nothing to read, so only
        // the start problem is reported. Otherwise that problem is dropped, because the detailed
        // checks cover con, listen and cert/key again with fuller text.
        if (!info.isFile() || !QFile(where.path).open(QIODevice::ReadOnly)) {
            f.error(startProblem);
        } else {
            checkKeys(where.path, ini, f);
            const ApiSettings api = settings.api();
            checkListen(where.path, api, f);
            checkTls(where.path, api, f);
            if (settings.con().isEmpty())
                f.error(
                    QStringLiteral("%1: [connection] con: no connection string: smsdp-api has no database")
                        .arg(where.path));
            else
                checkDatabase(settings.con(), f);
        }
    }
    QStringList out;
    out << QStringLiteral("settings: %1").arg(where.path);
    out << f.lines;
    // With one error and no warnings this reads "1 error, 0 warnings: smsdp-api would not work as
    // these settings mean".
    out << QStringLiteral("%1 error%2, %3 warning%4: %5")
               .arg(f.errors)
               .arg(f.errors == 1 ? "" : "s")
               .arg(f.warnings)
               .arg(f.warnings == 1 ? "" : "s")
               .arg(f.errors == 0 ? QStringLiteral("smsdp-api can start on these settings")
                                  : QStringLiteral("smsdp-api would not work as these settings mean"));
    if (errors)
        *errors = f.errors;
    return out;
}

int runApiConfigCheck(const SettingsLocation& where) {
    int errors = 0;
    for (const QString& line : apiConfigCheckLines(where, &errors))
        std::printf("%s\n", line.toUtf8().constData());
    // Warnings and notes alone still exit 0.
    return errors == 0 ? 0 : 1;
}

}  // namespace smsdp::api
