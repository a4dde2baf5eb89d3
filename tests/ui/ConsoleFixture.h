// A console window on a real SQLite queue, with the real modem library and an
// in-process modem simulator reached through the [ports] map of its sys.ini.
// Every other port leads nowhere, so a scan is fast and touches no real port.
#pragma once

#include "tests/support/QueueConnection.h"
#include "tests/support/RecordingModem.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"
#include "tests/support/UiTestMain.h"
#include "tools/modemsim/ModemSim.h"
#include "ui/Application.h"
#include "ui/Unit1.h"

#include <QByteArray>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace smsdp::ui::test {

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        smsdp::test::resetModem();
        clearMessages();
        dbPath_ = dir_.file(QStringLiteral("sms.db"));
        connectionString_ = smsdp::test::createSqliteQueue(dbPath_);
        inspector_ = std::make_unique<smsdp::test::QueueConnection>(dbPath_);
        iniPath_ = dir_.file(QStringLiteral("sys.ini"));
    }
    void TearDown() override {
        window_.reset();
        smsdp::test::resetModem();
        clearMessages();
    }

    // The [connection] lines every window gets unless a test says otherwise:
    // its database, and a pace that never ticks by itself during a test.
    QByteArray standardConnection() const {
        return "con=" + connectionString_.toUtf8() + "\ninterval=3600000\n";
    }

    // Writes sys.ini: [connection] with `connection`, and [ports] with the
    // simulator on `modemPort`.
    void writeIni(const QByteArray& connection, std::optional<int> modemPort = 1) {
        smsdp::test::writeFile(iniPath_, "[connection]\n" + connection +
                                             smsdp::test::portsSection(modemPort, sim_.devicePath()));
    }

    Tsmsdp& open(const QString& settingsPath = {}) {
        window_ = std::make_unique<Tsmsdp>(settingsPath.isEmpty() ? iniPath_ : settingsPath,
                                           smsdp::test::recordingModem());
        return *window_;
    }

    // sys.ini written with the standard lines plus `extra`, and the window on it.
    Tsmsdp& openWith(const QByteArray& extra = {}, std::optional<int> modemPort = 1) {
        writeIni(standardConnection() + extra, modemPort);
        return open();
    }

    // A window already connected to the simulator on port 1.
    Tsmsdp& openConnected() {
        Tsmsdp& w = openWith("sendcom=1\n");
        w.Button1Click();
        EXPECT_FALSE(w.Button1->isEnabled()) << "not connected";
        return w;
    }

    static bool connectedState(const Tsmsdp& w) { return !w.Button1->isEnabled() && w.Timer1->isActive(); }

    smsdp::test::ModemRecorder& modem() { return smsdp::test::modemRecorder(); }

    smsdp::test::TempDir dir_;
    QString dbPath_;
    QString connectionString_;
    QString iniPath_;
    std::unique_ptr<smsdp::test::QueueConnection> inspector_;
    modemsim::ModemSim sim_;
    std::unique_ptr<Tsmsdp> window_;
};

}  // namespace smsdp::ui::test
