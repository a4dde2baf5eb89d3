#include "dispatch/CommandLine.h"

namespace smsdp {

CommandLine parseCommandLine(const QStringList& args) {
    CommandLine cl;
    auto wrong = [&cl](const QString& why) {
        cl.action = CommandLine::Action::Wrong;
        cl.error = why;
        return cl;
    };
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
        } else if (a == QLatin1String("--config") || a.startsWith(QLatin1String("--config="))) {
            QString value;
            if (a == QLatin1String("--config")) {
                if (i + 1 >= args.size())
                    return wrong(QStringLiteral("--config needs the path of a settings file"));
                value = args[++i];
            } else {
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
            return wrong(QStringLiteral("unexpected argument '%1'").arg(a));
        }
    }
    return cl;
}

QString usageText() {
    return QStringLiteral(
        "Usage: smsdp [--headless] [--config PATH]\n"
        "       smsdp --help | --version\n"
        "\n"
        "Sends the messages queued in the database table OutBox through a GSM modem.\n"
        "\n"
        "  --headless     run without windows; every event is one line on standard error,\n"
        "                 SIGTERM or SIGINT ends it once the send in hand is stored\n"
        "  --config PATH  the settings file (default: sys.ini beside the executable);\n"
        "                 the port that last connected is written back there\n"
        "  --help         this text\n"
        "  --version      the version\n");
}

}  // namespace smsdp
