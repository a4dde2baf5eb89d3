// One open modem: the connect sequence and PDU-mode sending on top of the AT
// channel. Not thread-safe; the C functions serialise calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem/at_channel.h"
#include "modem/cause_table.h"
#include "modem/network_status.h"
#include "modem/pdu/deliver.h"
#include "modem/sim_state.h"
#include "modem/sim_unlock.h"

namespace sms {

// What AT+CNMI the modem took: which events it will send unasked.
enum Indication : int {
    IndicatesNewMessages = 1,   // +CMTI for a message it stored
    IndicatesReports = 2,       // +CDS with the status report's PDU
    IndicatesStoredReports = 4  // +CDSI for a status report it stored
};

struct ConnectInfo {
    std::string chip;     // +CGMM, else the first line of ATI, else "unknown"
    int rssi = 99;        // +CSQ, 99 when not known
    int indications = 0;  // Indication bits
    SimReport sim;        // what the connect learnt of the SIM, also when it failed
};

// Something the modem said unasked, decoded.
struct ModemEvent {
    enum class Kind { Report, NewMessage, StoredReport } kind = Kind::Report;
    std::string storage;              // NewMessage, StoredReport: the store ("SM", ...)
    int index = -1;                   // NewMessage, StoredReport: the index in it
    pdu::DecodedStatusReport report;  // Report
};

// A command on the message store: done, refused by the modem (it stays
// open), or the modem went away or let the bound pass (the session is gone).
enum class StoreResult { Ok, Refused, Gone };

// Why a send answered Failed (Sms_LastCause): the modem's refusal in the
// table's terms, and how far the message had got.
struct SendCause {
    CauseKind kind = CauseKind::None;
    int code = -1;          // <err>; -1 for ERROR, an <err> in words, or a stop
    bool cme = false;       // +CME ERROR
    int partsAccepted = 0;  // parts of the message accepted before the refusal
    std::string text;       // "+CMS ERROR: 38 network out of order", "ERROR"
};

// Results as sms.h numbers them.
enum class SendResult : int32_t {
    Sent = 1,
    Failed = 0,
    NotConnected = -1,
    BadNumber = -2,
    TextTooLong = -3,
    Unconfirmed = -4,
    Stopped = -6,
};

class ModemSession {
public:
    // Opens `path` at `speed` and readies the modem for PDU-mode sending:
    // resync (AT, then AT+CSQ for the signal), ATE0, AT+CMEE=1, the SIM's
    // steps (readySim: the IMEI, AT+CPIN?, the ICCID, the PIN tries, the PIN
    // of `options` entered once when the SIM asks for it, the wait for it
    // to be ready), AT+CMGF=0, AT+CPMS="SM","SM","SM" (the SIM's store for
    // reading, writing and receiving; a refusal leaves the modem's choice;
    // "busy" is asked again while the SIM may still start), AT+CNMI in the
    // first form the modem takes: new messages indicated with +CMTI and
    // reports routed as +CDS, else stored with +CDSI, else only +CMTI, in
    // mode 2 and then 1 (none taken: no indications, sending is the same),
    // AT+CEREG? (whether the modem has it), then the model from AT+CGMM or
    // ATI. Null with `error` set when any of the required steps fails or any
    // step meets silence; info.sim says what the SIM was found in either
    // case. Start-up lines among the answers are taken for the start the
    // sequence follows.
    static std::unique_ptr<ModemSession> open(const std::string& path, int speed, ConnectInfo& info,
                                              std::string& error, AtTimeouts timeouts = {},
                                              const ConnectOptions& options = {});

    // The same sequence on a line that a PortProbe has brought in step (its
    // probes and AT+CSQ done, with `rssi` from that): from ATE0 on.
    static std::unique_ptr<ModemSession> openProbed(std::unique_ptr<SerialPort> port, int rssi,
                                                    ConnectInfo& info, std::string& error,
                                                    AtTimeouts timeouts = {},
                                                    const ConnectOptions& options = {});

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
    // A modem that shows signs of a restart (AtChannel::restarted) before a
    // part is set up again first (setUpAgain); one that does not take it, or
    // whose echo comes back with a part's prompt (a restart the lines did
    // not show, in text mode perhaps), is gone: nothing more is written.
    // Once `*stop` is true (it may turn so from another thread at any time),
    // no part is begun: before the first one the send answers Stopped
    // (nothing written, the session as it was), before a later one Failed
    // (the parts before it were accepted). The part in flight goes on to its
    // answer or its bound, so a send ends within longestPart() of the stop.
    SendResult send(std::string_view number, std::string_view utf8Text,
                    const std::atomic<bool>* stop = nullptr);

    // Every part of later sends asks for a status report (TP-SRR).
    void setStatusReports(bool on) { statusReports_ = on; }
    // Every PDU of later sends names this service centre ("+" and digits, or
    // digits, as pdu::normaliseNumber gives it); empty: the SIM's own.
    void setServiceCentre(std::string address) { serviceCentre_ = std::move(address); }

    // The registration, signal and operator in one exchange: AT+CREG?,
    // AT+CEREG? (when the modem took it at connect), AT+CSQ and AT+COPS? on
    // one line, or one by one once the modem refused the line (from then on
    // for this session), within AtTimeouts::networkBudget after being
    // brought in step (and set up again after a restart) as for a send.
    // Refused: it answered none of them; Gone as for the store commands.
    StoreResult network(NetworkReport& report);

    // The PIN the connect entered must not be entered again: the SIM
    // refused it when the modem, restarted, asked for it again.
    bool pinDropped() const { return pinDropped_; }

    // The "+CMGS: <mr>" references of the parts the last send got accepted,
    // in part order; empty when it got none accepted, or when one of them
    // came without a reference that can be read (it counts as accepted).
    const std::vector<int>& lastReferences() const { return lastReferences_; }

    // Reads what is on the line now without writing, and hands out up to
    // `max` events queued since the last call (also those that came during
    // commands). A +CDS whose PDU is not a status report is dropped, as are
    // +CMT and +CBM (not asked for).
    std::vector<ModemEvent> poll(std::size_t max);

    // Events queued and not yet handed out: for a caller whose session goes.
    std::vector<ModemEvent> takeQueued();

    // AT+CMGL=4 in PDU mode: every entry of the store, decodable or not
    // (AtTimeouts::listFirst / listIdle, at most kListBytes of answer).
    StoreResult list(std::vector<at::CmglEntry>& entries);

    // AT+CMGD=<index> within AtTimeouts::store.
    StoreResult remove(int index);

    static constexpr std::size_t kListBytes = 256 * 1024;

    // The most bytes of one part on the line: AT+CMGS=<length> and CR, then
    // the PDU in hex (the longest service centre field, 12 octets, and the
    // longest TPDU) and Ctrl-Z.
    static constexpr std::size_t kLongestCmgsBytes = 12;
    static constexpr std::size_t kLongestPduBytes = 2 * (12 + 175) + 1;

    // The longest one part of a send holds its caller at `speed`, from its
    // AT+CMGS to the answer after its PDU: each write's allowance and the
    // bytes' time on the line, the prompt's bound and the network's.
    static constexpr std::chrono::milliseconds longestPart(const AtTimeouts& t, int speed) {
        return writeAllowance(kLongestCmgsBytes, speed) + lineTime(kLongestCmgsBytes, speed) + t.prompt +
               writeAllowance(kLongestPduBytes, speed) + lineTime(kLongestPduBytes, speed) + t.network;
    }

    // False once the line has gone away or the modem stopped answering (a
    // command's deadline passed with nothing): the session is then of no use.
    bool alive() const { return channel_.alive() && !silent_; }

    // True while a send has written PDU bytes no answer has settled yet.
    bool handedOver() const { return handedOver_; }

    // Why the last send, list or remove did not succeed ("AT+CMGS: +CMS
    // ERROR: 500", "part 2 of 3: no answer to the PDU within 60 s"); empty
    // after one that did.
    const std::string& lastError() const { return lastError_; }

    // The cause of the last send when it answered Failed: the refusal to
    // AT+CMGS or to a part's PDU, or a stop after a part was accepted (kind
    // Message: the message cannot be completed without sending its first
    // parts again). Kind None after any other result.
    const SendCause& lastCause() const { return lastCause_; }

    const AtChannel& channel() const { return channel_; }

    // Indication bits of the AT+CNMI the modem took at connect.
    int indications() const { return indications_; }

private:
    explicit ModemSession(std::unique_ptr<SerialPort> port, AtTimeouts timeouts)
        : channel_(std::move(port), timeouts) {}

    // The connect sequence on an open line; `probedRssi` when it is in step already.
    static std::unique_ptr<ModemSession> connect(std::unique_ptr<SerialPort> port,
                                                 std::optional<int> probedRssi, ConnectInfo& info,
                                                 std::string& error, AtTimeouts timeouts,
                                                 const ConnectOptions& options);

    SendResult gone(bool pduWritten);
    // After a restart: ATE0, AT+CMEE=1, AT+CPIN? (READY; SIM PIN: the PIN
    // the connect entered, once more, when the ICCID is the connect's, and
    // the SIM's ready within AtTimeouts::simReady more), AT+CMGF=0, the
    // store and the AT+CNMI form taken at connect, within
    // AtTimeouts::setUpBudget in all. False (the session gone, the reason in
    // lastError_) when the modem falls silent or refuses a required step.
    bool setUpAgain();
    // setUpAgain when the channel saw signs of a restart; true when none.
    bool setUpIfRestarted();
    SendResult failed(SendResult result, std::string why);  // with its reason in lastError_
    // Failed for the modem's refusal `r` of part `partNo` (from 1), with its cause.
    SendResult refusedAt(const AtResult& r, std::size_t partNo, std::string why);
    bool ready();  // in step for a command; false (and gone, with its reason) when it cannot be
    StoreResult storeAnswer(std::string_view command, const AtResult& r);
    void drain();  // channel events to decoded ones

    AtChannel channel_;
    bool silent_ = false;        // a deadline passed with nothing: the modem counts as gone
    bool handedOver_ = false;    // the message being sent may have reached the network
    uint8_t nextReference_ = 0;  // concatenation reference, one per long message
    bool statusReports_ = false;
    int indications_ = 0;
    std::string cnmiCommand_;  // the AT+CNMI form the modem took at connect; empty: none
    bool eps_ = false;         // the modem answered AT+CEREG? at connect
    bool oneByOne_ = false;    // it refused the network's questions on one line
    std::string pin_;          // the PIN the connect entered and the SIM took; empty: none
    std::string iccid_;        // the SIM's ICCID at connect; empty: not known
    bool pinDropped_ = false;
    std::string serviceCentre_;
    std::vector<int> lastReferences_;
    std::string lastError_;
    SendCause lastCause_;
    std::deque<ModemEvent> events_;
};

}  // namespace sms
