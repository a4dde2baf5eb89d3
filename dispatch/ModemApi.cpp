/*
 * Wraps each entry of the ModemApi table in a call that turns the library's C buffers and result
 * codes into Qt values. Each reader fills a zeroed struct, presets the fields the library may
 * leave unset, calls through the table, then forces a NUL into the last byte of each fixed text
 * buffer before converting it, so a full buffer still ends. A reader whose table entry is null
 * returns its type's defaults without calling. A failure comes back as the library's own result
 * and, where asked, modemError's text, read right after the failing call.
 */
#include "dispatch/ModemApi.h"

#include <QByteArray>

namespace smsdp {

std::optional<QString> connectModem(const ModemApi& modem, int port, QString* whyNot) {
    char* chip = nullptr;
    int32_t extra = 0;
    // The library signals failure with 0; the reason is read at once, before any later call can
    // replace it.
    if (modem.connection(SMS_VENDOR_TEXT, port, kModemSpeed, &chip, &extra) == 0) {
        if (whyNot)
            *whyNot = modemError(modem);
        return std::nullopt;
    }
    // A null chip pointer gives an empty name, not a failed connect.
    return QString::fromUtf8(chip ? chip : "");
}

std::optional<FoundModem> scanModem(const ModemApi& modem, const std::vector<int>& ports, QString* whyNot) {
    // The library takes int32_t, so the ports are copied into a vector of that width, keeping
    // their order, which decides which ready port wins.
    const std::vector<int32_t> numbers(ports.begin(), ports.end());
    char* chip = nullptr;
    int32_t extra = 0;
    // Stays -1 in the result if the library does not write it.
    int32_t port = -1;
    if (modem.connectionScan(SMS_VENDOR_TEXT, numbers.data(), static_cast<int32_t>(numbers.size()),
                             kModemSpeed, &chip, &extra, &port) == 0) {
        if (whyNot)
            *whyNot = modemError(modem);
        return std::nullopt;
    }
    return FoundModem{port, QString::fromUtf8(chip ? chip : "")};
}

QString modemError(const ModemApi& modem) {
    char reason[SMS_ERROR_BYTES] = {};
    // A missing entry or a non-positive length both read as no reason; the buffer starts zeroed.
    if (!modem.lastError || modem.lastError(reason, sizeof reason) <= 0)
        return {};
    return QString::fromUtf8(reason);
}

ModemCause modemCause(const ModemApi& modem) {
    ModemCause cause;
    // Without the entry the default cause is returned: kind SMS_CAUSE_NONE, code -1, no parts.
    if (!modem.lastCause)
        return cause;
    SmsCause c{};
    modem.lastCause(&c);
    c.text[SMS_CAUSE_BYTES - 1] = '\0';
    cause.kind = c.kind;
    cause.code = c.code;
    cause.partsAccepted = c.partsAccepted;
    cause.text = QString::fromUtf8(c.text);
    return cause;
}

SimState simState(const ModemApi& modem) {
    SimState state;
    if (!modem.simInfo)
        return state;
    SmsSimInfo info{};
    // Preset so that fields the library leaves untouched read as SimState's defaults: no modem
    // answered, tries not known.
    info.port = -1;
    info.pinTries = -1;
    modem.simInfo(&info);
    info.iccid[SMS_ICCID_BYTES - 1] = '\0';
    info.imei[SMS_IMEI_BYTES - 1] = '\0';
    state.connect = info.connect;
    state.port = info.port;
    state.pinTries = info.pinTries;
    state.pinEntered = info.pinEntered != 0;
    state.iccid = QString::fromLatin1(info.iccid);
    state.imei = QString::fromLatin1(info.imei);
    return state;
}

void setPin(const ModemApi& modem, const QString& pin) {
    if (!modem.setPin)
        return;
    const QByteArray bytes = pin.toUtf8();
    // An empty PIN goes as a null pointer, which by the header means no PIN is entered.
    modem.setPin(bytes.isEmpty() ? nullptr : bytes.constData());
}

NetworkState networkState(const ModemApi& modem) {
    NetworkState state;
    if (!modem.networkStatus)
        return state;
    SmsNetwork net{};
    // The same presets as NetworkState's defaults, for fields the library leaves unset.
    net.registration = -1;
    net.rssi = 99;
    net.act = -1;
    state.result = modem.networkStatus(&net);
    // Any result but 1 returns with only result set and every other field at its default, so no
    // operator or signal value is reported for a gone or refusing modem.
    if (state.result != 1)
        return state;
    net.operatorName[SMS_OPERATOR_BYTES - 1] = '\0';
    net.technology[SMS_TECHNOLOGY_BYTES - 1] = '\0';
    state.registration = net.registration;
    state.registered = net.registered != 0;
    state.rssi = net.rssi;
    state.dbm = net.dbm;
    state.operatorName = QString::fromUtf8(net.operatorName);
    state.technology = QString::fromUtf8(net.technology);
    return state;
}

QString registrationText(int registration) {
    switch (registration) {
        case SMS_REG_NOT_SEARCHING:
            return QStringLiteral("not searching");
        case SMS_REG_HOME:
            return QStringLiteral("home");
        case SMS_REG_SEARCHING:
            return QStringLiteral("searching");
        case SMS_REG_DENIED:
            return QStringLiteral("denied");
        case SMS_REG_ROAMING:
            return QStringLiteral("roaming");
        case 6:
            return QStringLiteral("home (SMS only)");
        case 7:
            return QStringLiteral("roaming (SMS only)");
        case 8:
            return QStringLiteral("emergency only");
        case 9:
            return QStringLiteral("home (CSFB not preferred)");
        case 10:
            return QStringLiteral("roaming (CSFB not preferred)");
        default:
            return QStringLiteral("unknown");
    }
}

bool setServiceCentre(const ModemApi& modem, const QString& address) {
    if (!modem.setServiceCentre)
        return address.isEmpty();
    const QByteArray bytes = address.toUtf8();
    const int32_t taken = modem.setServiceCentre(bytes.isEmpty() ? nullptr : bytes.constData());
    // An empty address goes as a null pointer and counts as done whatever the library answers; any
    // other address needs exactly 1.
    return bytes.isEmpty() || taken == 1;
}

QString withReason(const QString& line, const QString& reason) {
    return reason.isEmpty() ? line : line + QStringLiteral(": ") + reason;
}

QString textRefusal(const QString& text) {
    qsizetype characters = 0;
    qsizetype nulAt = -1;
    // Counts code points: a high and low surrogate pair counts once, so 200 emoji give 200, not
    // 400. nulAt is the 1-based position of the first U+0000: "ab" followed by U+0000 gives 3.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // The second half of a surrogate pair is not a character of its own.
        if (c.isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate())
            continue;
        ++characters;
        if (c.isNull() && nulAt < 0)
            nulAt = characters;
    }
    // Length is checked before NUL, so a text that is both too long and holds U+0000 reports only
    // its length.
    if (characters > kMaxTextCharacters)
        return QStringLiteral("text too long (%1 characters, at most %2)")
            .arg(characters)
            .arg(kMaxTextCharacters);
    if (nulAt > 0)
        return QStringLiteral("text holds a NUL character (U+0000) at character %1").arg(nulAt);
    return {};
}

int32_t sendMessage(const ModemApi& modem, const QString& phone, const QString& text) {
    // A refused text never reaches the library, so it is never handed an oversize text or one cut
    // short at a NUL.
    if (!textRefusal(text).isEmpty())
        return kTextRefused;
    const QByteArray number = phone.toUtf8();
    const QByteArray body = text.toUtf8();
    // An empty number or text goes as a null pointer, not as an empty C string.
    return modem.send(number.isEmpty() ? nullptr : number.constData(),
                      body.isEmpty() ? nullptr : body.constData());
}

std::vector<int> lastReferences(const ModemApi& modem) {
    // A fixed 256-entry buffer; the loop also stops at 256, so a larger count is clamped and a
    // zero or negative count gives an empty list.
    int32_t refs[256] = {};
    const int32_t n = modem.lastReferences(refs, 256);
    std::vector<int> out;
    for (int32_t i = 0; i < n && i < 256; ++i)
        out.push_back(refs[i]);
    return out;
}

}  // namespace smsdp
