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

// The longest text the gateway sends: OutBox.Msg's 200 characters, counted
// as PostgreSQL and SQLite count them (Unicode code points, so an emoji is
// one), so a row that PostgreSQL accepted is never refused for its length.
// Its longest send is seven parts (200 characters outside the BMP, two UCS-2
// units each, 33 to a part), which keeps a send well inside the claim timeout.
inline constexpr int kMaxTextCharacters = 200;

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
