// The gateway's command line:
//   smsdp [--headless] [--config PATH]
//   smsdp --help | --version
// Without --config the settings file is "sys.ini" beside the executable.
#pragma once

#include <QString>
#include <QStringList>

namespace smsdp {

struct CommandLine {
    enum class Action { Run, Help, Version, Wrong };
    Action action = Action::Run;
    bool headless = false;
    QString configPath;  // empty: beside the executable
    QString error;       // for Wrong: one line saying what is wrong
};

// `args` without the program name.
CommandLine parseCommandLine(const QStringList& args);

// The text of --help.
QString usageText();

}  // namespace smsdp
