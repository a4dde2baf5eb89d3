// The gateway's life, shared by the console and the headless server: start-up
// (settings, database), the modem connection and its recovery, the poll tick
// that runs one send cycle, and the outcome kept while the database is away.
// Its owner wires its own surface to it: the console its banner, port field
// and connect button; the headless server standard error.
//
// The modem is in one of three states:
//  - disconnected: at start, and after the operator's disconnect;
//  - connected: the poll timer runs and every tick runs one send cycle;
//  - reconnecting: the modem went away (hang-up, silence past a send's bound)
//    or the automatic connection at start found none. Nothing is claimed; the
//    last port and the ports "[ports]" names are tried in turn, one port a
//    second (the last port every other try), so no try holds the caller for
//    more than the library's bound for one port. The scan of ports 1 to 8
//    belongs to the automatic connection only ("scan=0": not even there):
//    tries that go on for hours must not write AT commands to whatever else
//    sits on a serial port. The journal says once that the tries began, then
//    once a minute how many were made. The operator's disconnect ends it;
//    the operator's connect works at any time.
//
// While connected, each tick first takes what the modem brought (InBoxPoller):
// delivery reports are matched to their rows, received messages stored in
// InBox; the store is also read right after every connection. With
// "reports=1" in the settings every part asks for a delivery report, and the
// message references of a send are kept with its row once its outcome is
// stored.
//
// A gateway claims under its name ("name" in the settings, else this machine
// and its settings file) and its run (this process: host, pid, start time and
// a random part), and only while it holds the name's lock on the queue
// (dispatch/GatewayNameLock.h): a second gateway started under a name that a
// running one holds is refused (a journal line; it claims nothing and does
// not connect the modem, and refused() tells its owner). The lock is taken
// again whenever the database connection was opened again; held by another
// process then, claiming stops (a journal line) until it is ours again.
// Claims of the name made by earlier runs are swept at the first moment the
// lock is held; later only this run's own lost claims are released, and
// other gateways' claims are swept only by age.
//
// A refusal of the modem that speaks of the line rather than the message (no
// network, no SIM, the SMSC unknown: ModemCause) leaves the row waiting and
// holds claiming: while the line is down, one row is tried every
// kLineCheckMs, never more than one at a time; the first send that the
// modem answers otherwise lets claiming go on. Each change is a journal line
// naming the cause.
//
// A SIM that asks for its PIN: with pin= set, the PIN is entered once and
// the same port connected again, unless this SIM refused that very PIN
// before (SimPinMemory: also in a run before this one). A SIM that wants its
// PUK, or has no PIN tries left, is never given anything. A SIM that cannot
// be used without a person (PIN needed and none usable, PIN refused, PUK
// needed) is one error line and simNeedsPerson(); the tries go on, harmless
// since nothing more is entered. Every failed connect's case ("PIN needed",
// "SIM missing" ...) is in its journal line and in modemInfo().lastFailure.
//
// The network: asked at every connect (the connect line carries it), then at
// most once a minute between two sends. A modem that is not registered (or
// whose registration the network denied) claims nothing and is asked again
// every kNoNetworkCheckMs; once registered, claiming goes on by itself. One
// line each way. A check that finds the modem gone is a modem lost.
//
// With caps (maxPerMinute, maxPerHour, maxPerDay), a gateway whose SIM has
// sent its share claims nothing until the window allows, saying so once;
// on a shared queue the other gateways take the rows meanwhile. The count
// comes from the gateway's own rows (ClaimedBy, SendTime), so it holds
// across restarts.
//
// An outcome that the database refused is written before any new claim: at
// the next tick, or by the retry timer while no tick runs. Errors still reach
// the caller (and so the standard error report) as before; each state change
// is also one line in the journal.
#pragma once

#include "core/Database.h"
#include "core/IniFile.h"
#include "core/MessageStore.h"
#include "core/ReportStore.h"
#include "core/Settings.h"
#include "dispatch/GatewayNameLock.h"
#include "dispatch/Heartbeat.h"
#include "dispatch/InBoxPoller.h"
#include "dispatch/Journal.h"
#include "dispatch/ModemApi.h"
#include "dispatch/SendLog.h"
#include "dispatch/SimPin.h"
#include "dispatch/SmsThread.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace smsdp {

inline const QString kBannerLost = QStringLiteral("连接中断,正在重试!");

class Gateway : public QObject {
    Q_OBJECT
public:
    enum class ModemState { Disconnected, Connected, Reconnecting };

    // Time between two tries while the modem is away.
    static constexpr int kRetryMs = 1000;
    // How often the journal tells that the tries go on.
    static constexpr int kRetryReportMs = 60 * 1000;
    // A tick whose database work failed slowly (a server that does not
    // answer) is followed by a rest as long as it took, at most this long, so
    // ticks at a short interval leave the window time to breathe. A failure
    // that comes at once needs no rest.
    static constexpr int kDatabaseRestMs = 2000;
    static constexpr int kSlowFailureMs = 100;
    // The statements of the send cycle, the reports and the received
    // messages are short: on PostgreSQL a statement that outlasts this fails
    // (and one whose server keeps the session but stopped working is given up
    // 3 s later), so a stalled server holds the window for seconds, not the
    // 15 s other connections allow. A statement_timeout in the connection
    // string wins.
    static constexpr std::chrono::milliseconds kStatementTimeout{5000};
    // How often claims of stopped gateways are looked for on a shared queue
    // (more often when the claim timeout is shorter).
    static constexpr int kSweepEveryMs = 60 * 1000;
    // While the line cannot send, one row is tried this often.
    static constexpr int kLineCheckMs = 5000;
    // The network is asked this often while all is well (between two sends)...
    static constexpr int kNetworkCheckMs = 60 * 1000;
    // ... and this often while the modem is not registered.
    static constexpr int kNoNetworkCheckMs = 5000;
    // While the database refuses the gateway, the journal says so again this often.
    static constexpr int kRefusalReportMs = 60 * 1000;

    // Every reference must outlive the gateway. `pollTimer` is the owner's
    // timer; the gateway starts and stops it, the owner calls tick() on it.
    Gateway(IniFile& settings, Database& connection, MessageStore& archive, SendLog& log,
            const ModemApi& modem, QTimer& pollTimer, Journal& journal, QObject* parent = nullptr);
    ~Gateway() override;

    // What the gateway knows of its modem, its SIM and the network: the
    // console's tooltips, the journal's connect line and the gateways table
    // read it. Texts are empty and numbers at their defaults while unknown.
    struct ModemInfo {
        int port = -1;         // the port connected or last tried
        QString device;        // its device path
        QString chip;          // the model name
        QString imei;          // the modem's IMEI
        QString registration;  // "home", "roaming", "searching", "not searching", "denied", "unknown"
        QString operatorName;  // as the modem names the network
        QString technology;    // "GSM", "LTE" ...
        int rssi = 99;         // +CSQ 0..31, 99 not known
        int dbm = 0;           // -113..-51; 0 not known
        QString paused;        // why nothing is claimed while connected ("no network" ...); empty: not held
        QString lastFailure;   // the reason of the last failed connect or of the line's last refusal
    };

    struct Startup {
        QString sendcom;  // the port field's text
        bool databaseOpen = false;
        QString databaseError;  // when not open
        QString refusal;        // another running gateway holds the name: why this one claims nothing
    };
    // Start-up: the settings file, the port map, the poll interval, the
    // connection string, the first open of the database and the name's
    // lock. Never throws.
    Startup start(const QString& settingsPath);

    // The automatic connection: "isAuto" off does nothing; else `portText`
    // (lenient), then the scan unless "scan" is off. No modem found:
    // reconnecting, silently.
    // Refused at start (another gateway holds the name): throws Error with
    // the refusal, and connects nothing.
    void autoConnect(const QString& portText);
    // The operator's connect on `portText` (strict: throws Error for a text
    // that is not an integer). Nothing found: "连接失败!". Refused at start:
    // the name's lock is tried again; still held elsewhere, throws Error.
    void operatorConnect(const QString& portText);
    // The operator's disconnect: always calls the library; ends any retrying.
    void operatorDisconnect();
    // One poll tick: the kept outcome, the sweep, what the modem brought,
    // then one send cycle.
    void tick();
    // The operator's resend of log line `index`.
    std::optional<int32_t> resend(int index);

    // Before the process ends: one last try to store a kept outcome.
    void finishUp();

    // Tests shorten the time between two tries and between two journal
    // lines about them.
    void setRetryInterval(int ms) { retryTimer_.setInterval(ms); }
    void setRetryReportInterval(int ms) { retryReportMs_ = ms; }
    // Tests shorten the time between two network checks while all is well.
    void setNetworkCheckInterval(int ms) { networkCheckMs_ = ms; }

    ModemState modemState() const { return state_; }
    bool reportsOn() const { return reports_; }
    const InBoxPoller& inbox() const { return inbox_; }
    bool hasPendingOutcome() const { return pending_.has_value(); }
    // The line's cause while the modem's refusals say it cannot send; empty otherwise.
    const QString& lineDown() const { return lineDown_; }
    const QString& name() const { return name_; }
    const ModemInfo& modemInfo() const { return info_; }
    const QString& run() const { return run_; }
    // Why this gateway claims nothing while another running one holds its
    // name, from start until the lock was first ours; empty otherwise.
    const QString& refusal() const { return refusal_; }
    // What keeps the database from the gateway, for the service's status:
    // "database refused: CAUSE" (the connection or the tables: the settings
    // or the database must change first), "database away: ERROR"; empty
    // while it works.
    QString databaseProblem() const;
    // The database refused the connection (openRefusal()): the journal says
    // so itself, at most once a kRefusalReportMs.
    bool databaseRefused() const { return !databaseRefusal_.isEmpty() && !tablesRefused_; }

    // For the gateway's row in Gateways (Heartbeat): the cap that holds
    // claiming (empty: none), the port connected or last tried and the
    // library's reason at its latest failed try, whether this process holds
    // the name, and the messages sent and failed since the start.
    const QString& capHeld() const { return capHeld_; }
    int lastPort() const { return lastPort_; }
    const QString& lastPortWhy() const { return lastPortWhy_; }
    bool holdsName() const { return nameIsOurs(); }
    qint64 sentSinceStart() const { return sentSinceStart_; }
    qint64 failedSinceStart() const { return failedSinceStart_; }
    Heartbeat& heartbeat() { return heartbeat_; }

signals:
    // Another running gateway holds the name, found before this one ever
    // held it (at start, or once the database was first reached).
    void refused(const QString& why);
    void bannerChanged(const QString& text);
    void connectButtonEnabled(bool enabled);
    void portFieldChanged(const QString& text);
    // modemInfo() changed (a connect, a loss, a network check that found a change).
    void modemInfoChanged();
    // The SIM cannot be used until a person sees to it: it wants its PIN and
    // no usable pin= is set, it refused the PIN, or it wants its PUK.
    void simNeedsPerson(const QString& why);
    // databaseProblem() changed.
    void databaseChanged();

private:
    void succeeded(int port, const QString& chip);
    void lost(int32_t result);
    void startRetrying();
    void retry();
    void updateRetryTimer();
    void storePending();
    void sweep();
    void databaseFailed(const QString& error);
    void databaseWorked();
    QString databaseRefusedText() const;
    void afterCycle(const CycleReport& report);
    void countOutcome(const CycleReport& report);  // the counts since the start
    void takeIncoming();
    bool incoming();  // false: the modem is gone (lost() was called)
    void keepReferences(qint64 row, const std::vector<int>& references);
    // Whether this process may claim under its name now: takes the name's
    // lock when needed, journals each change. Throws DbError.
    bool mayClaim();
    bool nameIsOurs() const;  // the lock is ours, or nothing can guard it
    void journalOverSweep(const OutBoxRow& row, Outcome fate);
    // Whether the caps let this gateway claim now; journals each change.
    // Throws DbError (the first count reads the gateway's rows).
    bool capsAllow();
    // The tables refused something for good (an archive copy, an outcome):
    // the journal has `line` (the row's) now, the error report `report` (the
    // cause's, the same for every row) at the end of the tick.
    void refusedForGood(const QString& line, const QString& report, qint64 row = 0);
    void journalStoreRefusals();
    void outcomeRefused(const PendingOutcome& outcome, const QString& why);
    // pin=, the refused-PIN memory beside the settings, smsc=.
    void startSim(const QString& settingsPath);
    // Connects `port`, entering the PIN when the SIM asks and may be given it.
    std::optional<QString> connectPort(int port, QString* why);
    // After a connect that failed: when the SIM asks for a PIN that may be
    // entered, enters it and connects the SIM's port once more (its chip
    // then); `sim` becomes what that connect learnt.
    std::optional<QString> connectWithPin(SimState& sim, QString* why);
    // The case of a failed connect in words ("PIN needed (...)"), kept as
    // lastFailure with the library's reason; a SIM that needs a person is
    // said so (simNeedsPerson) and journaled once while it stays so.
    QString connectFailed(const SimState& sim, const QString& why, bool journal);
    // The network asked now: false when the modem went away (lost() was called).
    bool checkNetwork();
    // What the modem said of its network, into modemInfo().
    void takeNetwork(const NetworkState& net);
    // Claiming held or let go by the registration; one line each way.
    void holdForNetwork(const NetworkState& net);
    // modemInfoChanged() when `before` is not what modemInfo() is now.
    void infoChangedFrom(const ModemInfo& before);
    // What the connect line says of the modem: IMEI, registration, operator, signal.
    QString modemText() const;
    // No longer connected: no network checks, nothing paused.
    void modemDown();
    QString deviceOf(int port) const;

    IniFile& settings_;
    Settings keys_;  // the typed readers of settings_; bad values go to the journal
    Database& connection_;
    MessageStore& archive_;
    SendLog& log_;
    const ModemApi& modem_;
    QTimer& pollTimer_;
    Journal& journal_;
    QTimer retryTimer_;

    QString name_;
    QString run_;
    GatewayNameLock nameLock_;
    std::optional<GatewayNameLock::State> lockState_;  // none until first tried
    bool lockEverOurs_ = false;
    QString refusal_;
    ModemState state_ = ModemState::Disconnected;
    int lastPort_ = 1;
    bool scan_ = true;                   // "scan": the automatic connection scans ports 1 to 8
    std::map<int, QString> namedPorts_;  // "[ports]" as read at start
    std::vector<int> retryPorts_;        // the last port, then the others a retry cycles through
    size_t retryCount_ = 0;
    QElapsedTimer sinceRetryReport_;
    QString lastPortWhy_;  // the library's reason at the last port's latest try
    int retryReportMs_ = kRetryReportMs;
    std::optional<PendingOutcome> pending_;
    bool databaseOk_ = true;
    QElapsedTimer sinceDatabaseFailure_;
    qint64 restMs_ = 0;
    std::chrono::seconds claimTimeout_{kDefaultClaimTimeoutS};
    bool sweptAtStart_ = false;
    QElapsedTimer sinceSweep_;
    bool sendcomWriteReported_ = false;
    bool reports_ = false;  // "reports": every part asks for a delivery report
    InBoxPoller inbox_;
    ReportStore reportStore_;
    CyclePolicy policy_;
    QString lineDown_;  // the cause while the line cannot send; empty: it can
    QElapsedTimer sinceLineTry_;
    SendCaps caps_;
    std::deque<QDateTime> sendTimes_;  // this gateway's finished rows in its longest capped window
    bool sendTimesRead_ = false;
    QString capHeld_;           // the cap that holds claiming; empty: none
    std::vector<qint64> held_;  // claims kept on purpose: their outcome OutBox refused for good
    QStringList toReport_;      // for the error report at the end of the tick
    ModemInfo info_;
    QString pin_;  // pin=: 4 to 8 digits, or empty
    SimPinMemory pinMemory_;
    QString simCase_;  // the SIM's case last journaled while it does not connect; empty: none
    int networkCheckMs_ = kNetworkCheckMs;
    QElapsedTimer sinceNetworkCheck_;
    QTimer networkTimer_;  // while paused for the network
    // The database at start and after: why it refused the gateway (its
    // connection, or its tables when tablesRefused_), empty when it did not;
    // the last failure's text; the statements done when it failed (only one
    // done since says it works again).
    QString databaseRefusal_;
    bool tablesRefused_ = false;
    QString databaseError_;
    QElapsedTimer sinceRefusalLine_;
    QElapsedTimer refusedSince_;
    quint64 statementsAtFailure_ = 0;
    qint64 sentSinceStart_ = 0;
    qint64 failedSinceStart_ = 0;
    Heartbeat heartbeat_{*this, connection_, pollTimer_, journal_};
};

}  // namespace smsdp
