// The gateway's options.
#include "dispatch/CommandLine.h"

#include <gtest/gtest.h>

namespace smsdp {
namespace {

using Action = CommandLine::Action;

// The cases show that --help wins over an unknown option that follows it. --config takes its path
// as the next argument or after "=", and an empty path is an error. A bare argument is rejected,
// --check-config keeps --headless and --config, and an unknown option turns it into Wrong.
TEST(CommandLineTest, OptionsAndTheirMistakes) {
    struct Case {
        QStringList args;
        Action action;
        bool headless;
        QString config;
        QString error;
    } cases[] = {
        {{}, Action::Run, false, {}, {}},
        {{"--headless"}, Action::Run, true, {}, {}},
        {{"--headless", "--config", "/etc/smsdp/sys.ini"}, Action::Run, true, "/etc/smsdp/sys.ini", {}},
        {{"--config=rel/sys.ini"}, Action::Run, false, "rel/sys.ini", {}},
        {{"--help", "--bogus"}, Action::Help, false, {}, {}},
        {{"-h"}, Action::Help, false, {}, {}},
        {{"--version"}, Action::Version, false, {}, {}},
        {{"--bogus"}, Action::Wrong, false, {}, "unknown option '--bogus'"},
        {{"--config"}, Action::Wrong, false, {}, "--config needs the path of a settings file"},
        {{"--config="}, Action::Wrong, false, {}, "--config needs the path of a settings file"},
        {{"--config", "a", "--config", "b"}, Action::Wrong, false, {}, "--config is given twice"},
        {{"sys.ini"}, Action::Wrong, false, {}, "unexpected argument 'sys.ini'"},
        {{"--check-config"}, Action::CheckConfig, false, {}, {}},
        {{"--config", "a.ini", "--check-config"}, Action::CheckConfig, false, "a.ini", {}},
        {{"--headless", "--config", "a.ini", "--check-config"}, Action::CheckConfig, true, "a.ini", {}},
        {{"--check-config", "--bogus"}, Action::Wrong, false, {}, "unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const CommandLine cl = parseCommandLine(c.args);
        EXPECT_EQ(cl.action, c.action);
        // headless and configPath are compared only for Run and CheckConfig. The error is compared
        // for every case, so all other actions must leave it empty.
        if (c.action == Action::Run || c.action == Action::CheckConfig) {
            EXPECT_EQ(cl.headless, c.headless);
            EXPECT_EQ(cl.configPath, c.config);
        }
        EXPECT_EQ(cl.error, c.error);
    }
}

}  // namespace
}  // namespace smsdp
