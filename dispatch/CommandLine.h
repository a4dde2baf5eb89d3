// The gateway's command line:
//   smsdp [--headless] [--config PATH]
//   smsdp --check-config [--config PATH]
//   smsdp --help | --version
// Without --config the settings file is found by findSettingsFile()
// (core/Settings.h): "sys.ini" beside the executable, else the installed one.
#pragma once

#include <QString>
#include <QStringList>

namespace smsdp {

struct CommandLine {
    // CheckConfig: check the settings, the database and the devices, start nothing.
    enum class Action { Run, CheckConfig, Help, Version, Wrong };
    Action action = Action::Run;
    bool headless = false;
    QString configPath;  // empty: none given
    QString error;       // for Wrong: one line saying what is wrong
};

// `args` without the program name.
CommandLine parseCommandLine(const QStringList& args);

// The text of --help.
QString usageText();

}  // namespace smsdp
