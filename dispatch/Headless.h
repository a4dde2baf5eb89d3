// The gateway without windows, for a server: the same start-up, automatic
// connection, send cycle and recovery as the console (the same Gateway), with
// every event as one line on standard error instead of a box or a list view.
// SIGTERM and SIGINT stop sending (Sms_StopSending): the send in hand ends
// once its part in flight has its answer or its bound, and is stored as what
// it is (sent, failed with later parts not offered, in doubt; a message not
// begun waits again). Then the event loop ends and the process with it, all
// within kStopTimeoutS.
#pragma once

#include "core/Database.h"
#include "core/IniFile.h"
#include "core/MessageStore.h"
#include "dispatch/Gateway.h"
#include "dispatch/Journal.h"
#include "dispatch/ModemApi.h"
#include "dispatch/SendLog.h"
#include "dispatch/SystemdNotify.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <optional>

namespace smsdp {

// An error that escapes an event handler is one journal line; the loop goes on.
class HeadlessApplication : public QCoreApplication {
public:
    HeadlessApplication(int& argc, char** argv, Journal& journal);
    bool notify(QObject* receiver, QEvent* event) override;

private:
    Journal& journal_;
};

// The send log as journal lines: "send 3: 已发 to +8613800138000 (row 17, 12 characters)"
// (the attempt's number in this run, its status, number, OutBox row and length),
// each with its row's ID; info, a row in doubt a warning.
// Nothing is kept: there is no resend without a window.
class JournalSendLog : public SendLog {
public:
    explicit JournalSendLog(Journal& journal) : journal_(journal) {}
    int lineCount() const override { return count_; }
    SendLogLine line(int) const override { return {}; }
    void appendLine(const QString& caption, const SendLogLine& line) override;
    void setStatus(int, const QString&) override {}

private:
    Journal& journal_;
    int count_ = 0;
};

class HeadlessGateway {
public:
    HeadlessGateway(const QString& settingsPath, Journal& journal, const ModemApi& modem = {});

    // Empty when the settings file can be used; else one line saying why not
    // (missing, unreadable, no connection string, a connection string that
    // cannot be parsed).
    static QString checkSettings(const QString& path);

    // Start-up, then the automatic connection once the event loop runs;
    // then the service manager hears that the gateway is ready.
    // False when another running gateway holds the name: nothing more is
    // done, and the process ends with kExitRefused.
    bool start();
    // A stop signal came: no tick from now on (the library sends nothing more).
    void stopSending();
    // The service manager's status line now.
    QString statusLine() const;
    // Before the process ends: a kept outcome is tried once more.
    void stop();

    Gateway& gateway() { return gateway_; }
    Database& connection() { return connection_; }

private:
    void guarded(void (Gateway::*step)());
    // The status line again, with the waiting rows counted at most every
    // kWaitingCountMs (only for a service manager, and while the database works).
    void tellStatus();

    static constexpr qint64 kWaitingCountMs = 5 * 1000;

    QString settingsPath_;
    Journal& journal_;
    ModemApi modem_;
    IniFile settings_;
    Database connection_{QStringLiteral("smsdp-headless")};
    MessageStore archive_{connection_};
    JournalSendLog log_;
    QTimer pollTimer_;
    Gateway gateway_;
    QString sendcom_;
    bool stopping_ = false;
    SystemdNotify notify_;
    std::optional<qint64> waiting_;
    QElapsedTimer sinceWaitingCount_;
};

// The exit status of a gateway refused because another running one holds
// its name on the queue.
inline constexpr int kExitRefused = 2;

// The exit status of a gateway whose SIM cannot be used until a person sees
// to it (it wants its PIN and no usable pin= is set, it refused the PIN, it
// wants its PUK): EX_CONFIG of sysexits.h. The systemd unit does not restart
// on it (RestartPreventExitStatus=), so no restart loop touches the SIM.
inline constexpr int kExitSimNeedsPerson = 78;

// The longest the gateway takes to end after SIGTERM, and the TimeoutStopSec
// of its systemd unit (packaging/smsdp.service.in holds the same number).
// What it waits for: the part of a send in flight (68.2 s at the gateway's
// 9600 bit/s: ModemSession::longestPart) and, on a database that does not
// answer, two statements given up (the outcome, then once more before the
// end: 5 s for the statement, 3 s for a stalled server, 2 s to connect
// again), 88.2 s in all; the rest is room.
inline constexpr int kStopTimeoutS = 120;

// The whole headless program on the settings file found (findSettingsFile):
// settings checked, signals caught, the loop run. Returns the process's exit
// status.
int runHeadless(int& argc, char** argv, const QString& settingsPath);

}  // namespace smsdp
