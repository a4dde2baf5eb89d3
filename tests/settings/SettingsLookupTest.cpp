// Where smsdp and smsdp-send find their settings: the same file in every
// case, --config, else sys.ini beside the program, else the installed one;
// and smsdp without a display.
#include "core/Settings.h"
#include "tests/settings/Programs.h"
#include "tests/support/ScratchFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace smsdp::test {
namespace {

// Copies of both programs in a directory of their own, so that "beside the
// program" is a directory of the test's.
struct Copies {
    TempDir dir;
    QString bin, gateway, sendTool;
    Copies() {
        bin = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/bin");
        QDir().mkpath(bin);
        gateway = bin + QStringLiteral("/smsdp");
        sendTool = bin + QStringLiteral("/smsdp-send");
        QFile::copy(QStringLiteral(SMSDP_EXECUTABLE), gateway);
        QFile::copy(QStringLiteral(SMSDP_SEND_PROGRAM), sendTool);
    }
    QString beside() const { return bin + QStringLiteral("/sys.ini"); }
};

// A settings file without a database: each program refuses it, naming it.
const QByteArray kNoDatabase = "[connection]\nisAuto=0\n";

TEST(SettingsLookup, BothProgramsFindTheSameFile) {
    enum class Found { Given, Beside, Installed, Nowhere, GivenMissing };
    const struct Case {
        const char* name;
        bool given, beside, installed;
        Found found;
    } cases[] = {
        {"--config before both", true, true, true, Found::Given},
        {"beside the program before the installed one", false, true, true, Found::Beside},
        {"the installed one when none is beside the program", false, false, true, Found::Installed},
        {"none anywhere", false, false, false, Found::Nowhere},
        {"--config naming no file, one beside the program", false, true, false, Found::GivenMissing},
    };
    const QString installed = installedSettingsPath();
    QStringList notRun;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Copies copies;
        const QString given = copies.dir.file(QStringLiteral("given.ini"));
        if (c.given)
            writeFile(given, kNoDatabase);
        if (c.beside)
            writeFile(copies.beside(), kNoDatabase);
        const QStringList config = c.given || c.found == Found::GivenMissing
                                       ? QStringList{QStringLiteral("--config"), given}
                                       : QStringList{};
        QString expected;  // the file each program must name
        switch (c.found) {
            case Found::Given:
            case Found::GivenMissing:
                expected = given;
                break;
            case Found::Beside:
                expected = copies.beside();
                break;
            case Found::Installed:
                expected = installed;
                break;
            case Found::Nowhere:
                expected = QStringLiteral("no settings file: neither %1 nor %2 exists")
                               .arg(copies.beside(), installed);
                break;
        }
        // What each program says of a file it cannot run on, and its exit status.
        const struct {
            QString program;
            QStringList args;
            int code;
            QString said;
        } runs[] = {
            {copies.sendTool, QStringList{"--status"} + config, 3,
             c.found == Found::GivenMissing ? QStringLiteral("settings file %1 does not exist")
             : c.found == Found::Nowhere    ? QStringLiteral("%1")
                                            : QStringLiteral("settings file %1 has no connection string")},
            {copies.gateway, QStringList{"--headless"} + config, 1,
             c.found == Found::GivenMissing ? QStringLiteral("the settings file %1 does not exist")
             : c.found == Found::Nowhere    ? QStringLiteral("%1")
                                            : QStringLiteral("the settings file %1 names no database")},
            {copies.gateway, QStringList{"--check-config"} + config, 1,
             c.found == Found::GivenMissing ? QStringLiteral("error: %1: no such file")
             : c.found == Found::Nowhere    ? QStringLiteral("error: %1")
                                            : QStringLiteral("settings: %1 (")},
        };
        for (const auto& r : runs) {
            SCOPED_TRACE(r.args.join(u' ').toStdString());
            const std::optional<QByteArray> installedBody =
                c.installed ? std::optional<QByteArray>(kNoDatabase) : std::nullopt;
            const std::optional<ProgramRun> run =
                runWithInstalledSettings(copies.dir.path(), installedBody, r.program, r.args);
            if (!run) {
                notRun << QString::fromLatin1(c.name);
                break;
            }
            EXPECT_EQ(run->code, r.code) << run->text().toStdString();
            EXPECT_TRUE((run->out + run->err).contains(r.said.arg(expected))) << run->text().toStdString();
            // No other file is named.
            for (const QString& other : {given, copies.beside(), installed})
                if (c.found != Found::Nowhere && other != expected) {
                    EXPECT_FALSE((run->out + run->err).contains(other)) << run->text().toStdString();
                }
        }
    }
    if (!notRun.isEmpty())
        GTEST_SKIP() << "not run (" << installedSettingsUnavailable().toStdString()
                     << "): " << notRun.join(QStringLiteral("; ")).toStdString();
}

// Without a display the console cannot show a window: one line, exit 2,
// before Qt is asked for one. A platform named for Qt, DISPLAY or
// WAYLAND_DISPLAY counts as a display (the program then goes on to its
// settings, here a file that does not exist); --headless and
// --check-config need none.
TEST(SettingsLookup, ConsoleWithoutADisplaySaysToUseHeadless) {
    const QString missing = QStringLiteral("/nonexistent/smsdp-test/sys.ini");
    const struct {
        const char* name;
        const char* variable;  // set in the environment, or null
        const char* value;
        QStringList args;
        int code;
        const char* said;
    } cases[] = {
        {"no display", nullptr, nullptr, {}, 2, "--headless"},
        {"no display, with a settings file", nullptr, nullptr, {"--config", missing}, 2, "--headless"},
        {"QT_QPA_PLATFORM", "QT_QPA_PLATFORM", "offscreen", {"--config", missing}, 1, "does not exist"},
        {"DISPLAY", "DISPLAY", ":4711", {"--config", missing}, 1, "does not exist"},
        {"WAYLAND_DISPLAY", "WAYLAND_DISPLAY", "wayland-4711", {"--config", missing}, 1, "does not exist"},
        {"--headless", nullptr, nullptr, {"--headless", "--config", missing}, 1, "does not exist"},
        {"--check-config", nullptr, nullptr, {"--check-config", "--config", missing}, 1, "no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramOptions options;
        if (c.variable)
            options.env.insert(QString::fromLatin1(c.variable), QString::fromLatin1(c.value));
        const ProgramRun run = runProgram(QStringLiteral(SMSDP_EXECUTABLE), c.args, options);
        EXPECT_EQ(run.code, c.code) << run.text().toStdString();
        EXPECT_TRUE((run.out + run.err).contains(QString::fromLatin1(c.said))) << run.text().toStdString();
        if (c.code == 2) {
            EXPECT_TRUE(run.out.isEmpty()) << run.text().toStdString();
            EXPECT_EQ(run.err.count(u'\n'), 1) << run.text().toStdString();
            EXPECT_TRUE(run.err.startsWith(QStringLiteral("smsdp: no display"))) << run.text().toStdString();
        }
    }
}

}  // namespace
}  // namespace smsdp::test
