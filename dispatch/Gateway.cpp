/*
 * Runs the gateway. start() reads the settings, opens the database, checks its tables, takes the
 * gateway name's lock and sweeps abandoned claims. The connect methods bring the modem up, and
 * succeeded() records it. tick(), driven by the poll timer, stores any pending outcome, sweeps,
 * reads incoming messages, checks the network and runs one send cycle, whose report afterCycle()
 * turns into journal lines and state. Modem state (state_, lastPort_, info_) and database state
 * (databaseOk_, databaseRefusal_, tablesRefused_, pending_) are shared by all of these paths.
 * Failures go to the caller as Error or DbError after the journal has its line.
 */
#include "dispatch/Gateway.h"

#include "core/Error.h"
#include "core/LastPort.h"
#include "core/Settings.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"
#include "core/StateDirectory.h"
#include "dispatch/ModemPorts.h"
#include "dispatch/Resend.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSysInfo>
#include <algorithm>
#include <unistd.h>

namespace smsdp {

namespace {

// Who claims a row: "name" in the settings, else this machine and the
// settings file it runs on, which stay the same across restarts, so a
// restarted gateway knows its own unfinished claims. At most 100 characters.
QString nameFor(const Settings& settings, const QString& settingsPath) {
    // A name from the settings is taken as given, only cut to 100 characters.
    QString id = settings.name();
    if (id.isEmpty()) {
        const QString host = QSysInfo::machineHostName();
        const QString path = QFileInfo(settingsPath).absoluteFilePath();
        id = host + QLatin1Char(':') + path;
        // When host:path is too long: the first 58 characters of the host, ':' and the 40 hex
        // digits of the path's SHA-1, 99 characters at most, still the same for the same file
        // after a restart.
        if (id.size() > 100)
            id = host.left(58) + QLatin1Char(':') +
                 QString::fromLatin1(
                     QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha1).toHex());
    }
    return id.left(100);
}

// What makes one run of a gateway unique among all runs under its name:
// host, process, start time and a random part. At most 100 characters.
QString newRun() {
    // Host cut to 40, then the pid, the local start time to the second, and 8 zero-padded hex
    // digits of a system random number: at most 40+1+10+1+14+1+8 = 75 characters.
    return QStringLiteral("%1:%2:%3:%4")
        .arg(QSysInfo::machineHostName().left(40))
        .arg(::getpid())
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss")))
        .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

QString rowText(const OutBoxRow& row) {
    return QStringLiteral("row %1 to %2").arg(row.id).arg(row.mbno.toString());
}

// "port 1", "ports 1, 3".
QString portsText(const std::vector<int>& ports) {
    QStringList numbers;
    for (int port : ports)
        numbers << QString::number(port);
    // One port gives "port 1", and two give "ports 1, 3".
    return (ports.size() == 1 ? QStringLiteral("port ") : QStringLiteral("ports ")) +
           numbers.join(QStringLiteral(", "));
}

QString triesText(size_t tries) {
    return tries == 1 ? QStringLiteral("1 try") : QStringLiteral("%1 tries").arg(tries);
}

// The message tables the database lacks, with the driver's reason, as one
// text ("the database has no table Badoutbox (no such table: Badoutbox)");
// empty when it has them all. Throws DbError when it cannot be told.
QString missingTables(Database& db) {
    QStringList missing;
    QString why;
    // forgetColumns drops any cached column list, so columnsOf asks the database again and sees a
    // table made since the last look.
    for (const QString& table : {sql::kOutBox, sql::kSentArchive, sql::kFailedArchive}) {
        db.forgetColumns(table);
        try {
            db.columnsOf(table);
        } catch (const DbError& e) {
            // Only a permanent error counts as a missing table. A transient one, with the database
            // away, is rethrown, so a lost connection is never reported as missing tables.
            if (!e.permanent())
                throw;
            missing << table;
            // Only the first table's driver text is kept as the reason for them all.
            if (why.isEmpty())
                why = e.text();
        }
    }
    if (missing.isEmpty())
        return {};
    return QStringLiteral("the database has no table%1 %2 (%3)")
        .arg(missing.size() > 1 ? QStringLiteral("s") : QString(), missing.join(QStringLiteral(", ")), why);
}

QString refusalText(const QString& name, const QString& holder) {
    return QStringLiteral(
               "another gateway named \"%1\" is running on this queue (%2): this one claims nothing "
               "and leaves the modem alone; give each gateway its own name= in [connection]")
        .arg(name, holder.isEmpty() ? QStringLiteral("it holds the name's lock") : holder);
}

// What a failed connect's SIM state says, in words (the library's reason
// follows it in the journal).
QString simCaseText(const SimState& sim, bool pinSet, bool refusedBefore) {
    // The PIN texts depend on whether pin= is set and whether this SIM has refused it before, so
    // the line says why no PIN was entered.
    switch (sim.connect) {
        case SMS_CONNECT_SIM_MISSING:
            return QStringLiteral("SIM missing");
        case SMS_CONNECT_PIN_NEEDED:
            if (!pinSet)
                return QStringLiteral("PIN needed (no pin= is set in [connection])");
            if (refusedBefore)
                return QStringLiteral(
                    "PIN needed (this SIM refused the PIN of pin= before: it is not entered again until "
                    "pin= changes)");
            return QStringLiteral("PIN needed");
        case SMS_CONNECT_PIN_REFUSED:
            // A negative pinTries means the modem gave no count: "PIN refused (2 tries left; ..."
            // or "PIN refused (...".
            return (sim.pinTries >= 0 ? QStringLiteral("PIN refused (%1 tries left; ").arg(sim.pinTries)
                                      : QStringLiteral("PIN refused (")) +
                   QStringLiteral("it is not entered again until pin= changes)");
        case SMS_CONNECT_PUK_NEEDED:
            // With no tries left the SIM asks for its PUK, and the text says the PIN is spent
            // rather than asking for the PUK.
            if (sim.pinTries == 0)
                return QStringLiteral("no PIN tries left (nothing is entered: unlock the SIM in a phone)");
            return QStringLiteral("PUK needed (never entered: unlock the SIM with its PUK in a phone)");
        case SMS_CONNECT_SIM_FAILED:
            return QStringLiteral("SIM not usable");
        default:
            return QStringLiteral("no modem answered");
    }
}

bool isSimCase(const SimState& sim) {
    // Every connect code from SIM missing to SIM failed, both included, counts as a SIM case: a
    // modem answered, but its SIM kept it from connecting.
    return sim.connect >= SMS_CONNECT_SIM_MISSING && sim.connect <= SMS_CONNECT_SIM_FAILED;
}

// A SIM that stays unusable until a person sees to it.
bool needsPerson(const SimState& sim) {
    return sim.connect == SMS_CONNECT_PIN_NEEDED || sim.connect == SMS_CONNECT_PIN_REFUSED ||
           sim.connect == SMS_CONNECT_PUK_NEEDED;
}

bool sameInfo(const Gateway::ModemInfo& a, const Gateway::ModemInfo& b) {
    // Compares every shown field, so any change, even of the signal, emits modemInfoChanged once.
    return a.port == b.port && a.device == b.device && a.chip == b.chip && a.imei == b.imei &&
           a.registration == b.registration && a.operatorName == b.operatorName &&
           a.technology == b.technology && a.rssi == b.rssi && a.dbm == b.dbm && a.paused == b.paused &&
           a.lastFailure == b.lastFailure;
}

}  // namespace

Gateway::Gateway(IniFile& settings, Database& connection, MessageStore& archive, SendLog& log,
                 const ModemApi& modem, QTimer& pollTimer, Journal& journal, QObject* parent)
    : QObject(parent),
      settings_(settings),
      keys_(settings, [&journal](const QString& line) { journal.line(Journal::Priority::Warning, line); }),
      connection_(connection),
      archive_(archive),
      log_(log),
      modem_(modem),
      pollTimer_(pollTimer),
      journal_(journal),
      nameLock_(connection),
      inbox_(connection, modem, journal),
      reportStore_(connection) {
    // Every statement on this connection is bounded by kStatementTimeout from the start.
    connection_.setStatementTimeout(kStatementTimeout);
    retryTimer_.setInterval(kRetryMs);
    connect(&retryTimer_, &QTimer::timeout, this, &Gateway::retry);
    networkTimer_.setInterval(kNoNetworkCheckMs);
    // The network timer is meant for a connected modem held for its network; once the state is no
    // longer Connected, it stops itself at its next firing.
    connect(&networkTimer_, &QTimer::timeout, this, [this] {
        if (state_ != ModemState::Connected) {
            networkTimer_.stop();
            return;
        }
        checkNetwork();
    });
}

// The journal may outlive the gateway (the process's own): its scrubber must
// not call into a gateway that is gone.
Gateway::~Gateway() {
    journal_.setScrubber({});
}

Gateway::Startup Gateway::start(const QString& settingsPath) {
    // The settings file is read from this path from here on; every key below comes through keys_.
    settings_.setPath(settingsPath);
    Startup s;
    // A second start begins from a closed connection that carries the string of these settings.
    connection_.close();
    connection_.setConnectionString(keys_.con());
    // Before the first line of this start: a bad value of a key is one.
    journal_.setScrubber([this](const QString& text) { return scrubPin(connection_.scrub(text), pin_); });
    // The scrubber reads pin_ at each call, so setting pin_ here masks the PIN in every later
    // line.
    pin_ = keys_.pin();
    setProcessPin(pin_);
    s.sendcom = keys_.sendcom();
    // Where the settings file could not keep the port that last connected,
    // the state directory did (core/LastPort.h).
    const LastPort lastPort(settingsPath);
    // atStart gives a port only when one was kept for this sendcom value; that port then replaces
    // sendcom for the first connect.
    if (const std::optional<int> kept = lastPort.atStart(s.sendcom)) {
        journal_.line(QStringLiteral("the port that last connected, %1, is tried first (kept in %2 while "
                                     "%3 could not take it; sendcom=%4 there)")
                          .arg(*kept)
                          .arg(lastPort.stateFilePath(), settingsPath, s.sendcom));
        s.sendcom = QString::number(*kept);
    }

    try {
        connection_.open();
        s.databaseOpen = true;
    } catch (const std::exception& e) {
        // The one handled failure: later statements open the connection again.
        s.databaseError = connection_.scrub(QString::fromUtf8(e.what()));
        databaseOk_ = false;
        statementsAtFailure_ = connection_.statementsDone();
        databaseError_ = s.databaseError;
        // A non-empty openRefusal means the database answered and refused, which no tick can mend:
        // it is an error line and starts the clocks that pace its repeats. An empty one means the
        // database is only away, which is a warning.
        databaseRefusal_ = openRefusal(connection_.connectionString(), s.databaseError);
        if (!databaseRefusal_.isEmpty()) {
            // The settings or the database must change: no tick can mend it.
            sinceRefusalLine_.start();
            refusedSince_.start();
            journal_.line(QStringLiteral("error: 数据库连接失败: %1").arg(databaseRefusedText()));
        } else {
            journal_.line(Journal::Priority::Warning,
                          QStringLiteral("数据库连接失败: %1").arg(s.databaseError));
        }
        emit databaseChanged();
    }

    pollTimer_.setInterval(keys_.interval());
    scan_ = keys_.scan();
    namedPorts_ = keys_.ports();
    for (const auto& [port, device] : namedPorts_)
        modem_.setPortDevice(port, device.toUtf8().constData());
    // startSim clears the library's PIN and sets the service centre before any connect can happen.
    startSim(settingsPath);
    name_ = nameFor(keys_, settingsPath);
    run_ = newRun();
    claimTimeout_ = keys_.claimTimeout();
    reports_ = keys_.reports();
    // Reports are asked for (1) or not (0) on the messages sent from now on.
    modem_.setStatusReports(reports_ ? 1 : 0);
    inbox_.configure(name_, keys_.partsTimeout());
    if (reports_)
        journal_.line(QStringLiteral("delivery reports are asked for every part"));
    policy_ = {keys_.retries(), keys_.retryDelay(), keys_.retryDelayMax()};
    // With retries at 0 there is no retry, so no line is written.
    if (policy_.retries > 0)
        journal_.line(QStringLiteral("a message that fails for a time is tried %1 more time(s), the first "
                                     "after %2 s, each wait twice the one before, at most %3 s")
                          .arg(policy_.retries)
                          .arg(policy_.retryDelay.count())
                          .arg(policy_.retryDelayMax.count()));
    caps_ = keys_.caps();
    // The send times are read from the archive again at the first capsAllow after a start, since
    // the caps may have changed.
    sendTimes_.clear();
    sendTimesRead_ = false;
    capHeld_.clear();
    if (caps_.any()) {
        QStringList caps;
        if (caps_.perMinute > 0)
            caps << QStringLiteral("%1 a minute").arg(caps_.perMinute);
        if (caps_.perHour > 0)
            caps << QStringLiteral("%1 an hour").arg(caps_.perHour);
        if (caps_.perDay > 0)
            caps << QStringLiteral("%1 a day").arg(caps_.perDay);
        journal_.line(QStringLiteral("this gateway sends at most %1").arg(caps.join(QStringLiteral(", "))));
    }

    // Only with the database open. The tables are checked, then the name's lock is taken and
    // abandoned claims are swept before the first tick; a missing table skips both.
    if (s.databaseOpen) {
        try {
            if (const QString missing = missingTables(connection_); !missing.isEmpty()) {
                // Nothing can be claimed or stored until they are made.
                databaseOk_ = false;
                statementsAtFailure_ = connection_.statementsDone();
                databaseRefusal_ = missing;
                tablesRefused_ = true;
                journal_.line(QStringLiteral("error: %1").arg(databaseRefusedText()));
                emit databaseChanged();
            } else {
                // A missing Refs is journaled with the sweep's warnings.
                if (reports_)
                    reportStore_.canKeepReferences();
                mayClaim();
                // This first sweep, made while the name is ours, marks the claims of earlier runs
                // under the name.
                sweep();
                // databaseWorked clears an earlier failure only when a statement has succeeded
                // since it.
                databaseWorked();
            }
        } catch (const Error& e) {
            // Tried again before the first claim.
            databaseFailed(e.text());
        }
    }
    // refusal_ is set by mayClaim when another process holds the name; the caller sees it in
    // Startup.
    s.refusal = refusal_;
    heartbeat_.start(settingsPath, s.databaseOpen);
    return s;
}

bool Gateway::nameIsOurs() const {
    // No state yet, before the lock was ever asked, counts as not ours, as does Elsewhere; any
    // other state counts as ours.
    return lockState_ && *lockState_ != GatewayNameLock::State::Elsewhere;
}

bool Gateway::mayClaim() {
    using State = GatewayNameLock::State;
    // Asked at every call, that is at each tick: the lock can be lost and won again while the
    // gateway runs.
    const State now = nameLock_.take(name_, run_);
    if (const QString note = nameLock_.takeNote(); !note.isEmpty())
        journal_.line(Journal::Priority::Warning, note);
    // before is the state from the last call, empty on the first: changes of state, not states,
    // decide the journal lines.
    const std::optional<State> before = std::exchange(lockState_, now);
    if (now == State::Elsewhere) {
        // Still held elsewhere: the line was already written.
        if (before == State::Elsewhere)
            return false;
        // Never ours in this run: this is a second gateway under the name, so it refuses and drops
        // any modem it holds. Once the lock has been ours, losing it only pauses claiming.
        if (!lockEverOurs_) {
            const QString why = refusalText(name_, nameLock_.holder());
            refusal_ = why;
            journal_.line(Journal::Priority::Error, QStringLiteral("refused: %1").arg(why));
            if (state_ != ModemState::Disconnected) {
                // Connected while the database was away at start.
                modem_.disconnection();
                pollTimer_.stop();
                state_ = ModemState::Disconnected;
                updateRetryTimer();
                emit connectButtonEnabled(true);
                emit bannerChanged(QStringLiteral("已断开!"));
            }
            emit refused(why);
        } else {
            journal_.line(
                QStringLiteral("error: the database connection was opened again, and the lock on the "
                               "gateway name \"%1\" is held by another process (%2): claiming stops "
                               "until it is ours again")
                    .arg(name_, nameLock_.holder()));
        }
        return false;
    }
    // Written once, at the first call (before is empty), and only on ODBC.
    if (now == State::Unguarded && !before && connection_.dialect() == Dialect::Odbc)
        journal_.line(
            Journal::Priority::Warning,
            QStringLiteral("on ODBC no lock guards the gateway name \"%1\": a second gateway of this "
                           "name on this queue would not be refused (give each its own name=)")
                .arg(name_));
    if (before == State::Elsewhere)
        journal_.line(Journal::Priority::Notice,
                      lockEverOurs_
                          ? QStringLiteral("the gateway name's lock is ours again: claiming goes on")
                          : QStringLiteral("the other gateway named \"%1\" is gone: this one starts "
                                           "claiming")
                                .arg(name_));
    // From here on a loss of the lock is journaled as a lost lock, not as a refusal.
    lockEverOurs_ = true;
    refusal_.clear();
    return true;
}

void Gateway::autoConnect(const QString& portText) {
    // A refused gateway never touches the modem.
    if (!refusal_.isEmpty())
        throw Error(refusal_);
    if (!keys_.isAuto()) {
        journal_.line(QStringLiteral("isAuto is off: the modem is connected by hand"));
        return;
    }
    const int configured = lenientPort(portText);
    // All of them probed at once; the first in this order that connects is taken.
    QString why;  // the configured port's: the one the operator looks at
    if (const auto found = scanModem(modem_, autoConnectOrder(configured, scan_), &why)) {
        succeeded(found->port, found->chip);
        // A port that differs from the configured one is shown in the operator's port field.
        if (found->port != configured)
            emit portFieldChanged(QString::number(found->port));
        return;
    }
    // No port connected: the SIM state after the last try says whether entering the PIN may help.
    SimState sim = simState(modem_);
    // connectWithPin enters pin= only when the SIM asks for it and this SIM has not refused this
    // PIN before.
    if (const auto chip = connectWithPin(sim, &why)) {
        succeeded(sim.port, *chip);
        if (sim.port != configured)
            emit portFieldChanged(QString::number(sim.port));
        return;
    }
    // Nothing visible changes; the modem may answer only seconds later.
    lastPort_ = configured;
    const QString failure = connectFailed(sim, why, false);
    // A SIM case means a modem answered, so the reconnect tries go to its port; otherwise they
    // start from the configured port.
    if (isSimCase(sim)) {
        // The modem is there: the tries go to its port.
        if (sim.port >= 0)
            lastPort_ = sim.port;
        journal_.line(
            withReason(QStringLiteral("error: the modem on port %1 did not connect: %2: trying again")
                           .arg(lastPort_)
                           .arg(failure),
                       why));
    } else {
        journal_.line(
            Journal::Priority::Warning,
            withReason(
                (scan_ ? QStringLiteral("no modem answered on port %1 or the ports of the scan: trying again")
                       : QStringLiteral("no modem answered on port %1 (scan is off): trying again"))
                    .arg(configured),
                why));
    }
    // Reconnecting: the retry timer tries the ports until one answers.
    state_ = ModemState::Reconnecting;
    startRetrying();
}

void Gateway::operatorConnect(const QString& portText) {
    const int port = strictPort(portText);  // throws for a text that is not an integer
    if (!refusal_.isEmpty()) {
        // The other one may have stopped meanwhile.
        if (!mayClaim())
            throw Error(refusal_);
        // The lock was won only now: claims of earlier runs are swept before this run claims
        // anything.
        sweep();
    }
    QString why;
    if (const auto chip = connectPort(port, &why)) {
        succeeded(lenientPort(portText), *chip);
        return;
    }
    const SimState sim = simState(modem_);
    const QString failure = connectFailed(sim, why, false);
    if (isSimCase(sim))
        journal_.line(
            withReason(QStringLiteral("error: connect on port %1: %2").arg(port).arg(failure), why));
    else
        journal_.line(Journal::Priority::Warning,
                      withReason(QStringLiteral("connect on port %1: no modem answered").arg(port), why));
    // An operator's connect that fails only changes the banner: no retrying starts, and the state
    // stays as it was.
    emit bannerChanged(QStringLiteral("连接失败!"));
}

void Gateway::operatorDisconnect() {
    // modemDown comes first: it stops the network timer and clears a network hold, so the shown
    // info no longer says held.
    modemDown();
    modem_.disconnection();
    emit bannerChanged(QStringLiteral("已断开!"));
    pollTimer_.stop();
    state_ = ModemState::Disconnected;
    // Disconnected: the retry timer stops unless an outcome still waits to be stored.
    updateRetryTimer();
    emit connectButtonEnabled(true);
    journal_.line(Journal::Priority::Notice, QStringLiteral("modem disconnected by the operator"));
}

void Gateway::succeeded(int port, const QString& chip) {
    emit bannerChanged(QStringLiteral("连接成功,芯片为:") + chip + QStringLiteral("!"));
    // The poll timer drives tick() only while the modem is connected.
    pollTimer_.start();
    state_ = ModemState::Connected;
    lastPort_ = port;
    updateRetryTimer();
    // info_ is compared with this copy at the end, so one modemInfoChanged covers every change
    // made here.
    const ModemInfo before = info_;
    const SimState sim = simState(modem_);
    info_.port = port;
    info_.device = deviceOf(port);
    info_.chip = chip;
    info_.imei = sim.imei;
    // simCase_ is cleared, so a SIM failure after this connection is journaled again.
    simCase_.clear();
    const NetworkState net = networkState(modem_);
    // sinceNetworkCheck_ restarts, so tick's next network check comes networkCheckMs_ from now.
    sinceNetworkCheck_.start();
    takeNetwork(net);
    journal_.line(Journal::Priority::Notice,
                  QStringLiteral("modem connected on port %1: %2").arg(port).arg(chip) + modemText());
    if (net.result == SMS_NOT_CONNECTED)
        // Gone right after it connected: lost as soon as this event is over.
        QTimer::singleShot(0, this, [this] {
            // Checked again: another event may have disconnected the modem in the meantime.
            if (state_ == ModemState::Connected) {
                journal_.line(QStringLiteral("the modem went away while its network was asked"));
                lost(SMS_NOT_CONNECTED);
            }
        });
    else
        holdForNetwork(net);
    infoChangedFrom(before);
    // The store is read as soon as this event is over.
    inbox_.connected(port);
    QTimer::singleShot(0, this, &Gateway::takeIncoming);
    // The port is written into the settings file first. When that works, a port kept in the state
    // directory is dropped, since the file now has the newer one.
    const LastPort kept(settings_.path());
    try {
        Settings::writeSendcom(settings_, port);
        if (QString why; !kept.forget(&why))
            journal_.line(QStringLiteral("warning: %1 took port %2, and the port kept before cannot be "
                                         "dropped: %3")
                              .arg(settings_.path())
                              .arg(port)
                              .arg(why));
    } catch (const SettingsWriteError&) {
        // A settings file that may be read but not written (a service's
        // read-only /etc): the state directory keeps the port instead.
        // Else, or when that fails too, the error is reported once; the
        // gateway works on without it.
        const bool keptThere = QFileInfo(settings_.path()).isFile() && kept.keep(port, keys_.sendcom());
        // Reported once for each gateway object. With the port kept in the state directory it is a
        // notice; without, the SettingsWriteError goes to the caller once. Later failures pass
        // silently.
        if (!sendcomWriteReported_) {
            sendcomWriteReported_ = true;
            if (!keptThere)
                throw;
            journal_.line(QStringLiteral("notice: %1 is read-only: the port is kept in %2")
                              .arg(settings_.path(), kept.stateFilePath()));
        }
    }
    emit connectButtonEnabled(false);
}

void Gateway::lost(int32_t result) {
    modemDown();
    state_ = ModemState::Reconnecting;
    pollTimer_.stop();
    emit connectButtonEnabled(true);
    emit bannerChanged(kBannerLost);
    // Right after the call that found the modem gone: the library's last reason is its own.
    const QString why = modemError(modem_);
    // SMS_UNCONFIRMED means the modem was lost during a send, so the message's fate is unknown.
    if (result == SMS_UNCONFIRMED)
        journal_.line(
            Journal::Priority::Warning,
            withReason(QStringLiteral("modem lost on port %1 while it had a message: marked %2, fate unknown")
                           .arg(lastPort_)
                           .arg(kInDoubtStatus),
                       why));
    else
        journal_.line(
            Journal::Priority::Warning,
            withReason(
                QStringLiteral("modem lost on port %1: the message in hand waits again").arg(lastPort_),
                why));
    startRetrying();
}

void Gateway::startRetrying() {
    // retry() takes index 0 to be the last port's turn and picks the other ports from index 1 on.
    retryPorts_ = reconnectOrder(lastPort_, namedPorts_);
    // The count restarts, so the "still trying" lines count the tries of this outage only.
    retryCount_ = 0;
    lastPortWhy_.clear();
    sinceRetryReport_.start();
    journal_.line(retryPorts_.size() > 1
                      ? QStringLiteral("reconnect: trying %1 in turn until a modem answers (the last port "
                                       "and those [ports] names)")
                            .arg(portsText(retryPorts_))
                      : QStringLiteral("reconnect: trying %1 until a modem answers (the last port; [ports] "
                                       "names no other)")
                            .arg(portsText(retryPorts_)));
    updateRetryTimer();
}

void Gateway::updateRetryTimer() {
    heartbeat_.changed();  // every change of the modem's state comes this way
    // The timer is needed while reconnecting or while an outcome waits to be stored; it serves
    // both.
    const bool needed = state_ == ModemState::Reconnecting || pending_.has_value();
    // Started only when inactive, so a running interval is not pushed back.
    if (needed && !retryTimer_.isActive())
        retryTimer_.start();
    else if (!needed)
        retryTimer_.stop();
}

void Gateway::retry() {
    // The unstored outcome comes first, whatever the modem's state.
    if (pending_) {
        try {
            storePending();
        } catch (const Error&) {
            // The next try or tick goes on; the journal has the state change.
        }
    }
    // Only storing was needed, so the timer may stop now.
    if (state_ != ModemState::Reconnecting) {
        updateRetryTimer();
        return;
    }
    // The last port every other try, the others in between.
    const size_t others = retryPorts_.size() - 1;
    const bool lastPortsTurn = retryCount_ % 2 == 0 || others == 0;
    const int port = lastPortsTurn ? lastPort_ : retryPorts_[1 + (retryCount_ / 2) % others];
    ++retryCount_;
    QString why;
    const auto chip = connectPort(port, &why);
    if (!chip) {
        const SimState sim = simState(modem_);
        const QString failure = connectFailed(sim, why, true);
        // Only the last port's failure gives the reason on the periodic line.
        if (port == lastPort_)
            lastPortWhy_ = isSimCase(sim) ? withReason(failure, why) : why;
        // At most one line per retryReportMs_, not one per try.
        if (sinceRetryReport_.elapsed() >= retryReportMs_) {
            sinceRetryReport_.start();
            journal_.line(
                Journal::Priority::Warning,
                withReason(
                    QStringLiteral("still trying %1: %2").arg(portsText(retryPorts_), triesText(retryCount_)),
                    lastPortWhy_));
        }
        return;
    }
    journal_.line(Journal::Priority::Notice,
                  QStringLiteral("modem back on port %1 after %2").arg(port).arg(triesText(retryCount_)));
    if (port != lastPort_)
        emit portFieldChanged(QString::number(port));
    succeeded(port, *chip);
    // What waited while the modem was away goes now, not an interval later.
    QTimer::singleShot(0, this, [this] {
        if (state_ == ModemState::Connected)
            tick();
    });
}

void Gateway::startSim(const QString& settingsPath) {
    // Entered only by the gateway's own decision, port by port (connectWithPin).
    setPin(modem_, {});
    // Refused PINs are kept in a file in the state directory, so a restart does not spend another
    // try on the same SIM with the same PIN.
    pinMemory_.setPath(stateDirectory(settingsPath) + u'/' + kSimPinFileName);
    pinMemory_.setWarn([this](const QString& line) { journal_.line(line); });
    const QString smsc = keys_.smsc();
    // An smsc= that the library does not take falls back to the SIM's own centre with a warning,
    // rather than stopping the start.
    if (!setServiceCentre(modem_, smsc)) {
        setServiceCentre(modem_, {});
        journal_.line(QStringLiteral("warning: settings: %1: [connection] smsc=%2 is not a service centre "
                                     "address ('+' and up to 20 digits): the SIM's own is used")
                          .arg(settingsPath, smsc));
    } else if (!smsc.isEmpty()) {
        journal_.line(QStringLiteral("every message names the service centre %1 (smsc=)").arg(smsc));
    }
}

std::optional<QString> Gateway::connectPort(int port, QString* why) {
    if (auto chip = connectModem(modem_, port, why))
        return chip;
    SimState sim = simState(modem_);
    // When the SIM state names no port, the port just tried is used.
    if (sim.port < 0)
        sim.port = port;
    return connectWithPin(sim, why);
}

std::optional<QString> Gateway::connectWithPin(SimState& sim, QString* why) {
    // Enters pin= at most once per SIM and PIN: only when the SIM asks for a PIN, pin= is set, the
    // port is known, and this SIM has not refused this PIN before.
    if (sim.connect != SMS_CONNECT_PIN_NEEDED || pin_.isEmpty() || sim.port < 0 ||
        pinMemory_.refused(sim.iccid, pin_))
        return std::nullopt;
    journal_.line(QStringLiteral("the SIM on port %1 asks for its PIN: entering pin= once").arg(sim.port));
    setPin(modem_, pin_);
    auto chip = connectModem(modem_, sim.port, why);
    // Never entered by the library on its own, at a later connect.
    setPin(modem_, {});
    SimState after = simState(modem_);
    // The state after a failed try may lack the ICCID or the port; those from before fill the
    // gaps, so a refusal is kept under the right SIM.
    if (after.iccid.isEmpty())
        after.iccid = sim.iccid;
    if (after.port < 0)
        after.port = sim.port;
    if (chip) {
        pinMemory_.accepted(after.iccid);
        journal_.line(QStringLiteral("the SIM on port %1 took its PIN").arg(after.port));
    } else if (after.connect == SMS_CONNECT_PIN_REFUSED) {
        // The refusal is remembered, so neither a retry nor a restart enters the same PIN again
        // until pin= changes.
        pinMemory_.refuse(after.iccid, pin_);
    }
    // The caller gets the state after the PIN was entered, for its failure text.
    sim = after;
    return chip;
}

QString Gateway::connectFailed(const SimState& sim, const QString& why, bool journal) {
    // refusedBefore lets the text say why a set PIN was not entered.
    const bool refusedBefore =
        sim.connect == SMS_CONNECT_PIN_NEEDED && !pin_.isEmpty() && pinMemory_.refused(sim.iccid, pin_);
    const QString failure = simCaseText(sim, !pin_.isEmpty(), refusedBefore);
    const ModemInfo before = info_;
    if (sim.port >= 0) {
        info_.port = sim.port;
        info_.device = deviceOf(sim.port);
    }
    if (!sim.imei.isEmpty())
        info_.imei = sim.imei;
    // lastFailure is always updated, so the shown info keeps the latest reason even when the
    // journal stays quiet.
    info_.lastFailure = withReason(failure, why);
    infoChangedFrom(before);
    // The same failure as last time returns with no line and no signal, so a retry loop states
    // each SIM case once.
    if (failure == simCase_)
        return failure;
    simCase_ = failure;
    if (journal && isSimCase(sim))
        journal_.line(withReason(
            QStringLiteral("error: the modem on port %1 does not connect: %2").arg(info_.port).arg(failure),
            why));
    if (needsPerson(sim))
        emit simNeedsPerson(failure);
    return failure;
}

bool Gateway::checkNetwork() {
    const ModemInfo before = info_;
    const NetworkState net = networkState(modem_);
    sinceNetworkCheck_.start();
    if (net.result == SMS_NOT_CONNECTED) {
        journal_.line(withReason(QStringLiteral("the modem went away while its network was asked"),
                                 modemError(modem_)));
        lost(SMS_NOT_CONNECTED);
        return false;
    }
    // The answers are taken before the hold is decided, since holdForNetwork's lines name
    // info_.registration.
    takeNetwork(net);
    holdForNetwork(net);
    infoChangedFrom(before);
    return true;
}

void Gateway::takeNetwork(const NetworkState& net) {
    // Any result but 1 means the modem answered none of the questions.
    if (net.result != 1) {
        // A modem that answers none of the questions: nothing is known, nothing held.
        info_.registration.clear();
        info_.operatorName.clear();
        info_.technology.clear();
        info_.rssi = 99;
        // dbm 0 makes modemText print that the signal is not known.
        info_.dbm = 0;
        return;
    }
    info_.registration = registrationText(net.registration);
    info_.operatorName = net.operatorName;
    info_.technology = net.technology;
    info_.rssi = net.rssi;
    info_.dbm = net.dbm;
}

void Gateway::holdForNetwork(const NetworkState& net) {
    QString held;
    // A modem that gives no registration at all is not held: it cannot tell.
    if (net.result == 1 && !net.registered && net.registration >= 0)
        held = net.registration == SMS_REG_DENIED ? QStringLiteral("registration denied")
                                                  : QStringLiteral("no network");
    // The hold has not changed: nothing is said, and the timer is left as it is.
    if (held == info_.paused)
        return;
    info_.paused = held;
    // The hold is lifted: the network timer stops, and a tick runs as soon as this event is over.
    if (held.isEmpty()) {
        networkTimer_.stop();
        journal_.line(
            QStringLiteral("the modem on port %1 is registered (%2): claiming goes on")
                .arg(lastPort_)
                .arg(info_.registration +
                     (info_.operatorName.isEmpty() ? QString() : QStringLiteral(", ") + info_.operatorName)));
        // What waited goes now, not an interval later.
        QTimer::singleShot(0, this, [this] {
            if (state_ == ModemState::Connected && info_.paused.isEmpty())
                tick();
        });
        return;
    }
    if (net.registration == SMS_REG_DENIED) {
        info_.lastFailure = QStringLiteral("registration denied");
        journal_.line(QStringLiteral("error: the network denied the modem on port %1 its registration: "
                                     "nothing is claimed; the network is asked again every %2 s")
                          .arg(lastPort_)
                          .arg(kNoNetworkCheckMs / 1000));
    } else {
        info_.lastFailure = QStringLiteral("not registered (%1)").arg(info_.registration);
        journal_.line(QStringLiteral("warning: the modem on port %1 is not registered on a network (%2): "
                                     "nothing is claimed until it is; the network is asked again every %3 s")
                          .arg(lastPort_)
                          .arg(info_.registration)
                          .arg(kNoNetworkCheckMs / 1000));
    }
    // While held, the network timer asks again every kNoNetworkCheckMs; tick itself does not check
    // a held modem.
    networkTimer_.start();
}

void Gateway::infoChangedFrom(const ModemInfo& before) {
    if (!sameInfo(before, info_))
        emit modemInfoChanged();
}

QString Gateway::modemText() const {
    QStringList parts;
    if (!info_.imei.isEmpty())
        parts << QStringLiteral("IMEI %1").arg(info_.imei);
    if (info_.registration.isEmpty()) {
        parts << QStringLiteral("network not known");
    } else {
        parts << info_.registration;
        if (!info_.operatorName.isEmpty())
            parts << QStringLiteral("operator %1").arg(info_.operatorName);
        if (!info_.technology.isEmpty())
            parts << info_.technology;
        // dbm 0 counts as not known; a known signal gives "signal -71 dBm (rssi 21)".
        parts << (info_.dbm != 0 ? QStringLiteral("signal %1 dBm (rssi %2)").arg(info_.dbm).arg(info_.rssi)
                                 : QStringLiteral("signal not known"));
    }
    return QStringLiteral(" (%1)").arg(parts.join(QStringLiteral(", ")));
}

void Gateway::modemDown() {
    networkTimer_.stop();
    if (info_.paused.isEmpty())
        return;
    const ModemInfo before = info_;
    info_.paused.clear();
    infoChangedFrom(before);
}

QString Gateway::deviceOf(int port) const {
    if (const auto named = namedPorts_.find(port); named != namedPorts_.end())
        return named->second;
    // The same numbering as ConfigCheck's defaultDevice: port 0 is /dev/ircomm0, and port 2 is
    // /dev/ttyS1.
    return port == 0 ? QStringLiteral("/dev/ircomm0") : QStringLiteral("/dev/ttyS%1").arg(port - 1);
}

void Gateway::tick() {
    // After a slow database failure, ticks rest for restMs_, so a database that is away does not
    // block every tick.
    if (!databaseOk_ && restMs_ > 0 && sinceDatabaseFailure_.elapsed() < restMs_)
        return;
    QElapsedTimer took;
    took.start();
    try {
        if (pending_)
            storePending();  // before any new claim
        // Taken before mayClaim, so a refusal first found in this tick is thrown once, below.
        const bool refusedBefore = !refusal_.isEmpty();
        const bool claiming = mayClaim();
        // The shorter of kSweepEveryMs and the claim timeout in milliseconds: a 30 s claim timeout
        // sweeps at least every 30000 ms.
        const qint64 sweepEvery = std::min<qint64>(kSweepEveryMs, claimTimeout_.count() * 1000);
        // A sweep is also forced on the first tick that may claim with no start sweep yet made,
        // and when no sweep has ever run.
        if ((claiming && !sweptAtStart_) || !sinceSweep_.isValid() || sinceSweep_.elapsed() >= sweepEvery)
            sweep();
        if (state_ == ModemState::Connected)
            incoming();
        // Between two sends, now and then: one short exchange.
        if (state_ == ModemState::Connected && info_.paused.isEmpty() &&
            (!sinceNetworkCheck_.isValid() || sinceNetworkCheck_.elapsed() >= networkCheckMs_))
            checkNetwork();
        if (!refusedBefore && !refusal_.isEmpty())
            throw Error(refusal_);  // found only now (the database was away at start): once, to the operator
        // While the line cannot send, one row now and then tells when it can again.
        const bool lineRests =
            !lineDown_.isEmpty() && sinceLineTry_.isValid() && sinceLineTry_.elapsed() < kLineCheckMs;
        // A send cycle needs all of these: the modem connected, the name's lock not held
        // elsewhere, the line not resting after a failure to send, the network not held, and no
        // cap reached.
        if (state_ == ModemState::Connected && claiming && !lineRests && info_.paused.isEmpty() &&
            capsAllow()) {
            CycleReport report;
            try {
                // The SmsThread object lives only for this statement: making it runs the cycle
                // that fills report. afterCycle runs on success and on any exception, and the
                // exception then goes on.
                SmsThread job(connection_, archive_, log_, modem_, &report, name_, run_, policy_);
            } catch (...) {
                afterCycle(report);
                throw;
            }
            afterCycle(report);
        }
        databaseWorked();
    } catch (const DbError& e) {
        // The gathered reports are dropped: the database error is what goes to the caller.
        toReport_.clear();
        if (e.permanent())
            throw;  // a statement refused, not a database gone: the report has it
        const qint64 spent = took.elapsed();
        // A failure that took kSlowFailureMs or more makes ticks rest as long as it took, at most
        // kDatabaseRestMs; a quick failure rests not at all.
        restMs_ = spent >= kSlowFailureMs ? std::min<qint64>(spent, kDatabaseRestMs) : 0;
        databaseFailed(e.text());
        throw;
    }
    // Refusals gathered during the tick go to the caller as one Error joined by "; ", after the
    // tick has done all it could.
    if (!toReport_.isEmpty()) {
        const QString text = toReport_.join(QStringLiteral("; "));
        toReport_.clear();
        throw Error(text);
    }
}

bool Gateway::capsAllow() {
    if (!caps_.any())
        return true;
    const QDateTime now = QDateTime::currentDateTime();
    // The longest window any cap needs: a day when maxPerDay is set, else an hour when maxPerHour
    // is set, else a minute.
    const qint64 longest = caps_.perDay > 0 ? 24 * 3600 : caps_.perHour > 0 ? 3600 : 60;
    if (!sendTimesRead_) {
        // Read from the archive once, then kept in memory: afterCycle appends each stored send.
        const std::vector<QDateTime> times = archive_.sendTimesSince(name_, now.addSecs(-longest));
        sendTimes_.assign(times.begin(), times.end());
        sendTimesRead_ = true;
    }
    // Times at or before the longest window's start drop off the front; upper_bound below takes
    // the times in ascending order.
    while (!sendTimes_.empty() && sendTimes_.front() <= now.addSecs(-longest))
        sendTimes_.pop_front();
    struct Cap {
        const char* key;
        int most;
        qint64 seconds;
    };
    const Cap caps[] = {{"maxPerMinute", caps_.perMinute, 60},
                        {"maxPerHour", caps_.perHour, 3600},
                        {"maxPerDay", caps_.perDay, 24 * 3600}};
    for (const Cap& cap : caps) {
        if (cap.most <= 0)
            continue;
        const QDateTime cut = now.addSecs(-cap.seconds);
        // first is the first send after cut, so inWindow counts the sends of the last cap.seconds.
        const auto first = std::upper_bound(sendTimes_.begin(), sendTimes_.end(), cut);
        const qint64 inWindow = sendTimes_.end() - first;
        if (inWindow < cap.most)
            continue;
        // Free again once enough of the window's sends have left it.
        const QDateTime free = (first + (inWindow - cap.most))->addSecs(cap.seconds);
        const QString key = QString::fromLatin1(cap.key);
        // Written once for each cap reached, not at every tick while it holds.
        if (capHeld_ != key)
            journal_.line(Journal::Priority::Notice,
                          QStringLiteral("%1=%2 reached (%3 sent in the window): this gateway claims nothing "
                                         "until %4")
                              .arg(key)
                              .arg(cap.most)
                              .arg(inWindow)
                              .arg(free.toString(kSendTimeFormat)));
        capHeld_ = key;
        return false;
    }
    // The first tick with every cap clear says so once.
    if (!capHeld_.isEmpty()) {
        journal_.line(Journal::Priority::Notice,
                      QStringLiteral("%1 allows sending again: claiming goes on").arg(capHeld_));
        capHeld_.clear();
    }
    return true;
}

void Gateway::refusedForGood(const QString& line, const QString& report, qint64 row) {
    journal_.line(Journal::Priority::Error, line, row);
    // Each distinct report is added once per tick, however many rows share it.
    if (!toReport_.contains(report))
        toReport_ << report;
}

void Gateway::journalStoreRefusals() {
    for (const StoreRefusal& r : archive_.takeRefusals())
        refusedForGood(QStringLiteral("row %1 to %2: %3 was refused for good (%4); %5")
                           .arg(r.id)
                           .arg(r.mbno, r.what, r.why, r.kept),
                       QStringLiteral("%1 was refused for good: %2; sending goes on").arg(r.what, r.why),
                       r.id);
}

void Gateway::outcomeRefused(const PendingOutcome& outcome, const QString& why) {
    const QString what = outcome.fate == Outcome::Sent      ? kSentWord
                         : outcome.fate == Outcome::InDoubt ? kInDoubtStatus
                         : outcome.fate == Outcome::Failed  ? kFailedWord
                                                            : QStringLiteral("waiting again");
    // held_ keeps this row out of releaseLostClaims, so it stays claimed and is not sent again.
    held_.push_back(outcome.claimed.id);
    refusedForGood(
        QStringLiteral("%1: OutBox refused its outcome (%2%3) for good: %4; the row stays claimed and is not "
                       "sent again by itself")
            .arg(rowText(outcome.claimed), what,
                 outcome.note.reason.isEmpty() ? QString() : QStringLiteral(", ") + outcome.note.reason, why),
        QStringLiteral("OutBox refused an outcome for good: %1; the row stays claimed, and sending goes on")
            .arg(why),
        outcome.claimed.id);
}

void Gateway::afterCycle(const CycleReport& report) {
    countOutcome(report);
    for (const OutBoxRow& row : report.expired)
        journal_.line(Journal::Priority::Info,
                      QStringLiteral("%1 passed its Expires before it was sent: %2 (%3), never given to the "
                                     "modem")
                          .arg(rowText(row), kFailedWord, kExpiredReason),
                      row.id);
    journalStoreRefusals();
    if (!report.refusal.isEmpty())
        journal_.line(Journal::Priority::Warning,
                      QStringLiteral("%1 is %2 before the modem: %3")
                          .arg(rowText(report.claimed), kFailedWord, report.refusal),
                      report.claimed.id);
    // A row that went through the modem with no line-down and no refusal ends a line-down period.
    if (report.foundRow && !report.modemGone && report.fate != Outcome::NotSent && report.refusal.isEmpty() &&
        !lineDown_.isEmpty()) {
        journal_.line(Journal::Priority::Notice,
                      QStringLiteral("the modem sends again (it was: %1): claiming goes on").arg(lineDown_));
        lineDown_.clear();
    }
    if (!report.lineDown.isEmpty()) {
        // Written once when the line goes down; each later failure only restarts the kLineCheckMs
        // rest.
        if (lineDown_.isEmpty())
            journal_.line(Journal::Priority::Warning,
                          QStringLiteral("the modem cannot send now: %1; %2 waits again, and claiming "
                                         "holds: one message is tried every %3 s until one goes")
                              .arg(report.lineDown, rowText(report.claimed))
                              .arg(kLineCheckMs / 1000),
                          report.claimed.id);
        lineDown_ = report.lineDown;
        sinceLineTry_.start();
        if (info_.lastFailure != lineDown_) {
            const ModemInfo before = info_;
            info_.lastFailure = lineDown_;
            infoChangedFrom(before);
        }
    }
    if (report.refused)
        outcomeRefused(*report.refused, report.refusedWhy);
    // Only a stored send counts toward the caps, timed when it was stored.
    if (report.storedRow != 0 && caps_.any())
        sendTimes_.push_back(QDateTime::currentDateTime());
    if (report.overSweep)
        journalOverSweep(report.claimed, report.fate);
    if (report.storedRow != 0)
        keepReferences(report.storedRow, report.references);
    // An outcome the database did not take waits in pending_; the retry timer and the next tick
    // store it before any new claim.
    if (report.unrecorded) {
        pending_ = report.unrecorded;
        journal_.line(
            Journal::Priority::Warning,
            QStringLiteral("the database did not take the outcome of %1: it is kept and written first when "
                           "the database is back")
                .arg(rowText(pending_->claimed)),
            pending_->claimed.id);
        updateRetryTimer();
    }
    // A lost modem starts reconnecting; a line that cannot send while still connected has its
    // network asked at once.
    if (report.modemGone)
        lost(report.modemResult);
    // A line that cannot send may have lost its network: asked now, not a minute later.
    else if (!report.lineDown.isEmpty() && state_ == ModemState::Connected)
        checkNetwork();
}

void Gateway::countOutcome(const CycleReport& report) {
    if (!report.foundRow)
        return;
    // An outcome of unknown fate counts as failed.
    if (report.fate == Outcome::Sent)
        ++sentSinceStart_;
    else if (report.fate == Outcome::Failed || report.fate == Outcome::InDoubt)
        ++failedSinceStart_;
}

void Gateway::journalOverSweep(const OutBoxRow& row, Outcome fate) {
    const QString answer = fate == Outcome::Sent      ? kSentWord
                           : fate == Outcome::InDoubt ? kInDoubtStatus
                                                      : kFailedWord;
    journal_.line(
        Journal::Priority::Warning,
        QStringLiteral("%1 was taken for abandoned and marked %2 by a sweep while it was being sent: "
                       "what the modem said (%3) is stored instead, with its own archive copy")
            .arg(rowText(row))
            .arg(kInDoubtStatus)
            .arg(answer),
        row.id);
}

void Gateway::storePending() {
    bool overSweep = false;
    try {
        overSweep = storeOutcome(archive_, log_, *pending_).overSweep;  // throws with the outcome still kept
    } catch (const RowGone&) {
        journal_.line(Journal::Priority::Warning,
                      QStringLiteral("%1 was deleted before its outcome could be stored")
                          .arg(rowText(pending_->claimed)),
                      pending_->claimed.id);
        // A deleted row leaves nothing to store: pending_ is dropped, and the error still goes up.
        pending_.reset();
        updateRetryTimer();
        throw;
    } catch (const DbError& e) {
        // A transient error keeps pending_ for the next try.
        if (!e.permanent())
            throw;
        // Now the database is there and will never take it.
        outcomeRefused(*pending_, e.text());
        pending_.reset();
        updateRetryTimer();
        const QString text = toReport_.join(QStringLiteral("; "));
        toReport_.clear();
        throw Error(text);
    }
    journalStoreRefusals();
    journal_.line(Journal::Priority::Info,
                  QStringLiteral("outcome of %1 stored").arg(rowText(pending_->claimed)),
                  pending_->claimed.id);
    if (overSweep)
        journalOverSweep(pending_->claimed, pending_->fate);
    // A row that was not sent has no part references to keep.
    if (pending_->fate != Outcome::NotSent)
        keepReferences(pending_->claimed.id, pending_->references);
    pending_.reset();
    // A stored outcome proves the database works again.
    databaseWorked();
    updateRetryTimer();
}

// Delivery reports and received messages. Throws DbError (what was not
// stored is kept, or stays on the modem).
bool Gateway::incoming() {
    // A false result from run() means the modem went away during the read.
    if (inbox_.run())
        return true;
    journal_.line(Journal::Priority::Warning,
                  QStringLiteral("the modem went away while its reports and messages were read"));
    lost(SMS_NOT_CONNECTED);
    return false;
}

// The reading right after a connection, outside any tick.
void Gateway::takeIncoming() {
    if (state_ != ModemState::Connected)
        return;
    try {
        incoming();
        databaseWorked();
    } catch (const DbError& e) {
        // Read again at the next tick.
        databaseFailed(e.text());
    }
}

// With reports on: the parts' references go with the row whose outcome was
// just stored. A database that fails here costs that row its reports only.
void Gateway::keepReferences(qint64 row, const std::vector<int>& references) {
    if (!reports_ || references.empty())
        return;
    try {
        reportStore_.keepReferences(row, references);
    } catch (const DbError& e) {
        journal_.line(Journal::Priority::Warning,
                      QStringLiteral("the message references of row %1 could not be stored (%2): its "
                                     "delivery reports will match no row")
                          .arg(row)
                          .arg(e.text()),
                      row);
        // The failure still counts for the database state, so the next tick sees it.
        databaseFailed(e.text());
    }
}

void Gateway::sweep() {
    // Claims under the name are this run's to judge only while no other
    // process runs under it (the name's lock is ours, or nothing can guard it).
    const bool ours = nameIsOurs();
    if (sweptAtStart_ && ours) {
        // Running, between two sends: a claim of this run that is not the one
        // in hand lost its answer (the connection broke after the claim's
        // commit), so nothing of it was sent. At start there is no telling:
        // the run before may have sent it, so those are swept below.
        for (const OutBoxRow& row : archive_.releaseLostClaims(name_, run_, held_))
            journal_.line(Journal::Priority::Notice,
                          QStringLiteral("%1 was claimed, but the claim's answer never came: it waits again")
                              .arg(rowText(row)),
                          row.id);
    }
    // At start the claims of earlier runs under the name, of any age; later
    // (and while another process holds the name) only the aged ones of any
    // gateway.
    const bool atStart = !sweptAtStart_ && ours;
    const std::vector<OutBoxRow> rows =
        archive_.sweepAbandonedClaims(atStart ? name_ : QString(), claimTimeout_, run_);
    // Only a sweep made while the name is ours counts as the start sweep: a refused gateway keeps
    // sweptAtStart_ false and makes the full start sweep once it wins the lock.
    if (ours)
        sweptAtStart_ = true;
    sinceSweep_.start();
    for (const OutBoxRow& row : rows) {
        journal_.line(Journal::Priority::Warning,
                      QStringLiteral("%1 was claimed and never finished (its gateway stopped during the "
                                     "send): marked %2, fate unknown")
                          .arg(rowText(row))
                          .arg(kInDoubtStatus),
                      row.id);
        // Each swept row also gets a send-log line with the in-doubt status.
        logAttempt(log_, {kInDoubtStatus, row.mbno.toString(), row.msg.toString(), row.id, {}});
    }
    journalStoreRefusals();
    // Warnings the connection gathered, such as a lacking Refs column at start, are journaled
    // here.
    for (const QString& warning : connection_.takeWarnings())
        journal_.line(Journal::Priority::Warning, warning);
}

std::optional<int32_t> Gateway::resend(int index) {
    // A refusal is only journaled; resendLine is called anyway and gives its own result.
    if (index >= 0 && index < log_.lineCount())
        if (const QString why = textRefusal(log_.line(index).message); !why.isEmpty())
            journal_.line(Journal::Priority::Warning,
                          QStringLiteral("resend of log line %1 refused: %2").arg(index).arg(why));
    const std::optional<int32_t> result = resendLine(log_, index, modem_);
    // A resend that finds the modem gone, or loses it during the send, starts reconnecting like a
    // send cycle would.
    if (result && (*result == SMS_NOT_CONNECTED || *result == SMS_UNCONFIRMED) &&
        state_ == ModemState::Connected)
        lost(*result);
    return result;
}

void Gateway::finishUp() {
    // At shutdown an unstored outcome gets one last try; if that fails, the next start's sweep
    // finds the row claimed.
    if (pending_) {
        try {
            storePending();
        } catch (const Error& e) {
            journal_.line(Journal::Priority::Warning,
                          QStringLiteral("the outcome of %1 could not be stored (%2): the row stays claimed "
                                         "and is marked %3 at the next start")
                              .arg(rowText(pending_->claimed))
                              .arg(e.text())
                              .arg(kInDoubtStatus),
                          pending_->claimed.id);
        }
    }
    heartbeat_.stop();
    // The journal is flushed last, so the lines of this finish are written out.
    journal_.flush();
}

void Gateway::databaseFailed(const QString& error) {
    sinceDatabaseFailure_.start();
    // The statement count is taken now, so databaseWorked needs one success after this failure.
    statementsAtFailure_ = connection_.statementsDone();
    const QString before = databaseProblem();
    if (const QString refusal = openRefusal(connection_.connectionString(), error); !refusal.isEmpty()) {
        // Said when it begins or its cause changes, then once a minute while it goes on.
        const bool news = refusal != databaseRefusal_ || tablesRefused_;
        databaseOk_ = false;
        databaseRefusal_ = refusal;
        tablesRefused_ = false;
        databaseError_ = error;
        if (news || !refusedSince_.isValid()) {
            refusedSince_.start();
            sinceRefusalLine_.start();
            journal_.line(QStringLiteral("error: %1").arg(databaseRefusedText()));
        } else if (sinceRefusalLine_.elapsed() >= kRefusalReportMs) {
            // Its own text each time: a repeat would only be counted.
            sinceRefusalLine_.start();
            journal_.line(QStringLiteral("error: %1 (refused for %2 min)")
                              .arg(databaseRefusedText())
                              .arg(refusedSince_.elapsed() / 60000));
        }
    } else {
        // An outage is said when a working database is lost, or when a refusal turns into an
        // outage; repeats stay silent.
        if (databaseOk_)
            journal_.line(Journal::Priority::Warning, QStringLiteral("database lost: %1").arg(error));
        else if (!databaseRefusal_.isEmpty() && !tablesRefused_)
            journal_.line(Journal::Priority::Warning,
                          QStringLiteral("the database does not refuse the connection any more, but it "
                                         "cannot be reached: %1")
                              .arg(error));
        databaseOk_ = false;
        // A missing-tables refusal outlives a lost connection: the tables still have to be made
        // when it returns.
        if (!tablesRefused_)
            databaseRefusal_.clear();
        databaseError_ = error;
    }
    // databaseChanged is emitted only when the problem text changed.
    if (databaseProblem() != before)
        emit databaseChanged();
}

void Gateway::databaseWorked() {
    if (databaseOk_)
        return;
    // Some steps run no statement at all (nothing on the modem to store):
    // only one that succeeded since the failure says the database works.
    if (connection_.statementsDone() == statementsAtFailure_)
        return;
    // A missing-tables refusal clears only once every table is there; a failure to tell keeps it.
    if (tablesRefused_) {
        try {
            if (!missingTables(connection_).isEmpty())
                return;
        } catch (const DbError&) {
            return;
        }
    }
    databaseOk_ = true;
    databaseRefusal_.clear();
    tablesRefused_ = false;
    databaseError_.clear();
    journal_.line(Journal::Priority::Notice, QStringLiteral("database back"));
    emit databaseChanged();
}

QString Gateway::databaseRefusedText() const {
    if (tablesRefused_)
        return QStringLiteral("%1 — check con= in %2, or make the tables from the schema files")
            .arg(databaseRefusal_, settings_.path());
    return QStringLiteral("the database refused the connection: %1 — check con= in %2")
        .arg(databaseRefusal_, settings_.path());
}

QString Gateway::databaseProblem() const {
    if (databaseOk_)
        return {};
    // A refusal's text wins over the last error's.
    if (!databaseRefusal_.isEmpty())
        return QStringLiteral("database refused: %1").arg(databaseRefusal_);
    return QStringLiteral("database away: %1").arg(databaseError_);
}

}  // namespace smsdp
