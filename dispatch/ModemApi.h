// The calls of the modem library (its port map, and the status reports and
// the message store) as one small table of function pointers. The gateway uses libsms through it; tests swap
// single entries to force results the real modem cannot be made to give.
#pragma once

#include "modem/sms.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace smsdp {

struct ModemApi {
    int32_t (*connection)(const char* vendor, int32_t port, int32_t speed, char** chip,
                          int32_t* extra) = &Sms_Connection;
    int32_t (*connectionScan)(const char* vendor, const int32_t* ports, int32_t count, int32_t speed,
                              char** chip, int32_t* extra, int32_t* connectedPort) = &Sms_ConnectionScan;
    int32_t (*send)(const char* number, const char* text) = &Sms_Send;
    int32_t (*disconnection)() = &Sms_Disconnection;
    void (*setPortDevice)(int32_t port, const char* path) = &Sms_SetPortDevice;
    void (*setStatusReports)(int32_t on) = &Sms_SetStatusReports;
    int32_t (*lastReferences)(int32_t* refs, int32_t max) = &Sms_LastReferences;
    int32_t (*poll)(SmsEvent* events, int32_t max) = &Sms_Poll;
    int32_t (*listMessages)(SmsStored* out, int32_t max) = &Sms_ListMessages;
    int32_t (*deleteMessage)(int32_t index) = &Sms_DeleteMessage;
    int32_t (*indications)() = &Sms_Indications;
    int32_t (*lastError)(char* buf, int32_t size) = &Sms_LastError;
    int32_t (*lastCause)(SmsCause* cause) = &Sms_LastCause;
    int32_t (*simInfo)(SmsSimInfo* info) = &Sms_SimInfo;
    void (*setPin)(const char* pin) = &Sms_SetPin;
    int32_t (*networkStatus)(SmsNetwork* net) = &Sms_NetworkStatus;
    int32_t (*setServiceCentre)(const char* address) = &Sms_SetServiceCentre;
};

inline constexpr int32_t kModemSpeed = 9600;

// Opens the modem on `port`; the chip name on success (copied at once: the
// library's pointer is valid only until its next call), nothing otherwise,
// with the library's reason in `*whyNot` when it is not null (see modemError).
std::optional<QString> connectModem(const ModemApi& modem, int port, QString* whyNot = nullptr);

// A modem that connected: its port and chip name.
struct FoundModem {
    int port = -1;
    QString chip;
};

// Opens the modem on the first of `ports` where one is ready, in that order,
// probing them all at once (Sms_ConnectionScan): the port and the chip name
// on success, nothing otherwise, with the first port's reason in `*whyNot`
// when it is not null.
std::optional<FoundModem> scanModem(const ModemApi& modem, const std::vector<int>& ports,
                                    QString* whyNot = nullptr);

// The library's reason for its last failed call ("/dev/ttyUSB0: SIM not
// ready (SIM PIN)", "+CMS ERROR: 500 to the PDU"), for the journal; empty
// when the last call that can fail succeeded. Read it right after the call
// it explains: the next call that can fail replaces it.
QString modemError(const ModemApi& modem);

// What the modem's refusal of the last send says of it (Sms_LastCause):
// whether the fault is the message's, the try's or the line's, the answer in
// words and number ("+CMS ERROR: 38 network out of order"), and how many parts
// had gone before it. Kind SMS_CAUSE_NONE after any result but SMS_FAILED.
struct ModemCause {
    int32_t kind = SMS_CAUSE_NONE;
    int32_t code = -1;
    int32_t partsAccepted = 0;
    QString text;
};
ModemCause modemCause(const ModemApi& modem);

// `line`, and ": " and `reason` after it when there is one: a journal line
// that keeps its start whether or not the library said why.
QString withReason(const QString& line, const QString& reason);

// What the last connect learnt of the SIM and the modem (Sms_SimInfo), also
// when it failed.
struct SimState {
    int32_t connect = SMS_CONNECT_OK;  // SMS_CONNECT_*
    int port = -1;                     // the port it is about; -1: no modem answered
    int pinTries = -1;                 // -1: not known
    bool pinEntered = false;
    QString iccid;  // digits; empty: not read
    QString imei;   // digits; empty: not read
};
SimState simState(const ModemApi& modem);

// The PIN the next connects enter when the SIM asks (empty: none).
void setPin(const ModemApi& modem, const QString& pin);

// What the open modem says of its network (Sms_NetworkStatus).
struct NetworkState {
    int32_t result = SMS_REFUSED;  // 1, SMS_NOT_CONNECTED (the modem went) or SMS_REFUSED
    int registration = -1;         // SMS_REG_*; -1: the modem gave none
    bool registered = false;
    int rssi = 99;
    int dbm = 0;
    QString operatorName;
    QString technology;
};
NetworkState networkState(const ModemApi& modem);

// The registration in words: "home", "roaming", "searching", "not searching",
// "denied", "unknown" (also for -1, the modem gave none), and the values
// 27.007 adds ("home (SMS only)", "emergency only" ...).
QString registrationText(int registration);

// Sets the service centre of every later PDU; empty: the SIM's own. False for
// an address the library does not take (it then keeps the SIM's own).
bool setServiceCentre(const ModemApi& modem, const QString& address);

// The longest text the gateway sends: OutBox.Msg's 200 characters, counted
// as PostgreSQL and SQLite count them (Unicode code points, so an emoji is
// one), so a row that PostgreSQL accepted is never refused for its length.
// Its longest send is seven parts (200 characters outside the BMP, two UCS-2
// units each, 33 to a part), which keeps a send well inside the claim timeout.
inline constexpr int kMaxTextCharacters = 200;
inline constexpr int kMostParts = 7;

// Why the gateway does not hand `text` to the modem, as a short text for the
// journal and the send log; empty when it goes. Refused are a text longer
// than kMaxTextCharacters ("text too long (N characters, at most 200)"; SQLite
// does not hold a varchar to its length) and one holding U+0000 (the library
// takes a C string and would send only the text before it).
QString textRefusal(const QString& text);

// The result for a text that textRefusal() refuses: like the library's own
// SMS_TEXT_TOO_LONG, nothing of it reached the modem.
inline constexpr int32_t kTextRefused = SMS_TEXT_TOO_LONG;

// Hands number and text to the library as UTF-8; an empty text goes as a null
// pointer. Returns the library's result: exactly 1 means sent. A text that
// textRefusal() refuses is not handed over: kTextRefused.
int32_t sendMessage(const ModemApi& modem, const QString& phone, const QString& text);

// The message references of the parts the last send got accepted, in part
// order (empty when none was).
std::vector<int> lastReferences(const ModemApi& modem);

}  // namespace smsdp
