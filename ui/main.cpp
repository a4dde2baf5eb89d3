// smsdp: the SMS gateway. Takes queued messages from OutBox and sends them
// through the GSM modem: in the console, or without windows (--headless).
#include "core/Settings.h"
#include "dispatch/CommandLine.h"
#include "dispatch/ConfigCheck.h"
#include "dispatch/Headless.h"
#include "dispatch/Journal.h"
#include "ui/Application.h"
#include "ui/Unit1.h"
#include "ui/Unit4.h"
#include "ui/Unit6.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <sys/prctl.h>

namespace {

QStringList argumentsOf(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

// The executable's own path, before any application object exists (as
// QCoreApplication::applicationFilePath() gives it later).
QString executablePath() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// Whether a window can be shown at all: a display to reach, or a platform
// named for Qt (the tests' offscreen one). Without, Qt would abort.
bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
    // The gateway holds the database password and message texts: no core
    // dump of it, and no other process of the same user may read its memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const smsdp::CommandLine cl = smsdp::parseCommandLine(argumentsOf(argc, argv));
    switch (cl.action) {
        case smsdp::CommandLine::Action::Help:
            std::fputs(smsdp::usageText().toUtf8().constData(), stdout);
            return 0;
        case smsdp::CommandLine::Action::Version:
            std::printf("smsdp %s\n", SMSDP_VERSION);
            return 0;
        case smsdp::CommandLine::Action::Wrong:
            std::fprintf(stderr, "smsdp: %s (see smsdp --help)\n", cl.error.toUtf8().constData());
            return 2;
        case smsdp::CommandLine::Action::CheckConfig: {
            QCoreApplication app(argc, argv);
            return smsdp::runConfigCheck(smsdp::findSettingsFile(cl.configPath, executablePath()));
        }
        case smsdp::CommandLine::Action::Run:
            break;
    }
    const smsdp::SettingsLocation settings = smsdp::findSettingsFile(cl.configPath, executablePath());
    if (cl.headless) {
        if (!settings.found()) {
            std::fprintf(stderr, "smsdp: %s\n", settings.missingText().toUtf8().constData());
            return 1;
        }
        return smsdp::runHeadless(argc, argv, settings.path);
    }

    if (!displayAvailable()) {
        std::fputs(
            "smsdp: no display (DISPLAY and WAYLAND_DISPLAY are not set): run it with --headless "
            "for the gateway without windows, or set DISPLAY\n",
            stderr);
        return 2;
    }
    if (!cl.configPath.isEmpty() && !QFileInfo::exists(cl.configPath)) {
        std::fprintf(stderr, "smsdp: the settings file %s does not exist\n",
                     cl.configPath.toUtf8().constData());
        return 1;
    }
    smsdp::ui::Application app(argc, argv);
    smsdp::routeQtMessages(smsdp::processJournal());
    // The main window reads the settings and opens the database as it is made;
    // the history and InBox windows follow, hidden, each reading through a
    // connection of its own on the same connection string. With no settings
    // file anywhere it starts on the defaults, and the file beside the
    // program is made when the port that connected is written.
    Tsmsdp window(settings.path);
    TForm4 Form4(window.connection());
    window.setHistoryWindow(&Form4);
    TForm6 Form6(window.connection());
    window.setInBoxWindow(&Form6);
    window.show();
    return app.exec();
}
