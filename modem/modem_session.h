// One open modem: the connect sequence and PDU-mode sending on top of the AT
// channel. Not thread-safe; the C functions serialise calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "modem/at_channel.h"

namespace sms {

struct ConnectInfo {
    std::string chip;  // +CGMM, else the first line of ATI, else "unknown"
    int rssi = 99;     // +CSQ, 99 when not known
};

// Results as sms.h numbers them.
enum class SendResult : int32_t {
    Sent = 1,
    Failed = 0,
    NotConnected = -1,
    BadNumber = -2,
    TextTooLong = -3,
    Unconfirmed = -4,
};

class ModemSession {
public:
    // Opens `path` at `speed` and readies the modem for PDU-mode sending:
    // resync (AT, then AT+CSQ for the signal), ATE0, AT+CMEE=1, AT+CPIN?
    // (READY only: a SIM that wants a PIN does not connect), AT+CMGF=0, then
    // the model from AT+CGMM or ATI. Null with `error` set when any of it fails.
    static std::unique_ptr<ModemSession> open(const std::string& path, int speed, ConnectInfo& info,
                                              std::string& error, AtTimeouts timeouts = {});

    // Sends one message, every part of it, and tells how far it got:
    //   Sent         every part answered "+CMGS: <mr>" and OK;
    //   Failed       the modem answered ERROR, +CMS ERROR or +CME ERROR to a
    //                part's AT+CMGS or its PDU (later parts are not offered);
    //   NotConnected the session is of no use (gone), or the line went away or
    //                the modem fell silent before a byte of the first part's
    //                PDU was written;
    //   Unconfirmed  a PDU was written and no final answer came for it, or
    //                only an OK without its "+CMGS:" line; or the modem went
    //                away before a later part after an earlier one was accepted.
    // BadNumber and TextTooLong before anything is written. After
    // NotConnected and Unconfirmed the session is gone.
    SendResult send(std::string_view number, std::string_view utf8Text);

    // False once the line has gone away or the modem stopped answering (a
    // command's deadline passed with nothing): the session is then of no use.
    bool alive() const { return channel_.alive() && !silent_; }

    // True while a send has written PDU bytes no answer has settled yet.
    bool handedOver() const { return handedOver_; }

    const AtChannel& channel() const { return channel_; }

private:
    explicit ModemSession(std::unique_ptr<SerialPort> port, AtTimeouts timeouts)
        : channel_(std::move(port), timeouts) {}

    SendResult gone(bool pduWritten);

    AtChannel channel_;
    bool silent_ = false;        // a deadline passed with nothing: the modem counts as gone
    bool handedOver_ = false;    // the message being sent may have reached the network
    uint8_t nextReference_ = 0;  // concatenation reference, one per long message
};

}  // namespace sms
