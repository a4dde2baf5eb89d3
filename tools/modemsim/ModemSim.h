// A GSM modem on a pseudo-terminal, for tests and the demo: answers the AT
// commands of PDU-mode sending, decodes every submitted PDU, reassembles
// concatenated messages and records number and text. It can be told to
// misbehave in the ways real modems and lines do, and be unplugged and
// plugged in again like a USB modem.
//
// The line: devicePath() is the slave side of a pty whose terminal settings
// are raw from the start, or a symbolic link the sim keeps pointing at it.
// Clients may open and close it as often as they like; bytes the modem sent
// while nobody had the line open, or that were never read before the client
// closed it, are lost, as on a serial port.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

// What the modem takes of AT+CNMI (27.005 3.4.1).
enum class CnmiSupport {
    Full,           // <mt> 0-1, <ds> 0-2: +CMTI, +CDS and +CDSI
    StoredReports,  // <ds> 1 refused: reports only stored, with +CDSI
    MessagesOnly,   // <ds> other than 0 refused: no reports at all
    None,           // AT+CNMI is an unknown command: no indications
};

// Ways real modems speak that the plain answers of TS 27.005 and 27.007
// leave out, each by its name for --dialect (dialectNamed). Any number of
// them at once.
enum class Dialect {
    StickyEcho,          // "sticky-echo": echo on, and ATE0 answers OK but leaves it on
    BarePrompt,          // "bare-prompt": the prompt is ">" without its space
    BlankLinePrompt,     // "blank-line-prompt": an empty line before the prompt "> "
    BlankLineAfterCmgs,  // "blank-line-after-cmgs": "+CMGS: <mr>", an empty line, then OK
    Banners,             // "banners": start-up and status lines (RDY, SMS Ready, ^RSSI:, +QIND: ...)
                         // now and then, and inside every answer: before, between and after its lines
    Reboot,              // "reboot": echo on and text mode at power-on, a text-mode AT+CMGS that
                         // sends its text to the number it names, and a restart once the line has
                         // been quiet for restartQuietMs after a part the network took: silent
                         // for restartSilenceMs, then its start-up lines, as after power-on
    WordErrors,          // "word-errors": +CMS ERROR in words (TS 27.005 3.2.5, TS 24.011 Annex E,
                         // TS 23.040 9.2.3.22 names), and +CME ERROR in words at AT+CMEE=1 as at 2
    EmptyCsca,           // "empty-csca": the SIM holds no service centre: AT+CSCA? answers
                         // +CSCA: "",145 and a PDU that names none is refused with +CMS ERROR: 330
};

// The dialect of `name` ("sticky-echo" ...), or nothing.
std::optional<Dialect> dialectNamed(std::string_view name);
std::string_view dialectName(Dialect dialect);
// Every dialect, in the order above.
const std::vector<Dialect>& everyDialect();

// The network as the modem sees it: +CREG <stat> of 27.007 7.2.
enum class NetworkState {
    Home,          // registered, home network (1)
    Roaming,       // registered, roaming (5)
    Searching,     // not registered, searching (2)
    NotSearching,  // not registered, not searching (0)
    Denied,        // registration denied (3)
    Unknown,       // unknown (4)
};

// The state of `name` ("home", "roaming", "searching", "not-searching",
// "denied", "unknown"), or nothing; and the name of a state.
std::optional<NetworkState> networkNamed(std::string_view name);
std::string_view networkName(NetworkState state);

struct Behaviour {
    bool silent = false;      // answer nothing at all (no echo either); input is read and dropped
    bool echo = false;        // echo commands until ATE0, as a modem fresh from power-on
    bool requirePin = false;  // AT+CPIN? answers "+CPIN: SIM PIN" until a PIN is given
                              // (AT+CPIN=<any pin>); AT+CMGS answers +CMS ERROR: 311 meanwhile
    int failSend = 0;    // the k-th AT+CMGS (1-based, counted over the sim's life) answers +CMS ERROR; 0 =
                         // never (the prompt is given and the PDU read first: the network refuses it)
    int cmsError = 500;  // the error code for failSend
    int answerDelayMs =
        0;  // wait this long before every answer (the "> " prompt included; echo is immediate)
    int networkDelayMs = 0;  // wait this long, on top of answerDelayMs, before the answer to a PDU
                             // ("+CMGS: <mr>" or the network's refusal): the network's own time
    int lineRate = 0;        // emulate a line of this many bit/s (10 bits a byte) both ways; 0 = instant
    int hangupOnSend = 0;    // the k-th AT+CMGS: close the line after the PDU arrives; 0 = never
                             // (the network never has it: it goes to unconfirmed(), not received();
                             // the line stays dead, its link removed, until plugIn())
    int silentAfterPdu = 0;  // the k-th AT+CMGS: the PDU is read and the network takes it (received()
                             // has it once whole), but the modem answers nothing at all from then on,
                             // until the next setBehaviour() or plugIn(); it goes to unconfirmed()
    bool textModeAtPowerOn = false;  // AT+CMGF is 1 at power-on: AT+CMGS answers +CMS ERROR: 302 until
                                     // the client sets AT+CMGF=0 (ATZ and AT&F go back to power-on)
    bool garbage = false;            // send noise bytes between answers
    bool unsolicited = false;        // send unsolicited lines (RING, +CMTI, +CREG) between answers
    std::string model = "MODEMSIM GSM 1.0";  // AT+CGMM answer
    int signal = 21;                         // AT+CSQ rssi

    // The message store and what comes in (read when an incoming part falls
    // due, or a submitted part that asked for a report is accepted).
    CnmiSupport cnmi = CnmiSupport::Full;
    int storeCapacity = 30;  // entries of the SIM store "SM" (indexes 1..capacity), 1..255; a
                             // part that finds it full waits at the network until an entry is
                             // deleted, as a network retries; storing a report in a full store too
    // The TP-ST values the network reports for each accepted part that asked
    // for a report (TP-SRR), one report each, in order: {0} delivered,
    // {0x41} failed for good, {0x21, 0} temporary then delivered. Empty:
    // no report ever comes.
    std::vector<int> reportStatuses = {0x00};
    int reportDelayMs =
        0;  // before each of those reports (counted from the part, then from the report before)

    std::vector<Dialect> dialects;  // how it speaks besides (see Dialect)
    bool speaks(Dialect d) const;
    // A restart (Dialect::Reboot, ModemSim::restart()): silent this long,
    // every byte from the line dropped, then as after power-on.
    int restartSilenceMs = 500;
    int restartQuietMs = 300;    // Reboot: the line quiet this long after a part, then it restarts
    bool restartBanners = true;  // the start-up lines after a restart (RDY, +CPIN: READY, SMS Ready ...)

    // The SIM (see also requirePin above, a SIM that takes any PIN).
    std::string simPin;   // not empty: the SIM asks for this PIN at power-on, and takes no other
    int pinTries = 3;     // wrong PINs it takes before it wants its PUK (counted over the sim's life;
                          // 0: it wants its PUK from the start)
    bool simPuk = false;  // it wants its PUK from the start
    bool noSim = false;   // no SIM: AT+CPIN? and the SIM's commands answer +CME ERROR: 10
    std::string iccid = "89860012345678901238";  // EF ICCID (AT+CRSM), AT+CCID, AT+ICCID
    std::string imei = "356938035643809";        // AT+CGSN
    bool crsm = true;                            // false: AT+CRSM is not known (ERROR)
    bool ccid = true;                            // false: AT+CCID and AT+ICCID are not known (ERROR)
    int simBusyMs = 0;  // once the PIN is taken, the SIM's message store is busy this long: AT+CPMS,
                        // AT+CNMI, AT+CMGS, AT+CMGL ... answer +CMS ERROR: 314 meanwhile

    // The network.
    NetworkState network = NetworkState::Home;  // while not registered, PDUs are refused with 331
    std::string operatorName = "MODEMSIM";      // AT+COPS? <oper>, long alphanumeric
    int act = 0;                                // AT+COPS? <AcT>: 0 GSM, 2 UTRAN, 7 E-UTRAN ...
    bool eps = true;                            // false: AT+CEREG is not known (ERROR)
    bool compoundLines = true;  // false: a command line with more than one command answers ERROR
};

// One entry of a PIN or PUK at the SIM (AT+CPIN=...), in the order they came.
struct PinEntry {
    enum class Kind {
        PinAccepted,  // the PIN it asked for
        PinRefused,   // a wrong PIN: +CME ERROR: 16, one try less
        PukEntered,   // anything entered while it wanted its PUK (AT+CPIN="puk","newpin")
    } kind = Kind::PinAccepted;
    int triesLeft = 0;  // PIN tries left after it
};

// How a part of an incoming message is sent by the network (deliver()).
enum class Coding { Auto, Gsm7, Ucs2, Eight };

struct DeliverOptions {
    Coding coding = Coding::Auto;  // Auto: GSM 7-bit when the text fits it, else UCS-2; Eight: the
                                   // text's bytes as 8-bit data
    bool reference16 = false;      // concatenation with a 16-bit reference (IEI 0x08), else 8-bit
    int reference = -1;            // the concatenation reference; -1: the sim's next one
    std::vector<int> order;        // sequence numbers (1-based) in the order the parts arrive;
                                   // empty: in sequence; a part left out never arrives
    int delayMs = 0;               // before the first part arrives
    int gapMs = 0;                 // between parts
    // TP-SCTS: the service centre's local time and its offset from UTC.
    int year = 2026, month = 1, day = 16, hour = 12, minute = 0, second = 0;
    int zoneMinutes = 8 * 60;  // a multiple of 15
};

// A part of an incoming message that reached the store.
struct Delivered {
    int index = 0;       // where in the store ("SM")
    std::string sender;  // as given to deliver()
    std::string text;    // this part's text (for 8-bit data: its bytes)
    int sequence = 1;    // 1..total
    int total = 1;
    bool indicated = false;  // +CMTI was sent for it (AT+CNMI <mt> 1 at the time)
};

// A status report the network sent.
enum class ReportRoute {
    Direct,     // +CDS with the PDU (AT+CNMI <ds> 1)
    Stored,     // stored, +CDSI sent (<ds> 2)
    NotRouted,  // <ds> 0: the modem kept nothing of it
};
struct Report {
    int reference = 0;  // the "+CMGS: <mr>" of the part it reports on
    std::string recipient;
    int status = 0;  // TP-ST
    ReportRoute route = ReportRoute::NotRouted;
    int index = 0;  // Stored: where
};

struct Received {
    std::string number;  // destination as submitted ("+" and digits, or digits)
    std::string text;    // whole text, UTF-8, parts joined (in unconfirmed(): the parts that arrived)
    int parts = 1;       // parts joined in `text`
    std::string serviceCentre{};  // the service centre address its first PDU carried ("+..." or
                                  // digits); empty when it named none (the SIM's was used)
};

// A refusal the modem gives to sends while it stands (refuse()): the
// network lost, the SMSC unknown, the SIM gone, congestion, a number that
// does not exist.
struct Refusal {
    int code = 500;          // the <err>; -1: a plain ERROR, without a code
    bool cme = false;        // +CME ERROR (as AT+CMEE has it: ERROR at 0) instead of +CMS ERROR
    bool atCommand = false;  // answer AT+CMGS itself, before the prompt, instead of the part's PDU
    int count = -1;          // the sends it refuses, then it is gone; -1: until clearRefusals()
    std::string number;      // only parts to this destination, as received() spells it; empty: all.
                             // AT+CMGS names no number in PDU mode: not with atCommand
};

// A send the modem refused, for whatever reason (a Refusal, failSend, a PDU
// that does not decode, a PIN still wanted, text mode ...).
struct RefusedSend {
    std::string number;      // the part's destination; empty when refused at AT+CMGS or not decodable
    std::string text;        // the part's text as far as it decodes (one part of a concatenated message)
    int code = -1;           // the <err>; -1 for a plain ERROR
    bool cme = false;        // it was +CME ERROR
    bool atCommand = false;  // refused at AT+CMGS, before the prompt
    std::string answer;      // the final result as written: "+CMS ERROR: 331", "ERROR"
};

class ModemSim {
public:
    // Throws std::system_error when no pty can be had, or when `linkPath` is
    // taken by anything but a symbolic link.
    explicit ModemSim(Behaviour behaviour = {});
    // devicePath() is `linkPath`, a symbolic link to the current pty: the
    // same path across unplug() and plugIn(). An old link there is replaced;
    // the link is removed while unplugged and when the sim goes.
    ModemSim(Behaviour behaviour, std::string linkPath);
    ~ModemSim();  // stops the answering thread and closes the line
    ModemSim(const ModemSim&) = delete;
    ModemSim& operator=(const ModemSim&) = delete;

    // The link when there is one, else the slave side (e.g. /dev/pts/7),
    // which is a new one after every plugIn().
    const std::string& devicePath() const;
    std::string ptyPath() const;                    // the current slave side; empty while unplugged
    void setBehaviour(const Behaviour& behaviour);  // thread-safe, takes effect at the next command;
                                                    // ends the silence of silentAfterPdu

    // The USB modem is pulled: the pty goes (a client's reads and writes
    // fail with a hang-up, EIO), the link is removed, so opening
    // devicePath() fails until plugIn(). What the modem had not answered is
    // lost: a message whose answers had not all been written to the line
    // goes to unconfirmed(). Harmless when unplugged already.
    void unplug();
    // Plugged in (again): a fresh pty behind devicePath() (the link is
    // pointed at it), answering as a modem just powered on: echo, PIN and
    // message format as the behaviour sets them at power-on, nothing owed
    // from before; the records and the AT+CMGS count are kept. Also revives
    // the line after hangupOnSend, and power-cycles a modem that is plugged
    // in. Throws std::system_error when no pty can be had (left unplugged).
    void plugIn();
    bool pluggedIn() const;  // false from unplug() to plugIn(); true after a hang-up (see hungUp())

    std::vector<Received> received() const;  // complete messages the network took, in arrival order
    // Messages in doubt as a client sees them: at least one PDU arrived, but
    // not every part's "+CMGS:" answer was written to the line before it
    // went away (hangupOnSend, unplug(), the client closed the line while an
    // answer was held back by answerDelayMs) or the modem fell silent
    // (silentAfterPdu); also a concatenated message some of whose parts were
    // confirmed when that happened before the rest came. Not a message whose
    // part was refused. In the order they fell in doubt. A client that got
    // no answer for a PDU finds its message here, or in received() when its
    // answer was on the line (written, not yet read) as the line went.
    std::vector<Received> unconfirmed() const;
    std::size_t sendCommands() const;  // AT+CMGS commands seen so far (also those refused before the prompt)
    void clearReceived();  // forgets complete messages, parts still waiting for their siblings, unconfirmed()
    std::vector<Received>
    takeReceived();  // hands over the complete messages and forgets them; waiting parts stay
    bool waitForMessages(std::size_t n, std::chrono::milliseconds timeout) const;
    bool waitForUnconfirmed(std::size_t n, std::chrono::milliseconds timeout) const;

    bool hungUp() const;  // the line was closed on purpose (hangupOnSend) and not plugged in since

    // The behaviour in force (as set, with the changes below). Thread-safe.
    Behaviour behaviour() const;
    // The network, the signal and the operator change at the next command,
    // and nothing else does (a silence of silentAfterPdu goes on). A change
    // of registration is said unasked as +CREG: / +CEREG: when the client
    // asked for that (AT+CREG=1 or 2). Thread-safe.
    void setNetwork(NetworkState state);
    void setSignal(int rssi);
    void setOperatorName(const std::string& name);

    // Every PIN and PUK entered at the SIM, in order (kept across plug-ins). Thread-safe.
    std::vector<PinEntry> pinEntries() const;
    bool waitForPinEntries(std::size_t n, std::chrono::milliseconds timeout) const;

    // The modem restarts now, as the Reboot dialect does by itself: what it
    // had not answered is lost (a message whose answer was not on the line
    // yet goes to unconfirmed()), it says nothing for restartSilenceMs and
    // drops what comes, then gives its start-up lines and answers as after
    // power-on. Thread-safe.
    void restart();
    std::size_t restarts() const;  // restarts over, the start-up lines given
    bool waitForRestarts(std::size_t n, std::chrono::milliseconds timeout) const;

    // Refusals, thread-safe and taking effect at the next send. A refusal
    // replaces the standing one for the same number and the same step
    // (AT+CMGS or the PDU); others stand beside it. At AT+CMGS the first
    // standing atCommand refusal answers; at the PDU, after the failures of
    // the behaviour (failSend, a PDU that does not decode), the one for the
    // part's destination, else the one for every number. Each answer counts
    // against its refusal's count. Throws std::invalid_argument for a
    // refusal with atCommand and a number, or a count of 0 or below -1.
    void refuse(const Refusal& refusal);
    void clearRefusals();
    std::vector<Refusal> refusals() const;  // those standing, with the count they have left
    // Every send the modem refused, in order (kept across plug-ins; clearReceived() leaves them).
    std::vector<RefusedSend> refused() const;
    bool waitForRefused(std::size_t n, std::chrono::milliseconds timeout) const;

    // The incoming side. deliver() queues a message from `sender` (a number,
    // or up to 11 letters of the GSM alphabet for an alphanumeric sender)
    // for the network to bring: each part reaches the store when it falls
    // due and the store has room, with "+CMTI: "SM",<index>" when AT+CNMI
    // asks for it. Returns the number of parts queued (those of
    // options.order), 0 when the sender or text cannot be sent. Thread-safe.
    int deliver(const std::string& sender, const std::string& text, const DeliverOptions& options = {});
    // Stores a PDU as it stands (hex, service centre field first) as received
    // unread, without an indication; false when the store is full. For odd
    // entries: a PDU that does not decode, a stored outgoing message.
    bool storeRaw(const std::string& pduHex, int stat = 0);
    std::vector<Delivered> delivered() const;  // parts that reached the store, in that order
    std::vector<Report> reports() const;       // reports the network sent, in that order
    std::vector<int> deleted() const;          // indexes AT+CMGD emptied, in order
    std::size_t stored() const;                // entries in the store now
    std::size_t waiting() const;               // parts and reports the network still holds back
    bool waitForDelivered(std::size_t n, std::chrono::milliseconds timeout) const;
    bool waitForReports(std::size_t n, std::chrono::milliseconds timeout) const;
    bool waitForStored(std::size_t n, std::chrono::milliseconds timeout) const;  // exactly n entries

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace modemsim
