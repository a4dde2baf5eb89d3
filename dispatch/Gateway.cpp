#include "dispatch/Gateway.h"

#include "core/Error.h"
#include "core/Settings.h"
#include "dispatch/ModemPorts.h"
#include "dispatch/Resend.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QSysInfo>
#include <algorithm>

namespace smsdp {

namespace {

const QString kSendCom = QStringLiteral("sendcom");

QString section() {
    return QString::fromLatin1(kConnectionSection);
}

// Who claims a row: "name" in the settings, else this machine and the
// settings file it runs on, which stay the same across restarts, so a
// restarted gateway knows its own unfinished claims. At most 100 characters.
QString identityFor(const IniFile& settings, const QString& settingsPath) {
    QString id = settings.readString(section(), QStringLiteral("name"), {}).trimmed();
    if (id.isEmpty()) {
        const QString host = QSysInfo::machineHostName();
        const QString path = QFileInfo(settingsPath).absoluteFilePath();
        id = host + QLatin1Char(':') + path;
        if (id.size() > 100)
            id = host.left(58) + QLatin1Char(':') +
                 QString::fromLatin1(
                     QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha1).toHex());
    }
    return id.left(100);
}

QString rowText(const OutBoxRow& row) {
    return QStringLiteral("row %1 to %2").arg(row.id).arg(row.mbno.toString());
}

}  // namespace

Gateway::Gateway(IniFile& settings, Database& connection, MessageStore& archive, SendLog& log,
                 const ModemApi& modem, QTimer& pollTimer, Journal& journal, QObject* parent)
    : QObject(parent),
      settings_(settings),
      connection_(connection),
      archive_(archive),
      log_(log),
      modem_(modem),
      pollTimer_(pollTimer),
      journal_(journal),
      inbox_(connection, modem, journal),
      reportStore_(connection) {
    connection_.setStatementTimeout(kStatementTimeout);
    retryTimer_.setInterval(kRetryMs);
    connect(&retryTimer_, &QTimer::timeout, this, &Gateway::retry);
}

Gateway::~Gateway() = default;

Gateway::Startup Gateway::start(const QString& settingsPath) {
    settings_.setPath(settingsPath);
    Startup s;
    s.sendcom = settings_.readString(section(), kSendCom, QStringLiteral("1"));

    connection_.close();
    connection_.setConnectionString(settings_.readString(section(), QStringLiteral("con"), {}));
    journal_.setScrubber([this](const QString& text) { return connection_.scrub(text); });
    try {
        connection_.open();
        s.databaseOpen = true;
    } catch (const std::exception& e) {
        // The one handled failure: later statements open the connection again.
        s.databaseError = QString::fromUtf8(e.what());
        databaseOk_ = false;
        journal_.line(QStringLiteral("数据库连接失败: %1").arg(s.databaseError));
    }

    pollTimer_.setInterval(pollInterval(settings_));
    for (const auto& [port, device] : portDevices(settings_))
        modem_.setPortDevice(port, device.toUtf8().constData());
    identity_ = identityFor(settings_, settingsPath);
    const long long timeout =
        settings_.readInteger(section(), QStringLiteral("claimTimeout"), kDefaultClaimTimeoutS);
    claimTimeout_ =
        std::chrono::seconds(timeout > 0 && timeout <= 24 * 3600 ? timeout : kDefaultClaimTimeoutS);
    reports_ = settings_.readInteger(section(), QStringLiteral("reports"), 0) != 0;
    modem_.setStatusReports(reports_ ? 1 : 0);
    const long long partsTimeout =
        settings_.readInteger(section(), QStringLiteral("partsTimeout"), InboxPoller::kDefaultPartsTimeoutS);
    inbox_.configure(identity_, std::chrono::seconds(partsTimeout > 0 && partsTimeout <= 24 * 3600
                                                         ? partsTimeout
                                                         : InboxPoller::kDefaultPartsTimeoutS));
    if (reports_)
        journal_.line(QStringLiteral("delivery reports are asked for every part"));

    if (s.databaseOpen) {
        try {
            if (reports_)
                reportStore_.canKeepReferences();  // a missing Refs is journaled with the sweep's warnings
            sweep();
            databaseWorked();
        } catch (const Error& e) {
            // Tried again before the first claim.
            databaseFailed(e.text());
        }
    }
    return s;
}

void Gateway::autoConnect(const QString& portText) {
    if (!settings_.readBool(section(), QStringLiteral("isAuto"), true)) {
        journal_.line(QStringLiteral("isAuto is off: the modem is connected by hand"));
        return;
    }
    const int configured = lenientPort(portText);
    const std::vector<int> order = autoConnectOrder(configured);
    for (size_t i = 0; i < order.size(); ++i) {
        const int port = order[i];
        if (const auto chip = connectModem(modem_, port)) {
            succeeded(port, *chip);
            if (i > 0)
                emit portFieldChanged(QString::number(port));
            return;
        }
    }
    // Nothing visible changes; the modem may answer only seconds later.
    lastPort_ = configured;
    journal_.line(QStringLiteral("no modem answered on port %1 or the ports of the scan: trying again")
                      .arg(configured));
    state_ = ModemState::Reconnecting;
    startRetrying();
}

void Gateway::operatorConnect(const QString& portText) {
    const int port = strictPort(portText);  // throws for a text that is not an integer
    if (const auto chip = connectModem(modem_, port)) {
        succeeded(lenientPort(portText), *chip);
        return;
    }
    journal_.line(QStringLiteral("connect on port %1: no modem answered").arg(port));
    emit bannerChanged(QStringLiteral("连接失败!"));
}

void Gateway::operatorDisconnect() {
    modem_.disconnection();
    emit bannerChanged(QStringLiteral("已断开!"));
    pollTimer_.stop();
    state_ = ModemState::Disconnected;
    updateRetryTimer();
    emit connectButtonEnabled(true);
    journal_.line(QStringLiteral("modem disconnected by the operator"));
}

void Gateway::succeeded(int port, const QString& chip) {
    emit bannerChanged(QStringLiteral("连接成功,芯片为:") + chip + QStringLiteral("!"));
    pollTimer_.start();
    state_ = ModemState::Connected;
    lastPort_ = port;
    updateRetryTimer();
    journal_.line(QStringLiteral("modem connected on port %1: %2").arg(port).arg(chip));
    // The store is read as soon as this event is over.
    inbox_.connected(port);
    QTimer::singleShot(0, this, &Gateway::takeIncoming);
    try {
        settings_.writeInteger(section(), kSendCom, port);
    } catch (const SettingsWriteError& e) {
        // Reported once; the gateway works on without it.
        if (!sendcomWriteReported_) {
            sendcomWriteReported_ = true;
            throw;
        }
    }
    emit connectButtonEnabled(false);
}

void Gateway::lost(int32_t result) {
    state_ = ModemState::Reconnecting;
    pollTimer_.stop();
    emit connectButtonEnabled(true);
    emit bannerChanged(kBannerLost);
    if (result == SMS_UNCONFIRMED)
        journal_.line(QStringLiteral("modem lost on port %1 while it had a message: marked %2, fate unknown")
                          .arg(lastPort_)
                          .arg(kInDoubtStatus));
    else
        journal_.line(
            QStringLiteral("modem lost on port %1: the message in hand waits again").arg(lastPort_));
    startRetrying();
}

void Gateway::startRetrying() {
    scan_ = autoConnectOrder(lastPort_);
    scan_.erase(scan_.begin());  // the last port has its own turns
    retryCount_ = 0;
    updateRetryTimer();
}

void Gateway::updateRetryTimer() {
    const bool needed = state_ == ModemState::Reconnecting || pending_.has_value();
    if (needed && !retryTimer_.isActive())
        retryTimer_.start();
    else if (!needed)
        retryTimer_.stop();
}

void Gateway::retry() {
    if (pending_) {
        try {
            storePending();
        } catch (const Error&) {
            // The next try or tick goes on; the journal has the state change.
        }
    }
    if (state_ != ModemState::Reconnecting) {
        updateRetryTimer();
        return;
    }
    // The last port every other try, the ports of the scan in between.
    const bool lastPortsTurn = retryCount_ % 2 == 0 || scan_.empty();
    const int port = lastPortsTurn ? lastPort_ : scan_[(retryCount_ / 2) % scan_.size()];
    ++retryCount_;
    journal_.line(QStringLiteral("reconnect: trying port %1").arg(port));
    if (const auto chip = connectModem(modem_, port)) {
        journal_.line(QStringLiteral("modem back on port %1").arg(port));
        if (port != lastPort_)
            emit portFieldChanged(QString::number(port));
        succeeded(port, *chip);
        // What waited while the modem was away goes now, not an interval later.
        QTimer::singleShot(0, this, [this] {
            if (state_ == ModemState::Connected)
                tick();
        });
    }
}

void Gateway::tick() {
    if (!databaseOk_ && restMs_ > 0 && sinceDatabaseFailure_.elapsed() < restMs_)
        return;
    QElapsedTimer took;
    took.start();
    try {
        if (pending_)
            storePending();  // before any new claim
        const qint64 sweepEvery = std::min<qint64>(kSweepEveryMs, claimTimeout_.count() * 1000);
        if (!sweptAtStart_ || !sinceSweep_.isValid() || sinceSweep_.elapsed() >= sweepEvery)
            sweep();
        if (state_ == ModemState::Connected)
            incoming();
        if (state_ == ModemState::Connected) {
            CycleReport report;
            try {
                SmsThread job(connection_, archive_, log_, modem_, &report, identity_);
            } catch (...) {
                afterCycle(report);
                throw;
            }
            afterCycle(report);
        }
        databaseWorked();
    } catch (const DbError& e) {
        const qint64 spent = took.elapsed();
        restMs_ = spent >= kSlowFailureMs ? std::min<qint64>(spent, kDatabaseRestMs) : 0;
        databaseFailed(e.text());
        throw;
    }
}

void Gateway::afterCycle(const CycleReport& report) {
    if (report.storedRow != 0)
        keepReferences(report.storedRow, report.references);
    if (report.unrecorded) {
        pending_ = report.unrecorded;
        journal_.line(
            QStringLiteral("the database did not take the outcome of %1: it is kept and written first when "
                           "the database is back")
                .arg(rowText(pending_->claimed)));
        updateRetryTimer();
    }
    if (report.modemGone)
        lost(report.modemResult);
}

void Gateway::storePending() {
    try {
        storeOutcome(archive_, log_, *pending_);  // throws with the outcome still kept
    } catch (const RowGone&) {
        journal_.line(QStringLiteral("%1 was deleted before its outcome could be stored")
                          .arg(rowText(pending_->claimed)));
        pending_.reset();
        updateRetryTimer();
        throw;
    }
    journal_.line(QStringLiteral("outcome of %1 stored").arg(rowText(pending_->claimed)));
    if (pending_->fate != Fate::NotSent)
        keepReferences(pending_->claimed.id, pending_->references);
    pending_.reset();
    databaseWorked();
    updateRetryTimer();
}

// Delivery reports and received messages. Throws DbError (what was not
// stored is kept, or stays on the modem).
bool Gateway::incoming() {
    if (inbox_.run())
        return true;
    journal_.line(QStringLiteral("the modem went away while its reports and messages were read"));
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
        journal_.line(QStringLiteral("the message references of row %1 could not be stored (%2): its "
                                     "delivery reports will match no row")
                          .arg(row)
                          .arg(e.text()));
        databaseFailed(e.text());
    }
}

void Gateway::sweep() {
    if (sweptAtStart_) {
        // Running, between two sends: a claim of ours that is not the one in
        // hand lost its answer (the connection broke after the claim's
        // commit), so nothing of it was sent. At start there is no telling:
        // the run before may have sent it, so those are swept below.
        for (const OutBoxRow& row : archive_.releaseLostClaims(identity_))
            journal_.line(QStringLiteral("%1 was claimed, but the claim's answer never came: it waits again")
                              .arg(rowText(row)));
    }
    // At start our own claims of any age; later only the aged ones of any
    // gateway (ours are all released above).
    const std::vector<OutBoxRow> rows =
        archive_.sweepAbandonedClaims(sweptAtStart_ ? QString() : identity_, claimTimeout_);
    sweptAtStart_ = true;
    sinceSweep_.start();
    for (const OutBoxRow& row : rows) {
        journal_.line(QStringLiteral("%1 was claimed and never finished (its gateway stopped during the "
                                     "send): marked %2, fate unknown")
                          .arg(rowText(row))
                          .arg(kInDoubtStatus));
        logAttempt(log_, {kInDoubtStatus, row.mbno.toString(), row.msg.toString(), row.id});
    }
    for (const QString& warning : connection_.takeWarnings())
        journal_.line(warning);
}

std::optional<int32_t> Gateway::resend(int index) {
    const std::optional<int32_t> result = resendLine(log_, index, modem_);
    if (result && (*result == SMS_NOT_CONNECTED || *result == SMS_UNCONFIRMED) &&
        state_ == ModemState::Connected)
        lost(*result);
    return result;
}

void Gateway::finishUp() {
    if (pending_) {
        try {
            storePending();
        } catch (const Error& e) {
            journal_.line(QStringLiteral("the outcome of %1 could not be stored (%2): the row stays claimed "
                                         "and is marked %3 at the next start")
                              .arg(rowText(pending_->claimed))
                              .arg(e.text())
                              .arg(kInDoubtStatus));
        }
    }
    journal_.flush();
}

void Gateway::databaseFailed(const QString& error) {
    sinceDatabaseFailure_.start();
    if (databaseOk_) {
        databaseOk_ = false;
        journal_.line(QStringLiteral("database lost: %1").arg(error));
    }
}

void Gateway::databaseWorked() {
    if (!databaseOk_) {
        databaseOk_ = true;
        journal_.line(QStringLiteral("database back"));
    }
}

}  // namespace smsdp
