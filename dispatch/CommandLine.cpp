/*
 * Turns the argument list into one CommandLine in a single pass, and holds the help text. --help
 * and --version return at once when they are reached. Every other word is either a known option or
 * ends the pass with the result Wrong and a one-line reason. --check-config is applied only after
 * the loop, so it combines with the other options in any order.
 */
#include "dispatch/CommandLine.h"

#include "core/Settings.h"

namespace smsdp {

CommandLine parseCommandLine(const QStringList& args) {
    CommandLine cl;
    // Sets Wrong with its reason and returns a copy of cl, so each error site can simply return
    // wrong(...).
    auto wrong = [&cl](const QString& why) {
        cl.action = CommandLine::Action::Wrong;
        cl.error = why;
        return cl;
    };
    // Kept apart from cl.action until the end: a later --help or --version still returns Help or
    // Version, and an error anywhere still returns Wrong.
    bool check = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            cl.action = CommandLine::Action::Help;
            return cl;
        }
        if (a == QLatin1String("--version")) {
            cl.action = CommandLine::Action::Version;
            return cl;
        }
        if (a == QLatin1String("--headless")) {
            cl.headless = true;
        } else if (a == QLatin1String("--check-config")) {
            check = true;
        } else if (a == QLatin1String("--config") || a.startsWith(QLatin1String("--config="))) {
            QString value;
            if (a == QLatin1String("--config")) {
                // A --config that is the last word has no path after it.
                if (i + 1 >= args.size())
                    return wrong(QStringLiteral("--config needs the path of a settings file"));
                value = args[++i];
            } else {
                // Drops the nine characters of "--config=": "--config=/etc/x.ini" gives
                // "/etc/x.ini", and "--config=" alone gives an empty value, which is refused
                // below.
                value = a.mid(9);
            }
            if (value.isEmpty())
                return wrong(QStringLiteral("--config needs the path of a settings file"));
            if (!cl.configPath.isEmpty())
                return wrong(QStringLiteral("--config is given twice"));
            cl.configPath = value;
        } else if (a.startsWith(QLatin1Char('-'))) {
            return wrong(QStringLiteral("unknown option '%1'").arg(a));
        } else {
            // No positional arguments are taken.
            return wrong(QStringLiteral("unexpected argument '%1'").arg(a));
        }
    }
    // The service's own command line with --check-config added checks what it would run on.
    if (check)
        cl.action = CommandLine::Action::CheckConfig;
    return cl;
}

QString usageText() {
    // The default path in the text comes from installedSettingsPath(), so the help names the same
    // file that findSettingsFile falls back to.
    return QStringLiteral(
               "Usage: smsdp [--headless] [--config PATH]\n"
               "       smsdp --check-config [--config PATH]\n"
               "       smsdp --help | --version\n"
               "\n"
               "Sends the messages queued in the database table OutBox through a GSM modem.\n"
               "\n"
               "  --headless      run without windows; every event is one line on standard error,\n"
               "                  SIGTERM or SIGINT ends it once the send in hand is stored.\n"
               "                  Without it a display is needed (DISPLAY, WAYLAND_DISPLAY or\n"
               "                  QT_QPA_PLATFORM); with none, smsdp says so and exits with 2\n"
               "  --config PATH   the settings file (default: sys.ini beside the executable when\n"
               "                  it exists, else %1); the port that last connected\n"
               "                  is written back there, or kept in the state directory when\n"
               "                  the file is read-only\n"
               "  --check-config  check the settings file (every key and value), the database\n"
               "                  (opened, its tables and columns) and the ports' devices (opened\n"
               "                  and closed, nothing written), one line per finding; starts\n"
               "                  nothing. Exit status 0 when nothing is wrong (warnings allowed),\n"
               "                  1 otherwise\n"
               "  --help          this text\n"
               "  --version       the version\n")
        .arg(installedSettingsPath());
}

}  // namespace smsdp
