// smsdp-api: the HTTP interface of the gateways' queue.
#include "api/Log.h"
#include "core/IniFile.h"
#include "core/Settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

namespace {

enum Exit : int { kOk = 0, kUsage = 2, kSettings = 3, kDatabase = 4, kListen = 5 };

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("smsdp-api"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SMSDP_VERSION));
    QCommandLineParser parser;
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("settings file"),
                                    QStringLiteral("PATH"));
    parser.addOption(config);
    parser.addHelpOption();
    parser.addVersionOption();
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "smsdp-api: %s\n", qPrintable(parser.errorText()));
        return kUsage;
    }
    return kOk;
}
