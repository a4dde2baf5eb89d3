// The gateway without windows, for a server: the same start-up, automatic
// connection, send cycle and recovery as the console (the same Gateway), with
// every event as one line on standard error instead of a box or a list view.
// SIGTERM and SIGINT end the event loop between two events, so the send in
// hand is over and stored (or kept and tried once more) before the process ends.
#pragma once

#include "core/Database.h"
#include "core/IniFile.h"
#include "core/MessageStore.h"
#include "dispatch/Gateway.h"
#include "dispatch/Journal.h"
#include "dispatch/ModemApi.h"
#include "dispatch/SendLog.h"

#include <QCoreApplication>
#include <QTimer>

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
// (the attempt's number in this run, its status, number, OutBox row and length).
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

    // Start-up, then the automatic connection once the event loop runs.
    void start();
    // Before the process ends: a kept outcome is tried once more.
    void stop();

    Gateway& gateway() { return gateway_; }
    Database& connection() { return connection_; }

private:
    void guarded(void (Gateway::*step)());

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
};

// The whole headless program: settings checked, signals caught, the loop run.
// Returns the process's exit status.
int runHeadless(int& argc, char** argv, const QString& configPath);

}  // namespace smsdp
