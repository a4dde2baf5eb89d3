// smsdp-send: queues one message in OutBox through the "con" of a settings
// file, or (--status) reports the health of the queue and the gateways for a
// monitoring system, or makes, lists and revokes the tokens of smsdp-api.
#include "core/ApiTokenStore.h"
#include "core/Database.h"
#include "core/IniFile.h"
#include "core/QueueStatus.h"
#include "core/Settings.h"
#include "core/SqlRows.h"
#include "modem/pdu/address.h"
#include "send/ScheduleArguments.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QStringDecoder>

#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/prctl.h>

namespace {

// The exit statuses, as --help and the README give them.
enum Exit : int {
    kOk = 0,
    kCheckFailed = 1,  // --status: rows in doubt, an unreadable claim, the queue waits too long, due
                       // rows and no gateway alive, or a live gateway's modem away too long
    kUsage = 2,        // wrong options or arguments
    kSettings = 3,     // settings file missing or unreadable, no "con", connection string unusable
    kDatabase = 4,     // database unreachable, or it refused the statement
    kNumber = 5,       // number empty or not a telephone number
    kText = 6,         // text empty, not UTF-8, or with a NUL character
    kTooLong = 7,      // text longer than the Msg column
    kTokenName = 8,    // --token-add: the name is in force already; --token-revoke: no such token in force
    kTokenOutput = 9,  // --token-add: the token could not be written out (and was revoked again)
};

// The --max-age default, in seconds: a due row waiting longer than this makes --status exit 1.
constexpr qint64 kDefaultMaxAgeS = 600;
// Standard input is read up to this size: far more than the longest text allowed.
constexpr qint64 kMaxInputBytes = 64 * 1024;

// SMSDP_INSTALLED_SETTINGS is joined to the text around it as a string literal, so it must expand
// to one.
const char* const kHelp =
    "Usage: smsdp-send [--config PATH] [--user NAME] [--at TIME] [--expires SECONDS|TIME]\n"
    "                  [--priority N] [--] NUMBER TEXT\n"
    "       smsdp-send --status [--config PATH] [--max-age SECONDS] [--undelivered-after SECONDS]\n"
    "                  [--max-modem-away SECONDS] [--json]\n"
    "       smsdp-send --token-add NAME --rights RIGHTS [--config PATH]\n"
    "       smsdp-send --token-list [--config PATH] [--json]\n"
    "       smsdp-send --token-revoke NAME [--config PATH]\n"
    "\n"
    "Queues a text message in the OutBox table of the gateway's database and prints\n"
    "the new row's ID; or, with --status, prints the state of the queue and of\n"
    "the gateways; or makes, lists and revokes the tokens that callers of\n"
    "smsdp-api present (the ApiTokens table).\n"
    "\n"
    "  NUMBER             an optional '+' and 1 to 20 digits; spaces, '-', '(' and ')'\n"
    "                     are dropped. It is stored as given less those: with\n"
    "                     its '+' when it has one ('+8613800138000'), as digits\n"
    "                     alone when not ('10086').\n"
    "  TEXT               at most 200 characters; '-' reads it from standard input\n"
    "                     (UTF-8, one trailing newline dropped). Other local users\n"
    "                     can read an argument in the process list: give a secret\n"
    "                     text through '-'. Put '--' before a NUMBER or TEXT that\n"
    "                     starts with '-'.\n"
    "  --config PATH      the settings file whose [connection] con names the\n"
    "                     database; default sys.ini beside this program, else\n"
    "                     " SMSDP_INSTALLED_SETTINGS
    "\n"
    "  --user NAME        fills the username column (at most 50 characters)\n"
    "  --at TIME          not sent before TIME (the NotBefore column); a TIME that\n"
    "                     is already past is due at once\n"
    "  --expires SECONDS|TIME\n"
    "                     never sent after SECONDS from now, or after TIME (the\n"
    "                     Expires column): a row still waiting then fails with the\n"
    "                     Reason \"expired\"; it must be in the future and after --at\n"
    "  --priority N       a whole number from -1000000 to 1000000 (the Priority\n"
    "                     column, 0 when not given): a higher one goes first, and\n"
    "                     the older first among equals\n"
    "  TIME               local time yyyy-MM-dd HH:mm or yyyy-MM-dd HH:mm:ss (a T\n"
    "                     may stand for the blank), or ISO 8601 with Z or an offset\n"
    "                     (2030-01-31T08:00:00+08:00, a fraction of a second\n"
    "                     dropped), which is converted to local time. An option\n"
    "                     whose column OutBox lacks is refused (status 4) with the\n"
    "                     statement that adds the column\n"
    "  --status           prints waiting (and how many are due now), the oldest due\n"
    "                     row's age, scheduled for later, waiting to be retried, in\n"
    "                     flight, in doubt, sent, failed and expired in the last\n"
    "                     hour and day, and sent rows that asked for a delivery\n"
    "                     report and are not delivered (failed for good, or without\n"
    "                     a final report); then the gateways of the Gateways\n"
    "                     table, each alive when it wrote its row within three of\n"
    "                     its heartbeats (90 s), with its modem's state, port,\n"
    "                     signal and network, and its counts since its start\n"
    "  --max-age SECONDS  with --status: the longest a due row may wait (default\n"
    "                     600); a row scheduled for later is not due\n"
    "  --undelivered-after SECONDS\n"
    "                     with --status: how long after its send a row counts as\n"
    "                     undelivered (default 3600)\n"
    "  --max-modem-away SECONDS\n"
    "                     with --status: the longest a live gateway's modem may\n"
    "                     be reconnecting, disconnected or without network\n"
    "                     (default 300)\n"
    "  --json             with --status: every figure, each gateway and the\n"
    "                     verdict as one JSON object on standard output; with\n"
    "                     --token-list: the tokens as one JSON array\n"
    "  --token-add NAME   makes a token for smsdp-api named NAME (1 to 100 letters,\n"
    "                     digits, '.', '-' and '_'; unique among the tokens in\n"
    "                     force) and prints it on standard output. This is the\n"
    "                     only time it is shown: only its hash is stored\n"
    "  --rights RIGHTS    with --token-add: send, read or admin, joined by ','\n"
    "                     (send: queue and cancel messages; read: read messages,\n"
    "                     the inbox, the gateways, the status and the metrics;\n"
    "                     admin: both, and the webhooks)\n"
    "  --token-list       prints each token's name, rights, when it was made, last\n"
    "                     used (noted at most once a minute) and revoked; with\n"
    "                     --json, one JSON array on standard output\n"
    "  --token-revoke NAME\n"
    "                     revokes the token in force named NAME: smsdp-api refuses\n"
    "                     it from its next request on, and the name may be given\n"
    "                     to a new token\n"
    "  --help, --version\n"
    "\n"
    "Exit status:\n"
    "  0  queued (or --status: all is well)\n"
    "  1  --status: rows are in doubt, a claim's ClaimTime is not a time, the\n"
    "     oldest due row has waited longer than --max-age, rows are due and no\n"
    "     gateway is alive, or a live gateway's modem has been away longer than\n"
    "     --max-modem-away (the first line of the output says which; with --json,\n"
    "     \"problems\")\n"
    "  2  wrong options or arguments (a TIME, SECONDS or N that cannot be used)\n"
    "  3  the settings file is missing or unreadable, has no con, or its\n"
    "     connection string cannot be used\n"
    "  4  the database cannot be reached, or refused the statement (OutBox lacks\n"
    "     a column that an option fills)\n"
    "  5  the number is empty or not a telephone number\n"
    "  6  the text is empty, not UTF-8, or holds a NUL character\n"
    "  7  the text is longer than 200 characters\n"
    "  8  --token-add: a token of that name is in force already; --token-revoke:\n"
    "     no token of that name is in force\n"
    "  9  --token-add: the token could not be written to standard output; it was\n"
    "     revoked again\n"
    "Exit statuses 0, 2, 3 and 4 have the same meaning for the token options (4:\n"
    "also a database without the ApiTokens table).\n";

// One line on standard error, whatever line breaks the driver's text had.
int fail(int code, const QString& message) {
    // simplified() turns every run of whitespace, newlines included, into one blank. The code is
    // returned so that callers can write `return fail(...)`.
    std::fprintf(stderr, "smsdp-send: %s\n", message.simplified().toUtf8().constData());
    return code;
}

// Same one-line form as fail(), but it leaves the exit status alone: used for information on
// standard error that sits beside a success.
void note(const QString& message) {
    std::fprintf(stderr, "smsdp-send: note: %s\n", message.simplified().toUtf8().constData());
}

// Settings' report of a bad value of a key read here (the key, its value and
// what is taken instead), as the gateway's journal has it. Every reader of
// the settings file here goes through a Settings with this report.
void badSetting(const QString& line) {
    std::fprintf(stderr, "smsdp-send: warning: %s\n", line.simplified().toUtf8().constData());
}

// Strict UTF-8: nothing when the bytes are not UTF-8 (a sequence cut short
// at the end included, which a stateful decoder would keep for more input).
std::optional<QString> fromUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // The error flag is read after a single decode of all the bytes, so one bad byte anywhere
    // refuses the whole text.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// path is the settings file as it will be named in messages. connectionString is its "con", never
// empty once loadSettings succeeds.
struct Settings {
    QString path;
    QString connectionString;
};

// The settings file named by --config, or the one the gateway finds the
// same way (core/Settings.h findSettingsFile); its "con". Returns an exit
// status on failure.
std::optional<int> loadSettings(const QString& configPath, Settings& out) {
    const smsdp::SettingsLocation where =
        smsdp::findSettingsFile(configPath, QCoreApplication::applicationFilePath());
    if (!where.found())
        return fail(kSettings, where.missingText());
    // As given on the command line, in what is said about it.
    const QString path = configPath.isEmpty() ? where.path : configPath;
    const QFileInfo info(path);
    if (!info.exists())
        return fail(kSettings, QStringLiteral("settings file %1 does not exist").arg(path));
    if (!info.isFile())
        return fail(kSettings, QStringLiteral("settings file %1 is not a file").arg(path));
    // The file is opened only to learn whether it can be read, giving a clear message with the OS
    // error; IniFile then reads it by its path.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(kSettings,
                    QStringLiteral("cannot read settings file %1: %2").arg(path, file.errorString()));
    file.close();
    out.path = path;
    const smsdp::IniFile ini(path);
    // Bad values of keys read here are reported through badSetting as warnings, and a replacement
    // value is used. An empty con is still refused below.
    out.connectionString = smsdp::Settings(ini, badSetting).con();
    if (out.connectionString.isEmpty())
        return fail(
            kSettings,
            QStringLiteral("settings file %1 has no connection string (key con of [connection])").arg(path));
    return std::nullopt;
}

// Opens the database; an exit status on failure. A failure before the driver
// tried to connect lies in the connection string (or a missing driver); one
// after it is an unreachable or refusing database. The texts are scrubbed of
// every secret of the connection string by Database.
std::optional<int> openDatabase(smsdp::Database& db, const Settings& settings) {
    db.setConnectionString(settings.connectionString);
    try {
        db.open();
    } catch (const smsdp::DbError& e) {
        // A valid lastError on the named connection shows that the driver itself tried to connect.
        // The fault then lies with the database, not with the connection string.
        const bool triedDriver = QSqlDatabase::database(db.connectionName(), false).lastError().isValid();
        // A Sqlite string with anything after "sqlite:" names a file, so a failure is about that
        // file (status 4). "sqlite:" alone falls through to status 3.
        const bool sqliteFile = db.dialect() == smsdp::Dialect::Sqlite &&
                                settings.connectionString.size() > QStringLiteral("sqlite:").size();
        if (triedDriver || sqliteFile)
            return fail(kDatabase, e.text());
        return fail(kSettings,
                    QStringLiteral("unusable connection string in %1: %2").arg(settings.path, e.text()));
    }
    return std::nullopt;
}

int status(const Settings& settings, const smsdp::StatusLimits& limits, bool json) {
    smsdp::Database db(QStringLiteral("status"));
    if (auto code = openDatabase(db, settings))
        return *code;
    try {
        const QDateTime clock = QDateTime::currentDateTime();
        // The milliseconds are dropped so that ages are in whole seconds. For example,
        // 08:00:00.750 becomes 08:00:00.
        const QDateTime now = clock.addMSecs(-clock.time().msec());
        const smsdp::QueueStatus s = smsdp::readQueueStatus(db, now, limits.undeliveredAfterS);
        const smsdp::GatewaysStatus g = smsdp::readGatewaysStatus(db, now);
        // Queue problems and gateway problems are joined into one list. Any entry at all turns the
        // exit status into kCheckFailed.
        const QStringList problems =
            smsdp::queueProblems(s, limits.maxAgeS) + smsdp::gatewayProblems(s, g, limits.maxModemAwayS);
        if (json) {
            std::fputs(smsdp::statusJson(s, g, problems, limits, now).constData(), stdout);
        } else {
            // The read's notes go to standard error only in text mode. In JSON mode standard
            // output carries the single object alone.
            for (const QString& n : s.notes)
                note(n);
            std::fputs(
                (smsdp::formatQueueStatus(s, problems) + smsdp::formatGatewaysStatus(g)).toUtf8().constData(),
                stdout);
        }
        return problems.isEmpty() ? kOk : kCheckFailed;
    } catch (const smsdp::DbError& e) {
        return fail(kDatabase, QStringLiteral("cannot read the queue: %1").arg(e.text()));
    }
}

// TEXT "-": standard input, up to kMaxInputBytes, one trailing newline dropped.
std::optional<int> readStandardInput(QByteArray& bytes) {
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return fail(kText, QStringLiteral("cannot read standard input: %1").arg(in.errorString()));
    // A pipe gives its data in pieces: read to its end, or past the limit.
    while (bytes.size() <= kMaxInputBytes) {
        const QByteArray piece = in.read(kMaxInputBytes + 1 - bytes.size());
        // An empty read marks the end of input, or an error that the next check picks up.
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    if (in.error() != QFileDevice::NoError)
        return fail(kText, QStringLiteral("cannot read standard input: %1").arg(in.errorString()));
    if (bytes.size() > kMaxInputBytes)
        return fail(
            kTooLong,
            QStringLiteral("text is longer than %1 characters (standard input)").arg(smsdp::kMsgMaxChars));
    // Only one line ending is dropped. "hi\n\n" becomes "hi\n", and "hi\r\n" becomes "hi".
    if (bytes.endsWith("\r\n"))
        bytes.chop(2);
    else if (bytes.endsWith('\n'))
        bytes.chop(1);
    return std::nullopt;
}

int submit(const Settings& settings, const QString& numberArg, const QString& text,
           const smsdp::SubmitOptions& options) {
    smsdp::Database db(QStringLiteral("submit"));
    if (auto code = openDatabase(db, settings))
        return *code;
    try {
        const qint64 id = smsdp::submitMessage(db, numberArg, text, options);
        // A negative ID is how submitMessage signals that the row was queued without a known ID.
        // This still exits 0, with nothing on standard output.
        if (id < 0) {
            note(QStringLiteral("queued; the database driver does not report the new row's ID"));
            return kOk;
        }
        // The ID alone on standard output, so a script can capture it.
        std::printf("%lld\n", static_cast<long long>(id));
        return kOk;
    } catch (const smsdp::DbError& e) {
        return fail(kDatabase, QStringLiteral("cannot queue the message: %1").arg(e.text()));
    }
}

// The command line, decoded strictly, so a text that is not UTF-8 is
// refused rather than mangled: the arguments, and those that were not UTF-8.
struct Arguments {
    // The list starts with a program name because QCommandLineParser::parse takes its first
    // element as that name, not as an argument.
    QStringList args{QStringLiteral("smsdp-send")};
    // Holds the lossy decodings of arguments that were not UTF-8. Later checks look up an option's
    // or TEXT's value by that same string.
    QSet<QString> notUtf8;
};

Arguments decodeArguments(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const QByteArray raw(argv[i]);
        if (auto s = fromUtf8(raw)) {
            a.args << *s;
        } else {
            // The argument is still passed on, decoded with replacements, so that parsing goes on.
            // Only the places that use its value refuse it.
            a.args << QString::fromUtf8(raw);
            a.notUtf8 << a.args.back();
        }
    }
    return a;
}

// Appended to usage errors. Leading blank included.
const QString kSeeHelp = QStringLiteral(" (see smsdp-send --help)");

// The long option names with their value names. Only --help also has a short form, -h.
struct Options {
    QCommandLineOption config{QStringLiteral("config"), {}, QStringLiteral("PATH")};
    QCommandLineOption user{QStringLiteral("user"), {}, QStringLiteral("NAME")};
    QCommandLineOption status{QStringLiteral("status")};
    QCommandLineOption maxAge{QStringLiteral("max-age"), {}, QStringLiteral("SECONDS")};
    QCommandLineOption undeliveredAfter{QStringLiteral("undelivered-after"), {}, QStringLiteral("SECONDS")};
    QCommandLineOption maxModemAway{QStringLiteral("max-modem-away"), {}, QStringLiteral("SECONDS")};
    QCommandLineOption json{QStringLiteral("json")};
    QCommandLineOption at{QStringLiteral("at"), {}, QStringLiteral("TIME")};
    QCommandLineOption expires{QStringLiteral("expires"), {}, QStringLiteral("SECONDS|TIME")};
    QCommandLineOption priority{QStringLiteral("priority"), {}, QStringLiteral("N")};
    QCommandLineOption tokenAdd{QStringLiteral("token-add"), {}, QStringLiteral("NAME")};
    QCommandLineOption rights{QStringLiteral("rights"), {}, QStringLiteral("RIGHTS")};
    QCommandLineOption tokenList{QStringLiteral("token-list")};
    QCommandLineOption tokenRevoke{QStringLiteral("token-revoke"), {}, QStringLiteral("NAME")};
    QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")}};
    QCommandLineOption version{QStringLiteral("version")};
};

// A whole number of seconds given to `option`, or `def` when it is not
// given; an exit status for a value that is not one.
std::optional<int> secondsOption(const QCommandLineParser& parser, const QCommandLineOption& option,
                                 qint64 def, qint64& out) {
    // out holds the default when the option is absent; the caller reads it only when no status is
    // returned.
    out = def;
    if (!parser.isSet(option))
        return std::nullopt;
    bool ok = false;
    const QString v = parser.value(option);
    out = v.toLongLong(&ok);
    // Refuses a non-number, a negative value, a leading '+' and blanks around the value, all of
    // which toLongLong could otherwise let through. For example, "600" and "0" are taken, while
    // "+600", " 600" and "-1" are refused.
    if (!ok || out < 0 || v.startsWith(u'+') || v != v.trimmed())
        return fail(kUsage, QStringLiteral("--%1 needs a whole number of seconds, not \"%2\"")
                                    .arg(option.names().front(), v) +
                                kSeeHelp);
    return std::nullopt;
}

int runStatus(const QCommandLineParser& parser, const Options& o, const QString& configPath) {
    if (!parser.positionalArguments().isEmpty())
        return fail(kUsage, QStringLiteral("--status takes no NUMBER or TEXT") + kSeeHelp);
    // Options that only queueing uses are refused rather than ignored.
    for (const QCommandLineOption* opt : {&o.user, &o.at, &o.expires, &o.priority})
        if (parser.isSet(*opt))
            return fail(
                kUsage,
                QStringLiteral("--%1 is for queueing a message, not for --status").arg(opt->names().front()) +
                    kSeeHelp);
    smsdp::StatusLimits limits;
    if (auto code = secondsOption(parser, o.maxAge, kDefaultMaxAgeS, limits.maxAgeS))
        return *code;
    if (auto code = secondsOption(parser, o.undeliveredAfter, smsdp::kDefaultUndeliveredAfterS,
                                  limits.undeliveredAfterS))
        return *code;
    if (auto code = secondsOption(parser, o.maxModemAway, smsdp::kDefaultMaxModemAwayS, limits.maxModemAwayS))
        return *code;
    // The settings file is read only after every argument check, so a usage error never depends on
    // the file.
    Settings settings;
    if (auto code = loadSettings(configPath, settings))
        return *code;
    return status(settings, limits, parser.isSet(o.json));
}

// TEXT as given, or standard input for "-"; an exit status when it is not
// a text that can be queued.
std::optional<int> messageText(const QString& argument, const Arguments& a, QString& text) {
    // "-" reads standard input, so a literal text "-" cannot be queued.
    if (argument == QStringLiteral("-")) {
        QByteArray bytes;
        if (auto code = readStandardInput(bytes))
            return *code;
        const std::optional<QString> decoded = fromUtf8(bytes);
        if (!decoded)
            return fail(kText, QStringLiteral("the text on standard input is not valid UTF-8"));
        text = *decoded;
    } else {
        // A TEXT argument that was not valid UTF-8 is matched by its lossy form, which was
        // recorded in decodeArguments.
        if (a.notUtf8.contains(argument))
            return fail(kText, QStringLiteral("the text is not valid UTF-8"));
        text = argument;
    }
    if (text.isEmpty())
        return fail(kText, QStringLiteral("the text is empty"));
    // The NUL check applies to both sources, argument and standard input.
    if (text.contains(QChar(0)))
        return fail(kText, QStringLiteral("the text holds a NUL character"));
    // Msg holds 200 characters (code points, as PostgreSQL counts them).
    const qsizetype length = text.toUcs4().size();
    if (length > smsdp::kMsgMaxChars)
        return fail(kTooLong, QStringLiteral("the text has %1 characters; at most %2 fit")
                                  .arg(length)
                                  .arg(smsdp::kMsgMaxChars));
    return std::nullopt;
}

int runSubmit(const QCommandLineParser& parser, const Options& o, const Arguments& a,
              const QString& configPath) {
    // Each option that belongs only to --status is refused here with its own message, rather than
    // ignored.
    if (parser.isSet(o.maxAge))
        return fail(kUsage, QStringLiteral("--max-age goes with --status") + kSeeHelp);
    if (parser.isSet(o.undeliveredAfter))
        return fail(kUsage, QStringLiteral("--undelivered-after goes with --status") + kSeeHelp);
    if (parser.isSet(o.maxModemAway))
        return fail(kUsage, QStringLiteral("--max-modem-away goes with --status") + kSeeHelp);
    if (parser.isSet(o.json))
        return fail(kUsage, QStringLiteral("--json goes with --status") + kSeeHelp);
    const QStringList positional = parser.positionalArguments();
    // Exactly NUMBER and TEXT. A third word, such as an unquoted text with blanks, is refused.
    if (positional.size() != 2)
        return fail(kUsage, QStringLiteral("give a NUMBER and a TEXT") + kSeeHelp);
    // Empty when --user is not given.
    const QString user = parser.value(o.user);
    if (a.notUtf8.contains(user))
        return fail(kUsage, QStringLiteral("--user is not valid UTF-8"));
    // Counted in characters (code points), as the username column and TEXT are.
    if (user.toUcs4().size() > smsdp::kUsernameMaxChars)
        return fail(kUsage,
                    QStringLiteral("--user is longer than %1 characters").arg(smsdp::kUsernameMaxChars));
    smsdp::SubmitOptions options;
    // An empty --user becomes a null string, so no username is passed.
    options.username = user.isEmpty() ? QString() : user;
    // Whole seconds, as the times are stored.
    const QDateTime clock = QDateTime::currentDateTime();
    const QDateTime now = clock.addMSecs(-clock.time().msec());
    // A null string when the option is absent. That is how readSchedule knows which values were
    // given.
    auto given = [&](const QCommandLineOption& opt) {
        return parser.isSet(opt) ? parser.value(opt) : QString();
    };
    // The schedule is read against the same whole-second now used for every check in readSchedule.
    if (const QString wrong =
            smsdp::send::readSchedule({given(o.at), given(o.expires), given(o.priority)}, now, options);
        !wrong.isNull())
        return fail(kUsage, wrong + kSeeHelp);

    // The number, by the modem library's own rule, stored as it will be dialled.
    const QString numberArg = positional[0];
    // A number that is only blanks gets its own message before the modem library's rule is
    // applied.
    if (numberArg.trimmed().isEmpty())
        return fail(kNumber, QStringLiteral("the number is empty"));
    // The result of normaliseNumber is what gets stored: the separators are dropped and a '+' is
    // kept.
    const std::optional<std::string> number = sms::pdu::normaliseNumber(numberArg.toStdString());
    if (!number)
        return fail(kNumber,
                    QStringLiteral("\"%1\" is not a telephone number: give an optional + and 1 to %2 digits "
                                   "(spaces, -, ( and ) are dropped)")
                        .arg(numberArg)
                        .arg(sms::pdu::kMaxAddressDigits));
    QString text;
    // The text is read after the number is checked, so a bad number is reported without consuming
    // standard input.
    if (auto code = messageText(positional[1], a, text))
        return *code;

    // Settings and database come last: every argument error is reported even without a settings
    // file.
    Settings settings;
    if (auto code = loadSettings(configPath, settings))
        return *code;
    return submit(settings, QString::fromStdString(*number), text, options);
}

// A time of ApiTokens as --token-list shows it: local time, "-" for none.
QString tokenTime(const QDateTime& t) {
    // An invalid QDateTime stands for a NULL column.
    return t.isValid() ? t.toString(smsdp::kSendTimeFormat) : QStringLiteral("-");
}

// The same in JSON: ISO 8601 with the offset, null for none.
QJsonValue tokenTimeJson(const QDateTime& t) {
    if (!t.isValid())
        return QJsonValue(QJsonValue::Null);
    const QDateTime local = t.toLocalTime();
    // Converting to a fixed offset makes the ISO string carry the local offset explicitly, e.g.
    // "+08:00".
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

void printTokens(const std::vector<smsdp::ApiToken>& tokens, bool json) {
    if (json) {
        QJsonArray all;
        for (const smsdp::ApiToken& t : tokens)
            all.append(QJsonObject{{QStringLiteral("name"), t.name},
                                   {QStringLiteral("rights"), QJsonArray::fromStringList(t.rights)},
                                   {QStringLiteral("created"), tokenTimeJson(t.created)},
                                   {QStringLiteral("lastUsed"), tokenTimeJson(t.lastUsed)},
                                   {QStringLiteral("revoked"), tokenTimeJson(t.revoked)}});
        std::fputs(QJsonDocument(all).toJson(QJsonDocument::Indented).constData(), stdout);
        return;
    }
    // The header row is measured together with the data rows, so each column is at least as wide
    // as its title.
    QList<QStringList> rows{{QStringLiteral("NAME"), QStringLiteral("RIGHTS"), QStringLiteral("CREATED"),
                             QStringLiteral("LAST USED"), QStringLiteral("REVOKED")}};
    for (const smsdp::ApiToken& t : tokens)
        rows.append(
            {t.name, t.rights.join(u','), tokenTime(t.created), tokenTime(t.lastUsed), tokenTime(t.revoked)});
    // One width per header column, taken over every row. Each data row has the same five cells as
    // the header.
    QList<qsizetype> widths(rows.front().size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        std::fputs((line + u'\n').toUtf8().constData(), stdout);
    }
}

// --token-add: the token goes to standard output and nowhere else. When it
// cannot be written there, nobody holds it: it is revoked again.
int addToken(smsdp::ApiTokenStore& store, const QString& name, const QStringList& rights) {
    // A closed pipe is a failed write to be answered, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The token text comes back from add. After this point, the write below is the only place it
    // appears.
    const QString token = store.add(name, rights);
    std::fputs((token + u'\n').toLatin1().constData(), stdout);
    // fflush reports a write the buffer held back, and ferror reports an earlier one. Either
    // failure means nobody received the token.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        try {
            // If this revoke also throws, the message asks the user to revoke the token by hand.
            store.revoke(name);
        } catch (const smsdp::DbError& e) {
            return fail(kTokenOutput,
                        QStringLiteral("cannot write the token to standard output, nor revoke it: %1; "
                                       "revoke it with smsdp-send --token-revoke %2")
                            .arg(e.text(), name));
        }
        return fail(kTokenOutput,
                    QStringLiteral("cannot write the token to standard output; it was revoked again"));
    }
    // On standard error, so that standard output holds the token line alone.
    note(QStringLiteral("token \"%1\" (%2) is shown only this once: only its hash is stored")
             .arg(name, rights.join(u',')));
    return kOk;
}

int runToken(const QCommandLineParser& parser, const Options& o, const Arguments& a,
             const QString& configPath) {
    // main sends only one of the three token options here, so the fallback is --token-revoke.
    const QCommandLineOption& mode = parser.isSet(o.tokenAdd)    ? o.tokenAdd
                                     : parser.isSet(o.tokenList) ? o.tokenList
                                                                 : o.tokenRevoke;
    const QString modeName = mode.names().front();
    if (!parser.positionalArguments().isEmpty())
        return fail(kUsage, QStringLiteral("--%1 takes no NUMBER or TEXT").arg(modeName) + kSeeHelp);
    for (const QCommandLineOption* opt :
         {&o.user, &o.at, &o.expires, &o.priority, &o.maxAge, &o.undeliveredAfter, &o.maxModemAway})
        if (parser.isSet(*opt))
            return fail(
                kUsage,
                QStringLiteral("--%1 does not go with --%2").arg(opt->names().front(), modeName) + kSeeHelp);
    // Modes are told apart by comparing option addresses within `o`.
    if (parser.isSet(o.json) && &mode != &o.tokenList)
        return fail(kUsage, QStringLiteral("--json goes with --status or --token-list") + kSeeHelp);

    QString name;
    QStringList rights;
    // --token-list takes no NAME, and every other mode needs one.
    if (&mode != &o.tokenList) {
        name = parser.value(mode);
        if (a.notUtf8.contains(name))
            return fail(kUsage, QStringLiteral("--%1: the name is not valid UTF-8").arg(modeName));
        if (name.isEmpty())
            return fail(kUsage, QStringLiteral("--%1 needs a NAME").arg(modeName) + kSeeHelp);
    }
    if (&mode == &o.tokenAdd) {
        // Checked before any database work, so an unusable name never reaches the store.
        if (!smsdp::ApiTokenStore::validName(name))
            return fail(kUsage, QStringLiteral("--token-add: \"%1\" is no token name: give 1 to %2 letters, "
                                               "digits, '.', '-' and '_'")
                                    .arg(name)
                                    .arg(smsdp::ApiTokenStore::kNameMaxChars));
        if (!parser.isSet(o.rights))
            return fail(
                kUsage,
                QStringLiteral("--token-add needs --rights: send, read or admin, joined by ','") + kSeeHelp);
        try {
            // parseRights reports an unusable RIGHTS by throwing std::invalid_argument. Its text
            // becomes the usage message.
            rights = smsdp::ApiTokenStore::parseRights(parser.value(o.rights));
        } catch (const std::invalid_argument& e) {
            return fail(kUsage, QStringLiteral("--rights: %1").arg(QString::fromUtf8(e.what())));
        }
    }

    Settings settings;
    if (auto code = loadSettings(configPath, settings))
        return *code;
    smsdp::Database db(QStringLiteral("tokens"));
    if (auto code = openDatabase(db, settings))
        return *code;
    smsdp::ApiTokenStore store(db);
    try {
        if (&mode == &o.tokenAdd)
            return addToken(store, name, rights);
        if (&mode == &o.tokenList) {
            printTokens(store.list(), parser.isSet(o.json));
            return kOk;
        }
        // revoke returns false when no token of that name is in force; that gives status 8, not a
        // database error.
        if (!store.revoke(name))
            return fail(kTokenName, QStringLiteral("no token named \"%1\" is in force").arg(name));
        note(QStringLiteral("token \"%1\" revoked").arg(name));
        return kOk;
    } catch (const smsdp::TokenNameInUse&) {
        return fail(kTokenName, QStringLiteral("a token named \"%1\" is in force already: revoke it first "
                                               "(--token-revoke) or choose another name")
                                    .arg(name));
    } catch (const smsdp::DbError& e) {
        // The failing action is named by mode, and the driver's text is added to it.
        return fail(kDatabase, QStringLiteral("cannot %1: %2")
                                   .arg(&mode == &o.tokenAdd    ? QStringLiteral("make the token")
                                        : &mode == &o.tokenList ? QStringLiteral("read the tokens")
                                                                : QStringLiteral("revoke the token"),
                                        e.text()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The process holds the database password and message texts: no core
    // dump of it, and no other process of the same user may read its memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // QCoreApplication still gets argc and argv, but parsing uses the strictly decoded list from
    // decodeArguments.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("smsdp-send"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SMSDP_VERSION));

    const Arguments a = decodeArguments(argc, argv);
    const Options o;
    QCommandLineParser parser;
    // Options are recognised after NUMBER and TEXT too. A NUMBER or TEXT that starts with '-'
    // therefore needs "--" before it.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOptions({o.config, o.user, o.status, o.maxAge, o.undeliveredAfter, o.maxModemAway, o.json, o.at,
                       o.expires, o.priority, o.tokenAdd, o.rights, o.tokenList, o.tokenRevoke, o.help,
                       o.version});
    // parse(), unlike process(), returns on an unknown option instead of exiting. This keeps the
    // status at 2 with the usual message.
    if (!parser.parse(a.args))
        return fail(kUsage, parser.errorText() + kSeeHelp);
    if (parser.isSet(o.help)) {
        std::fputs(kHelp, stdout);
        return kOk;
    }
    if (parser.isSet(o.version)) {
        std::printf("smsdp-send %s\n", SMSDP_VERSION);
        return kOk;
    }
    // Only options that take a value are checked: a second value would otherwise override the
    // first without notice.
    for (const QCommandLineOption* opt :
         {&o.config, &o.user, &o.maxAge, &o.undeliveredAfter, &o.maxModemAway, &o.at, &o.expires, &o.priority,
          &o.tokenAdd, &o.rights, &o.tokenRevoke})
        if (parser.values(*opt).size() > 1)
            return fail(kUsage,
                        QStringLiteral("--%1 given more than once").arg(opt->names().front()) + kSeeHelp);
    const QString configPath = parser.value(o.config);
    // `--config ""` is refused rather than falling back to the default search.
    if (parser.isSet(o.config) && configPath.isEmpty())
        return fail(kUsage, QStringLiteral("--config needs a path") + kSeeHelp);
    // At most one of the four modes may be given. Giving none means queueing a message.
    int modes = 0;
    for (const QCommandLineOption* opt : {&o.status, &o.tokenAdd, &o.tokenList, &o.tokenRevoke})
        modes += parser.isSet(*opt) ? 1 : 0;
    if (modes > 1)
        return fail(kUsage, QStringLiteral(
                                "give only one of --status, --token-add, --token-list and --token-revoke") +
                                kSeeHelp);
    // --rights is refused outside --token-add, and not ignored.
    if (parser.isSet(o.rights) && !parser.isSet(o.tokenAdd))
        return fail(kUsage, QStringLiteral("--rights goes with --token-add") + kSeeHelp);
    // Token modes are checked first. --status together with a token mode has already been refused
    // above.
    if (parser.isSet(o.tokenAdd) || parser.isSet(o.tokenList) || parser.isSet(o.tokenRevoke))
        return runToken(parser, o, a, configPath);
    return parser.isSet(o.status) ? runStatus(parser, o, configPath) : runSubmit(parser, o, a, configPath);
}
