/*
 * Simulates a modem's AT command interpreter. feed takes one character at a time. In command mode
 * it builds a line, and commandLine splits that line into basic and extended commands. These are
 * dispatched through the kBasic, kExtended and kGuards tables to member handlers, which either
 * append information lines to the shared Command.out or return a final Answer. AT+CMGS switches
 * into PDU or text mode, where characters gather in pdu_ until Ctrl-Z hands them to pduEnd or
 * textEnd, or ESC cancels them. Results land in the caller's Step. The Behaviour passed on each
 * call decides the dialect quirks, while the interpreter keeps the settings, the SIM state and the
 * indexed message store.
 */
#include "tools/modemsim/at_interpreter.h"

#include "tools/modemsim/dialects.h"
#include "tools/modemsim/network.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace modemsim {
namespace {

// In PDU and text modes Ctrl-Z ends the entry and ESC cancels it; neither character is echoed
// there.
constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;
// Backspace edits only the command line: in text mode it becomes part of the message, and in PDU
// mode it is not hex, so it spoils the PDU.
constexpr char kBackspace = 0x08;

// TS 27.005 3.2.5 and TS 27.007 9.2 codes used here.
constexpr int kCmeOperationNotAllowed = 3;
constexpr int kCmeSimNotInserted = 10;
constexpr int kCmeSimPinRequired = 11;
constexpr int kCmeIncorrectPassword = 16;
constexpr int kCmeUnknown = 100;
// The 3xx codes go through cmsError and are always reported as +CMS ERROR; the small codes above
// go through cmeError and obey AT+CMEE.
constexpr int kCmsOperationNotAllowed = 302;
constexpr int kCmsOperationNotSupported = 303;
constexpr int kCmsInvalidPduParameter = 304;
constexpr int kCmsInvalidTextParameter = 305;
constexpr int kCmsSimNotInserted = 310;
constexpr int kCmsSimPinRequired = 311;
constexpr int kCmsSimBusy = 314;
constexpr int kCmsSimPukRequired = 316;
constexpr int kCmsInvalidMemoryIndex = 321;
constexpr int kCmsSmscAddressUnknown = 330;
constexpr int kCmsNoNetworkService = 331;

// The service centre the SIM holds, as +CSCA? gives it.
constexpr std::string_view kSimServiceCentre = "\"+8613800100500\",145";
// Used under the EmptyCsca dialect; pduEnd takes a service centre beginning with an empty quoted
// pair as no service centre at all, and this value has that shape.
constexpr std::string_view kNoServiceCentre = "\"\",145";
// EF ICCID (TS 31.102 4.1.1): its file identifier 2FE2 and its 10 octets;
// READ BINARY (TS 27.007 8.18 <command> 176), and the status words of a
// read (GSM 11.11 9.4: 90 00 done, 67 00 wrong length, 94 04 no such file,
// 6D 00 an instruction the card does not know).
constexpr int kEfIccid = 0x2FE2;
// crsmWrite refuses any read whose offset plus length passes this size. For example, offset 0 and
// length 10 reads the whole file, while offset 5 and length 6 gets status 103,0.
constexpr int kEfIccidOctets = 10;
// Compared with the first field of AT+CRSM, which numbers() parses as decimal.
constexpr int kReadBinary = 176;
// Where the cell is (+CREG / +CEREG at <n> 2): a location or tracking area
// code and a cell identity, in hex.
constexpr std::string_view kLocation = "\"1A2B\",\"C3D4\"";
// +CREG uses kLocation; +CEREG uses kEpsLocation, followed by the access technology.
constexpr std::string_view kEpsLocation = "\"1A2B\",\"01A2B3C4\"";
// The longest text a text-mode message takes.
constexpr std::size_t kMaxText = 4 * 160;

// SMS-SUBMIT TPDU bounds: FO, MR, empty DA, PID, DCS, UDL at the least;
// a 20-digit DA, a 7-octet validity period and 140 octets of user data at most.
constexpr int kMinTpdu = 7;
// AT+CMGS=<length> outside kMinTpdu..kMaxTpdu is refused with 304 before any prompt.
constexpr int kMaxTpdu = 164;

// Converts through unsigned char so that bytes above 0x7F never reach toupper as negative values.
std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Only spaces and tabs count as blanks; CR and LF never reach here from a command line.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The six-character cap keeps from_chars within int range. Signs are refused: from_chars does not
// take '+', and a parsed '-' value fails the v < 0 test. For example, " 42 " gives 42, while
// "12a", "-1" and "" give nothing.
std::optional<int> number(std::string_view s) {
    s = trim(s);
    if (s.empty() || s.size() > 6)
        return std::nullopt;
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < 0)
        return std::nullopt;
    return v;
}

// Verbose framing: CRLF before and after, so consecutive information lines are separated by a
// blank line.
std::string info(std::string_view line) {
    std::string s = "\r\n";
    s += line;
    s += "\r\n";
    return s;
}

// Same framing as info; refuseSend depends on it when it strips the two leading and two trailing
// characters.
std::string final(std::string_view code) {
    return info(code);
}

// Both predicates cast to unsigned char for the same reason as upper.
bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// substr clamps, so a string shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The answer that ends a line.
Answer finalResult(std::string text) {
    // A final answer ends the command line; commandLine runs no command after it.
    return {std::move(text), true};
}

// The numbers of "a,b,c": nothing when one is not a number (an empty one is
// -1: left out).
std::optional<std::vector<int>> numbers(std::string_view list) {
    // For example, "1,,3" gives {1,-1,3}, "" gives {-1}, and "1,x" gives nothing. Callers
    // therefore always see at least one field.
    std::vector<int> values;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string_view field =
            trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
        if (field.empty()) {
            values.push_back(-1);
        } else {
            const auto v = number(field);
            if (!v)
                return std::nullopt;
            values.push_back(*v);
        }
        if (comma == std::string_view::npos)
            return values;
        start = comma + 1;
    }
}

// The parameters of "a,"b",c" without their quotes, trimmed; one empty one
// for an empty list.
std::vector<std::string> values(std::string_view list) {
    // Starting with one empty value means a list without commas still yields one entry. Quotes
    // toggle the comma splitting and are themselves dropped, so "1234",5 gives {1234, 5} and "a,b"
    // stays one value.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (const char ch : list) {
        if (ch == '"')
            quoted = !quoted;
        else if (ch == ',' && !quoted)
            out.emplace_back();
        else
            out.back() += ch;
    }
    for (std::string& v : out)
        v = std::string(trim(v));
    return out;
}

// The TPDU octets of a PDU-mode hex: all but the service centre field.
int tpduOctets(const std::string& pdu) {
    // The first octet is the service centre field's length. For example, 50 hex characters
    // starting "07" make 25 octets, less the length octet and 7 service centre octets, which
    // leaves 17. If those two characters are not hex, smsc stays 0.
    int smsc = 0;
    std::from_chars(pdu.data(), pdu.data() + std::min<std::size_t>(2, pdu.size()), smsc, 16);
    return static_cast<int>(pdu.size() / 2) - 1 - smsc;
}

int storeCapacity(const Behaviour& b) {
    // A zero or negative capacity behaves as 1, and anything above 255 behaves as 255.
    return std::clamp(b.storeCapacity, 1, 255);
}

// "<used>,<total>" of the store.
std::string storeUse(std::size_t used, const Behaviour& b) {
    // For example, two stored messages with a capacity of 10 give "2,10".
    return std::to_string(used) + "," + std::to_string(storeCapacity(b));
}

// A store entry as +CMGL (with its index) or +CMGR (index 0) shows it.
std::string entryLines(std::string_view name, int index, const StoreEntry& e) {
    // For example, index 3 gives "+CMGL: 3,<stat>,,<octets>", and the PDU follows on its own line.
    // +CMGR passes 0 and so has no index. The alpha field between the commas is always empty.
    std::string head = std::string(name) + ": ";
    if (index > 0)
        head += std::to_string(index) + ",";
    return info(head + std::to_string(e.stat) + ",," + std::to_string(tpduOctets(e.pdu))) + e.pdu + "\r\n";
}

// Reading a received message marks it read (27.005 3.4.2, 3.4.3).
void markRead(StoreEntry& e) {
    // Only a received unread message (stat 0) becomes received read (1); sent or unsent ones keep
    // their status.
    if (e.stat == 0)
        e.stat = 1;
}

}  // namespace

// StickyEcho ignores ATE0 entirely. Otherwise an explicit ATE setting wins, and until one is
// given, echo follows Behaviour.echo or the Reboot dialect.
bool AtInterpreter::echoOn(const Behaviour& behaviour) const {
    if (behaviour.speaks(Dialect::StickyEcho))
        return true;
    return echo_.value_or(behaviour.echo || behaviour.speaks(Dialect::Reboot));
}

// An AT+CSCA= value is returned exactly as the client typed it; without one, the dialect chooses
// between the SIM's centre and an empty one.
std::string AtInterpreter::smsc(const Behaviour& b) const {
    if (smsc_)
        return *smsc_;
    return std::string(b.speaks(Dialect::EmptyCsca) ? kNoServiceCentre : kSimServiceCentre);
}

// Discards a half-typed command line and any unfinished PDU or text, and returns to command mode.
// Settings, the store and pduLength_ are kept.
void AtInterpreter::lineDropped() {
    mode_ = Mode::Command;
    line_.clear();
    lineOverflow_ = false;
    pdu_.clear();
    pduBad_ = false;
}

// Shared by ATZ, AT&F and powerOn. Resetting echo_ and cmgf_ makes them fall back to the
// Behaviour's defaults. smsc_, the store and the counters are left as they are.
void AtInterpreter::restoreSettings() {
    echo_.reset();
    cmgf_.reset();
    cmee_ = 0;
    cnmi_ = {};
    cregN_ = 0;
    ceregN_ = 0;
}

// Unlike ATZ, this also powers the SIM up again and clears its busy flag.
void AtInterpreter::powerOn() {
    lineDropped();
    pduLength_ = 0;
    sim_.powerOn();
    simBusy_ = false;
    restoreSettings();
}

// With AT+CMEE=0 every code becomes ERROR. With 2, or with 1 under word errors, the codes in the
// switch are spelled out. Every other case is numeric: for example, AT+CMEE=1 without word errors
// turns 16 into "+CME ERROR: 16".
std::string AtInterpreter::cmeError(int code) const {
    if (cmee_ == 0)
        return final("ERROR");
    // A modem of word errors answers AT+CMEE=1 as 2.
    if (cmee_ == 2 || (cmee_ == 1 && wordErrors_)) {
        switch (code) {
            case kCmeOperationNotAllowed:
                return final("+CME ERROR: operation not allowed");
            case kCmeSimPinRequired:
                return final("+CME ERROR: SIM PIN required");
            case kCmeIncorrectPassword:
                return final("+CME ERROR: incorrect password");
            case kCmeUnknown:
                return final("+CME ERROR: unknown");
            // What a refusal of a send may name (TS 27.007 9.2).
            case 10:
                return final("+CME ERROR: SIM not inserted");
            case 12:
                return final("+CME ERROR: SIM PUK required");
            case 13:
                return final("+CME ERROR: SIM failure");
            case 14:
                return final("+CME ERROR: SIM busy");
            case 15:
                return final("+CME ERROR: SIM wrong");
            case 20:
                return final("+CME ERROR: memory full");
            case 23:
                return final("+CME ERROR: memory failure");
            case 30:
                return final("+CME ERROR: no network service");
            case 31:
                return final("+CME ERROR: network timeout");
            case 32:
                return final("+CME ERROR: network not allowed - emergency calls only");
            default:
                break;
        }
    }
    // Codes without a word form, and AT+CMEE=1 without word errors, report the number.
    return final("+CME ERROR: " + std::to_string(code));
}

// Message service failures are reported as +CMS ERROR whatever AT+CMEE says.
std::string AtInterpreter::cmsError(int code) const {
    // Words appear only when the dialect uses them and cmsErrorWords has text for the code;
    // otherwise the number is given.
    if (const std::string_view words = cmsErrorWords(code); wordErrors_ && !words.empty())
        return final("+CMS ERROR: " + std::string(words));
    return final("+CMS ERROR: " + std::to_string(code));
}

// A negative code means plain ERROR. r.answer is the final text without its CRLF framing: for
// example, "\r\n+CMS ERROR: 304\r\n" becomes "+CMS ERROR: 304". atCommand tells a refusal of
// AT+CMGS itself from one after Ctrl-Z, and part, when present, names the message refused.
Answer AtInterpreter::refuseSend(Step& step, bool atCommand, int code, bool cme,
                                 const sms::pdu::DecodedSubmit* part) const {
    const std::string text = code < 0 ? final("ERROR") : cme ? cmeError(code) : cmsError(code);
    RefusedSend r;
    if (part) {
        r.number = part->destination;
        r.text = part->text;
    }
    r.answer = std::string(trim(text.substr(2, text.size() - 4)));
    // As the line has it: AT+CMEE=0 turns +CME ERROR into ERROR.
    const bool plain = r.answer == "ERROR";
    r.code = plain ? -1 : code;
    r.cme = !plain && cme;
    r.atCommand = atCommand;
    step.sendRefused = true;
    step.refused = std::move(r);
    return finalResult(text);
}

void AtInterpreter::feed(char c, const Behaviour& b, Step& step) {
    // Refreshed on every character, so cmeError and cmsError, which take no Behaviour, follow the
    // current dialect.
    wordErrors_ = b.speaks(Dialect::WordErrors);
    // Characters past kMaxText are echoed but dropped. ESC answers OK and sends nothing.
    if (mode_ == Mode::Text) {
        // Text mode: the message's own characters up to Ctrl-Z.
        if (echoOn(b) && c != kCtrlZ && c != kEsc)
            step.echo += c;
        if (c == kCtrlZ) {
            textEnd(b, step);
        } else if (c == kEsc) {
            mode_ = Mode::Command;
            pdu_.clear();
            step.answers.push_back({final("OK"), true});
        } else if (pdu_.size() < kMaxText) {
            pdu_ += c;
        }
        return;
    }
    // A non-hex character or too much hex does not end entry: pduBad_ is set, and the refusal
    // comes only at Ctrl-Z. pduBad_ is cleared by the next AT+CMGS, not by ESC.
    if (mode_ == Mode::Pdu) {
        if (echoOn(b) && c != kCtrlZ && c != kEsc)
            step.echo += c;
        if (c == kCtrlZ) {
            pduEnd(b, step);
        } else if (c == kEsc) {
            // Sending cancelled: nothing goes to the network.
            mode_ = Mode::Command;
            pdu_.clear();
            step.answers.push_back({final("OK"), true});
        } else if (c == '\r' || c == '\n' || c == ' ') {
            // Line breaks and blanks inside the hex are tolerated.
        } else if (!isHex(c)) {
            pduBad_ = true;
        } else if (pdu_.size() < kMaxPduHex) {
            pdu_ += c;
        } else {
            pduBad_ = true;
        }
        return;
    }

    // In command mode every character is echoed, including CR, LF and backspace.
    if (echoOn(b))
        step.echo += c;
    if (c == '\r') {
        std::string line;
        // swap leaves line_ empty for the next line before the command runs, so a handler that
        // changes mode starts clean.
        line.swap(line_);
        bool overflow = lineOverflow_;
        lineOverflow_ = false;
        // An overlong line is answered with ERROR as a whole and none of its commands run.
        if (overflow) {
            step.answers.push_back({final("ERROR"), true});
            return;
        }
        commandLine(line, b, step);
    } else if (c == '\n') {
        // CRLF from the client: the CR ended the line already.
    } else if (c == kBackspace) {
        if (!line_.empty())
            line_.pop_back();
    } else if (static_cast<unsigned char>(c) < 0x20) {
        // Other control characters (a stray Ctrl-Z or ESC from a client
        // making sure no PDU is pending) are not part of any command.
    } else if (line_.size() < kMaxLine) {
        line_ += c;
    } else {
        // Later characters are dropped until CR, which then rejects the line.
        lineOverflow_ = true;
    }
}

// Takes the lowest free index from 1 to capacity, so gaps left by deletions are reused. For
// example, with 1, 2 and 4 in use, the next message goes to 3. A full store returns nothing.
std::optional<int> AtInterpreter::store(std::string pdu, int stat, int capacity) {
    for (int index = 1; index <= capacity; ++index) {
        if (!store_.count(index)) {
            store_[index] = {stat, std::move(pdu)};
            return index;
        }
    }
    return std::nullopt;
}

// The extended commands this modem knows. The forms of one name are tried in
// the order they stand; a command none takes is unknown.
const AtInterpreter::ExtendedEntry AtInterpreter::kExtended[] = {
    {"+CGMM", Form::Exec, &AtInterpreter::model},
    {"+GMM", Form::Exec, &AtInterpreter::model},
    {"+CGMI", Form::Exec, &AtInterpreter::fixedReply, "MODEMSIM"},
    {"+GMI", Form::Exec, &AtInterpreter::fixedReply, "MODEMSIM"},
    {"+CGMR", Form::Exec, &AtInterpreter::fixedReply, "1.0"},
    {"+GMR", Form::Exec, &AtInterpreter::fixedReply, "1.0"},
    {"+CGSN", Form::Exec, &AtInterpreter::imeiExec},
    {"+GSN", Form::Exec, &AtInterpreter::imeiExec},
    {"+CSQ", Form::Exec, &AtInterpreter::csqExec},
    {"+CSQ", Form::Test, &AtInterpreter::fixedReply, "+CSQ: (0-31,99),(0-7,99)"},
    {"+CMEE", Form::Read, &AtInterpreter::cmeeRead},
    {"+CMEE", Form::Test, &AtInterpreter::fixedReply, "+CMEE: (0-2)"},
    {"+CMEE", Form::Write, &AtInterpreter::cmeeWrite},
    {"+CPINR", Form::Test, &AtInterpreter::accept},
    {"+CPINR", Form::Exec, &AtInterpreter::cpinrList},
    {"+CPINR", Form::Write, &AtInterpreter::cpinrList},
    {"+CPIN", Form::Read, &AtInterpreter::cpinRead},
    {"+CPIN", Form::Test, &AtInterpreter::accept},
    {"+CPIN", Form::Write, &AtInterpreter::cpinWrite},
    {"+CRSM", Form::Test, &AtInterpreter::accept},
    {"+CRSM", Form::Write, &AtInterpreter::crsmWrite},
    {"+CCID", Form::Exec, &AtInterpreter::ccidExec, "+CCID"},
    {"+ICCID", Form::Exec, &AtInterpreter::ccidExec, "+ICCID"},
    {"+CMGF", Form::Read, &AtInterpreter::cmgfRead},
    {"+CMGF", Form::Test, &AtInterpreter::fixedReply, "+CMGF: (0)"},
    {"+CMGF", Form::Write, &AtInterpreter::cmgfWrite},
    {"+CSCA", Form::Read, &AtInterpreter::cscaRead},
    {"+CSCA", Form::Write, &AtInterpreter::cscaWrite},
    {"+CREG", Form::Read, &AtInterpreter::cregRead},
    {"+CREG", Form::Test, &AtInterpreter::fixedReply, "+CREG: (0-3)"},
    {"+CREG", Form::Write, &AtInterpreter::cregWrite},
    {"+CEREG", Form::Read, &AtInterpreter::ceregRead},
    {"+CEREG", Form::Test, &AtInterpreter::fixedReply, "+CEREG: (0-5)"},
    {"+CEREG", Form::Write, &AtInterpreter::ceregWrite},
    {"+COPS", Form::Read, &AtInterpreter::copsRead},
    {"+COPS", Form::Write, &AtInterpreter::accept},
    // Accepted and not acted upon: the sim keeps its lines as they are.
    {"+CSCS", Form::Write, &AtInterpreter::accept},
    {"+CSMS", Form::Write, &AtInterpreter::accept},
    {"+CNMI", Form::Read, &AtInterpreter::cnmiRead},
    {"+CNMI", Form::Test, &AtInterpreter::cnmiTest},
    {"+CNMI", Form::WriteOrEmpty, &AtInterpreter::cnmiWrite},
    {"+CNMI", Form::Any, &AtInterpreter::cnmiMalformed},
    {"+CPMS", Form::Read, &AtInterpreter::cpmsRead},
    {"+CPMS", Form::Test, &AtInterpreter::fixedReply, "+CPMS: (\"SM\"),(\"SM\"),(\"SM\")"},
    {"+CPMS", Form::WriteOrEmpty, &AtInterpreter::cpmsWrite},
    {"+CMGL", Form::Test, &AtInterpreter::fixedReply, "+CMGL: (0-4)"},
    {"+CMGL", Form::Exec, &AtInterpreter::cmglList},
    {"+CMGL", Form::WriteOrEmpty, &AtInterpreter::cmglList},
    {"+CMGR", Form::WriteOrEmpty, &AtInterpreter::cmgrWrite},
    {"+CMGD", Form::Test, &AtInterpreter::cmgdTest},
    {"+CMGD", Form::WriteOrEmpty, &AtInterpreter::cmgdWrite},
    {"+CMGS", Form::Test, &AtInterpreter::accept},
    {"+CMGS", Form::Write, &AtInterpreter::cmgsWrite},
};

// Extended commands refused in some states whatever their form.
const AtInterpreter::GuardEntry AtInterpreter::kGuards[] = {
    {"+CEREG", &AtInterpreter::ceregKnown},
    // The message store and the service centre are the SIM's; a SIM still
    // busy after its PIN takes no indications either.
    {"+CNMI", &AtInterpreter::busyGuard},
    {"+CPMS", &AtInterpreter::simGuard},
    {"+CMGL", &AtInterpreter::simGuard},
    {"+CMGR", &AtInterpreter::simGuard},
    {"+CMGD", &AtInterpreter::simGuard},
    {"+CSCA", &AtInterpreter::simGuard},
    {"+CNMI", &AtInterpreter::cnmiSupported},
    {"+CMGL", &AtInterpreter::pduModeOnly},
    {"+CMGR", &AtInterpreter::pduModeOnly},
    {"+CMGD", &AtInterpreter::pduModeOnly},
};

// The basic commands (V.250 6): the name, then a number for most.
const AtInterpreter::BasicEntry AtInterpreter::kBasic[] = {
    {"E", &AtInterpreter::echo},       // command echo off or on
    {"I", &AtInterpreter::model},      // identification
    {"Z", &AtInterpreter::reset},      // the settings as at power-on
    {"&F", &AtInterpreter::reset},     // the factory settings, the same here
    {"V", &AtInterpreter::verbose},    // result codes as words
    {"Q", &AtInterpreter::quiet},      // result codes given
    {"&W", &AtInterpreter::accept},    // store the profile
    {"&C", &AtInterpreter::accept},    // DCD behaviour
    {"&D", &AtInterpreter::accept},    // DTR behaviour
    {"X", &AtInterpreter::accept},     // result code set
    {"S", &AtInterpreter::sRegister},  // S-registers
};

// "AT" is searched for case-insensitively. body keeps the client's case for arguments such as a
// PIN or an address, and line is the upper-case copy used for matching. Both have the same length,
// so offsets agree. For example, "xxat+csq " gives body "+csq" and line "+CSQ".
void AtInterpreter::commandLine(std::string_view raw, const Behaviour& b, Step& step) {
    // A command starts at the first "AT"; what comes before it is line noise,
    // and a line without one is no command at all.
    const std::string uraw = upper(raw);
    const std::size_t at = uraw.find("AT");
    if (at == std::string::npos)
        return;
    const std::string body = std::string(trim(raw.substr(at)).substr(2));
    const std::string ubody = upper(body);
    const std::string_view line(ubody);
    // A modem that takes one command a line: more than one is no command it knows.
    if (!b.compoundLines) {
        const std::size_t semicolon = line.find(';');
        if (semicolon != std::string_view::npos &&
            line.find_first_not_of("; ", semicolon) != std::string_view::npos) {
            step.answers.push_back({final("ERROR"), true});
            return;
        }
    }

    // Information lines of every command run so far precede the final code, including an error
    // from a later command.
    std::string out;  // information responses collected so far
    std::size_t pos = 0;
    while (pos < line.size()) {
        const char c = line[pos];
        // Blanks and semicolons between commands are skipped.
        if (c == ' ' || c == ';') {
            ++pos;
            continue;
        }
        Command command{b, step, out};
        std::optional<Answer> end;
        if (c == '+') {
            // An extended command runs to the next ';'.
            const std::size_t stop = std::min(line.find(';', pos), line.size());
            command.rest = line.substr(stop);
            end = extendedCommand(line.substr(pos, stop - pos),
                                  std::string_view(body).substr(pos, stop - pos), command);
            pos = stop;
        } else {
            // A basic command: a letter (or & and a letter) and an optional number.
            std::size_t digits = pos + 1;
            if (c == '&' && digits < line.size())
                ++digits;
            const std::string_view name = line.substr(pos, digits - pos);
            const std::size_t first = digits;
            while (digits < line.size() && isDigit(line[digits]))
                ++digits;
            if (digits > first)
                command.number = number(line.substr(first, digits - first)).value_or(0);
            command.rest = line.substr(digits);
            end = basicCommand(name, command);
            // taken lets a handler consume text past the digits. For example, "S7=60E0" runs S
            // with number 7 and rest "=60E0"; sRegister takes 3, and E0 runs next.
            pos = digits + command.taken;
        }
        // The first final answer stops the line; later commands on it do not run.
        if (end) {
            step.answers.push_back({out + end->text, end->final});
            return;
        }
    }
    // When no command gave a final answer, the line ends with OK.
    step.answers.push_back({out + final("OK"), true});
}

// Every guard whose prefix matches runs in table order, and the first refusal wins. So for +CMGL a
// SIM problem is reported before a text-mode 302, and for +CNMI busyGuard runs before
// cnmiSupported. Names then match as prefixes, and what follows the name picks the form. An entry
// whose form does not fit is skipped for the next one, so +CNMI's Form::Any entry catches whatever
// the others leave.
std::optional<Answer> AtInterpreter::extendedCommand(std::string_view cmd, std::string_view arg, Command& c) {
    for (const GuardEntry& guard : kGuards) {
        if (!startsWith(cmd, guard.prefix))
            continue;
        if (auto refusal = (this->*guard.refused)(c))
            return refusal;
    }
    for (const ExtendedEntry& e : kExtended) {
        if (!startsWith(cmd, e.name))
            continue;
        const std::string_view form = cmd.substr(e.name.size());  // what follows the name
        const bool write = !form.empty() && form.front() == '=';
        bool taken = false;
        switch (e.form) {
            case Form::Exec:
                taken = form.empty();
                break;
            case Form::Read:
                taken = form == "?";
                break;
            case Form::Test:
                taken = form == "=?";
                break;
            case Form::Write:
                taken = write && form.size() > 1;
                break;
            case Form::WriteOrEmpty:
                taken = write;
                break;
            case Form::Any:
                taken = true;
                break;
        }
        if (!taken)
            continue;
        // Only the write forms set c.value: it is everything after "<name>=" in the client's case,
        // and it may be empty for WriteOrEmpty. Handlers such as cpinrList tell Exec from Write by
        // whether it is set.
        if (e.form == Form::Write || e.form == Form::WriteOrEmpty)
            c.value = arg.substr(e.name.size() + 1);
        c.reply = e.reply;
        return (this->*e.handler)(c);
    }
    // A known name in a form it lacks is unknown too; under AT+CMEE=0 this is plain ERROR.
    return finalResult(cmeError(kCmeUnknown));
}

// Basic names must match exactly; an unknown one ends the line with the unknown error.
std::optional<Answer> AtInterpreter::basicCommand(std::string_view name, Command& c) {
    for (const BasicEntry& e : kBasic)
        if (e.name == name)
            return (this->*e.handler)(c);
    return finalResult(cmeError(kCmeUnknown));
}

// The text comes from the table entry's reply field.
std::optional<Answer> AtInterpreter::fixedReply(Command& c) {
    c.out += info(c.reply);
    return std::nullopt;
}

// Adds nothing, so the command contributes only to the line's OK.
std::optional<Answer> AtInterpreter::accept(Command&) {
    return std::nullopt;
}

// Also serves ATI.
std::optional<Answer> AtInterpreter::model(Command& c) {
    c.out += info(c.b.model);
    return std::nullopt;
}

// The signal strength comes from the Behaviour, and the second field is always 99.
std::optional<Answer> AtInterpreter::csqExec(Command& c) {
    c.out += info("+CSQ: " + std::to_string(c.b.signal) + ",99");
    return std::nullopt;
}

std::optional<Answer> AtInterpreter::cmeeRead(Command& c) {
    c.out += info("+CMEE: " + std::to_string(cmee_));
    return std::nullopt;
}

// Anything other than 0, 1 or 2 is refused with operation not allowed.
std::optional<Answer> AtInterpreter::cmeeWrite(Command& c) {
    const auto n = number(*c.value);
    if (!n || *n > 2)
        return finalResult(cmeError(kCmeOperationNotAllowed));
    cmee_ = *n;
    return std::nullopt;
}

// A missing SIM is an error, not a +CPIN line; every other state reports its code.
std::optional<Answer> AtInterpreter::cpinRead(Command& c) {
    const SimCard::State state = sim_.state(c.b);
    if (state == SimCard::State::Missing)
        return finalResult(cmeError(kCmeSimNotInserted));
    c.out += info("+CPIN: " + std::string(SimCard::code(state)));
    return std::nullopt;
}

// The attempt is recorded in step.pinEntries whenever the SIM gives a record, whether the entry
// succeeded or not. An entry that is not expected now is refused with operation not allowed.
std::optional<Answer> AtInterpreter::cpinWrite(Command& c) {
    const SimCard::Entry e = sim_.enter(c.b, values(*c.value));
    if (e.record)
        c.step.pinEntries.push_back(*e.record);
    switch (e.result) {
        case SimCard::Entry::Result::Taken:
            c.step.simUnlocked = true;
            return std::nullopt;
        case SimCard::Entry::Result::WrongPin:
            return finalResult(cmeError(kCmeIncorrectPassword));
        case SimCard::Entry::Result::NoSim:
            return finalResult(cmeError(kCmeSimNotInserted));
        case SimCard::Entry::Result::NotNow:
            break;
    }
    return finalResult(cmeError(kCmeOperationNotAllowed));
}

// +CPINR: <code>,<retries>,<default_retries> of each code <sel_code> names
// (a trailing '*' stands for anything), or of every code without one.
std::optional<Answer> AtInterpreter::cpinrList(Command& c) {
    // With no value, the selector is "*" and all four codes are listed. The selector is matched in
    // upper case. For example, "SIM PUK" lists only SIM PUK, "SIM PIN*" lists SIM PIN and SIM
    // PIN2, and a name matching nothing lists nothing but still ends in OK.
    if (c.b.noSim)
        return finalResult(cmeError(kCmeSimNotInserted));
    const std::string selected = c.value ? upper(values(*c.value).front()) : std::string("*");
    const struct {
        std::string_view code;
        int retries;
        int full;
    } codes[] = {
        {"SIM PIN", sim_.pinTriesLeft(c.b), SimCard::fullPinTries(c.b)},
        {"SIM PUK", SimCard::kPukTries, SimCard::kPukTries},
        {"SIM PIN2", 3, 3},
        {"SIM PUK2", SimCard::kPukTries, SimCard::kPukTries},
    };
    const bool wildcard = !selected.empty() && selected.back() == '*';
    const std::string_view stem =
        wildcard ? std::string_view(selected).substr(0, selected.size() - 1) : std::string_view(selected);
    for (const auto& code : codes) {
        if (wildcard ? !startsWith(code.code, stem) : code.code != stem)
            continue;
        c.out += info("+CPINR: \"" + std::string(code.code) + "\"," + std::to_string(code.retries) + "," +
                      std::to_string(code.full));
    }
    return std::nullopt;
}

// AT+CRSM=<command>,<fileid>,<P1>,<P2>,<P3>: READ BINARY of EF ICCID, which
// a SIM gives before its PIN; every other file is unknown here.
std::optional<Answer> AtInterpreter::crsmWrite(Command& c) {
    // With the feature off, the command is answered as if absent. Fields are decimal, so EF ICCID
    // must be given as 12258. The replies are the decimal forms of the status words listed above:
    // 109,0 for another instruction, 148,4 for another file, 103,0 for a wrong length and 144,0
    // for success.
    if (!c.b.crsm)
        return plainError(c);
    if (c.b.noSim)
        return finalResult(cmeError(kCmeSimNotInserted));
    const auto fields = numbers(*c.value);
    if (!fields || fields->size() < 2 || (*fields)[0] < 0)
        return finalResult(cmeError(kCmeOperationNotAllowed));
    if ((*fields)[0] != kReadBinary) {
        c.out += info("+CRSM: 109,0");
        return std::nullopt;
    }
    if ((*fields)[1] != kEfIccid) {
        c.out += info("+CRSM: 148,4");
        return std::nullopt;
    }
    // A missing or empty P1, P2 or P3 counts as 0. The offset is P1*256+P2. A P3 of 0 means 256,
    // which always exceeds the file. For example, 0,2,4 returns octets 2 to 5, which are hex
    // characters 4 to 11.
    auto field = [&](std::size_t i) { return i < fields->size() ? std::max(0, (*fields)[i]) : 0; };
    const int offset = field(2) * 256 + field(3);
    const int length = fields->size() > 4 && (*fields)[4] > 0 ? (*fields)[4] : 256;
    if (offset + length > kEfIccidOctets) {
        c.out += info("+CRSM: 103,0");
        return std::nullopt;
    }
    const std::string hex = SimCard::efIccidHex(c.b.iccid);
    c.out += info("+CRSM: 144,0,\"" + hex.substr(2 * offset, 2 * length) + "\"");
    return std::nullopt;
}

// AT+CCID and AT+ICCID: the ICCID's digits after the command's name.
std::optional<Answer> AtInterpreter::ccidExec(Command& c) {
    if (!c.b.ccid)
        return plainError(c);
    if (c.b.noSim)
        return finalResult(cmeError(kCmeSimNotInserted));
    c.out += info(std::string(c.reply) + ": " + c.b.iccid);
    return std::nullopt;
}

std::optional<Answer> AtInterpreter::imeiExec(Command& c) {
    c.out += info(c.b.imei);
    return std::nullopt;
}

// A message command while the SIM cannot serve it.
std::optional<Answer> AtInterpreter::simGuard(Command& c) {
    if (const int code = simNotReady(c.b))
        return finalResult(cmsError(code));
    return std::nullopt;
}

// Refuses only while the SIM is busy, so +CNMI still works while a PIN is outstanding.
std::optional<Answer> AtInterpreter::busyGuard(Command&) {
    if (simBusy_)
        return finalResult(cmsError(kCmsSimBusy));
    return std::nullopt;
}

// Missing maps to 310, PIN to 311 and PUK to 316. A ready SIM still busy after its PIN gives 314.
int AtInterpreter::simNotReady(const Behaviour& b) const {
    switch (sim_.state(b)) {
        case SimCard::State::Missing:
            return kCmsSimNotInserted;
        case SimCard::State::Pin:
            return kCmsSimPinRequired;
        case SimCard::State::Puk:
            return kCmsSimPukRequired;
        case SimCard::State::Ready:
            break;
    }
    return simBusy_ ? kCmsSimBusy : 0;
}

// At n of 2 or more, and only while registered, the location follows the status:
// "<stat>,\"1A2B\",\"C3D4\"" for +CREG, or the EPS location plus ",<act>" for +CEREG.
std::string AtInterpreter::registration(const Behaviour& b, bool eps, int n) const {
    // A modem on GSM or UMTS is not registered for EPS, and the reverse is
    // not so: an E-UTRAN modem keeps its circuit-switched registration.
    const bool here = !eps || evolvedPacketAccess(b.act);
    const int stat = here ? registrationStat(b.network) : 0;
    std::string text = std::to_string(stat);
    if (n >= 2 && here && registered(b.network))
        text += "," + std::string(eps ? kEpsLocation : kLocation) + (eps ? "," + std::to_string(b.act) : "");
    return text;
}

// Unsolicited lines appear only when n is at least 1 and the text at that n differs between the
// two behaviours, so at n of 2 a location appearing counts as a change. +CEREG lines also need EPS
// in the new behaviour.
std::string AtInterpreter::registrationChanged(const Behaviour& before, const Behaviour& after) const {
    std::string lines;
    if (cregN_ >= 1 && registration(before, false, cregN_) != registration(after, false, cregN_))
        lines += info("+CREG: " + registration(after, false, cregN_));
    if (after.eps && ceregN_ >= 1 &&
        registration(before, true, ceregN_) != registration(after, true, ceregN_))
        lines += info("+CEREG: " + registration(after, true, ceregN_));
    return lines;
}

// "+CREG: <n>,<stat>", plus the location when registration() adds it.
std::optional<Answer> AtInterpreter::cregRead(Command& c) {
    c.out += info("+CREG: " + std::to_string(cregN_) + "," + registration(c.b, false, cregN_));
    return std::nullopt;
}

// Setting n produces no line of its own; the unsolicited +CREG lines come from
// registrationChanged.
std::optional<Answer> AtInterpreter::cregWrite(Command& c) {
    const auto n = number(*c.value);
    if (!n || *n > 3)
        return finalResult(cmeError(kCmeOperationNotAllowed));
    cregN_ = *n;
    return std::nullopt;
}

// Without EPS every +CEREG form is plain ERROR, as for a modem that lacks the command.
std::optional<Answer> AtInterpreter::ceregKnown(Command& c) {
    if (!c.b.eps)
        return plainError(c);
    return std::nullopt;
}

std::optional<Answer> AtInterpreter::ceregRead(Command& c) {
    c.out += info("+CEREG: " + std::to_string(ceregN_) + "," + registration(c.b, true, ceregN_));
    return std::nullopt;
}

std::optional<Answer> AtInterpreter::ceregWrite(Command& c) {
    const auto n = number(*c.value);
    if (!n || *n > 5)
        return finalResult(cmeError(kCmeOperationNotAllowed));
    ceregN_ = *n;
    return std::nullopt;
}

// +COPS: <mode>[,<format>,<oper>,<AcT>]: automatic selection, the long name.
std::optional<Answer> AtInterpreter::copsRead(Command& c) {
    if (registered(c.b.network))
        c.out += info("+COPS: 0,0,\"" + c.b.operatorName + "\"," + std::to_string(c.b.act));
    else
        c.out += info("+COPS: 0");
    return std::nullopt;
}

// What a modem says to a command it does not have.
std::optional<Answer> AtInterpreter::plainError(Command&) {
    return finalResult(final("ERROR"));
}

std::optional<Answer> AtInterpreter::cmgfRead(Command& c) {
    c.out += info("+CMGF: " + std::to_string(messageFormat(c.b)));
    return std::nullopt;
}

// 0 is accepted and 1 gets 303, while anything else, or a non-number, gets operation not allowed.
// The stored 0 lasts until ATZ or power-on clears cmgf_.
std::optional<Answer> AtInterpreter::cmgfWrite(Command& c) {
    const auto n = number(*c.value);
    if (!n || *n > 1)
        return finalResult(cmeError(kCmeOperationNotAllowed));
    if (*n != 0)
        return finalResult(cmsError(kCmsOperationNotSupported));  // PDU mode only
    cmgf_ = 0;
    return std::nullopt;
}

std::optional<Answer> AtInterpreter::cscaRead(Command& c) {
    c.out += info("+CSCA: " + smsc(c.b));
    return std::nullopt;
}

// Kept verbatim, quotes and type included, and returned as given by +CSCA?; only an empty value is
// refused.
std::optional<Answer> AtInterpreter::cscaWrite(Command& c) {
    const std::string_view address = trim(*c.value);
    if (address.empty())
        return finalResult(cmeError(kCmeOperationNotAllowed));
    smsc_ = std::string(address);
    return std::nullopt;
}

// Without +CNMI support the command is treated as unknown.
std::optional<Answer> AtInterpreter::cnmiSupported(Command& c) {
    if (c.b.cnmi == CnmiSupport::None)
        return finalResult(cmeError(kCmeUnknown));
    return std::nullopt;
}

// The five settings in order: mode, mt, bm, ds, bfr.
std::optional<Answer> AtInterpreter::cnmiRead(Command& c) {
    c.out += info("+CNMI: " + std::to_string(cnmi_[0]) + "," + std::to_string(cnmi_[1]) + "," +
                  std::to_string(cnmi_[2]) + "," + std::to_string(cnmi_[3]) + "," + std::to_string(cnmi_[4]));
    return std::nullopt;
}

// Only the <ds> range depends on the support level: Full allows 0-2, StoredReports 0 and 2, and
// any other level only 0.
std::optional<Answer> AtInterpreter::cnmiTest(Command& c) {
    const char* dsRange = c.b.cnmi == CnmiSupport::Full            ? "(0-2)"
                          : c.b.cnmi == CnmiSupport::StoredReports ? "(0,2)"
                                                                   : "(0)";
    c.out += info(std::string("+CNMI: (0-2),(0,1),(0),") + dsRange + ",(0,1)");
    return std::nullopt;
}

// Empty fields keep the current value, and nothing is stored unless all five pass together. For
// example, from {2,1,0,0,0}, "AT+CNMI=,,,2" gives {2,1,0,2,0} under StoredReports, but gets 303
// under MessagesOnly, and cnmi_ is unchanged. A bare "AT+CNMI=" changes nothing and ends in OK.
std::optional<Answer> AtInterpreter::cnmiWrite(Command& c) {
    const auto fields = numbers(*c.value);
    if (!fields || fields->size() > 5)
        return cnmiMalformed(c);
    std::array<int, 5> next = cnmi_;
    for (std::size_t i = 0; i < fields->size(); ++i)
        if ((*fields)[i] >= 0)
            next[i] = (*fields)[i];
    const int ds = next[3];
    const bool dsOk = ds == 0 || (ds == 1 && c.b.cnmi == CnmiSupport::Full) ||
                      (ds == 2 && c.b.cnmi != CnmiSupport::MessagesOnly);
    if (next[0] > 2 || next[1] > 1 || next[2] != 0 || !dsOk || next[4] > 1)
        return cnmiMalformed(c);
    cnmi_ = next;
    return std::nullopt;
}

std::optional<Answer> AtInterpreter::cnmiMalformed(Command&) {
    return finalResult(cmsError(kCmsOperationNotSupported));
}

// All three memories are SM and share one use figure.
std::optional<Answer> AtInterpreter::cpmsRead(Command& c) {
    const std::string use = storeUse(store_.size(), c.b);
    c.out += info("+CPMS: \"SM\"," + use + ",\"SM\"," + use + ",\"SM\"," + use);
    return std::nullopt;
}

// Each field must be SM, quoted or not and in any case, and at most three may be given. Anything
// else, including an empty value, gets 302. The reply always has three use pairs, however many
// memories were named.
std::optional<Answer> AtInterpreter::cpmsWrite(Command& c) {
    const std::string_view v = *c.value;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = v.find(',', start);
        std::string_view mem =
            trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
        if (mem.size() >= 2 && mem.front() == '"' && mem.back() == '"')
            mem = mem.substr(1, mem.size() - 2);
        if (upper(mem) != "SM" || ++count > 3)
            return finalResult(cmsError(kCmsOperationNotAllowed));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    const std::string use = storeUse(store_.size(), c.b);
    c.out += info("+CPMS: " + use + "," + use + "," + use);
    return std::nullopt;
}

// The guard for listing, reading and deleting: any other message format gets 302.
std::optional<Answer> AtInterpreter::pduModeOnly(Command& c) {
    // This modem lists, reads and deletes in PDU mode only.
    if (messageFormat(c.b) != 0)
        return finalResult(cmsError(kCmsOperationNotAllowed));
    return std::nullopt;
}

// A value must be 0 to 4, so "AT+CMGL=" with nothing after it gets 304. Stat 4 lists all. Each
// line shows the status before markRead, so an unread message is listed as 0 and is 1 afterwards.
std::optional<Answer> AtInterpreter::cmglList(Command& c) {
    int stat = 0;  // REC UNREAD when left out
    if (c.value) {
        const auto n = number(*c.value);
        if (!n || *n > 4)
            return finalResult(cmsError(kCmsInvalidPduParameter));
        stat = *n;
    }
    for (auto& [index, e] : store_) {
        if (stat != 4 && e.stat != stat)
            continue;
        c.out += entryLines("+CMGL", index, e);
        markRead(e);
    }
    return std::nullopt;
}

// The index must be 1 to capacity and in use; otherwise 321. As with +CMGL, the line shows the
// status from before the read.
std::optional<Answer> AtInterpreter::cmgrWrite(Command& c) {
    const auto n = number(*c.value);
    const auto it = n && *n >= 1 && *n <= storeCapacity(c.b) ? store_.find(*n) : store_.end();
    if (it == store_.end())
        return finalResult(cmsError(kCmsInvalidMemoryIndex));
    c.out += entryLines("+CMGR", 0, it->second);
    markRead(it->second);
    return std::nullopt;
}

// Lists the indexes in use, which gives "()" when the store is empty.
std::optional<Answer> AtInterpreter::cmgdTest(Command& c) {
    std::string indexes;
    for (const auto& [index, e] : store_)
        indexes += (indexes.empty() ? "" : ",") + std::to_string(index);
    c.out += info("+CMGD: (" + indexes + "),(0-4)");
    return std::nullopt;
}

// The index must be 0 to capacity; an empty one (-1) is refused. A missing or empty flag means 0.
// Flag 0 deletes that one index and refuses 0; a free index still ends in OK but records nothing.
// Flags 1 to 4 ignore the index.
std::optional<Answer> AtInterpreter::cmgdWrite(Command& c) {
    const auto fields = numbers(*c.value);
    if (!fields || fields->size() > 2 || (*fields)[0] < 0 || (*fields)[0] > storeCapacity(c.b))
        return finalResult(cmsError(kCmsInvalidMemoryIndex));
    const int flag = fields->size() == 2 ? std::max(0, (*fields)[1]) : 0;
    if (flag > 4)
        return finalResult(cmsError(kCmsInvalidPduParameter));
    if (flag == 0) {
        if ((*fields)[0] < 1)
            return finalResult(cmsError(kCmsInvalidMemoryIndex));
        if (store_.erase((*fields)[0]))  // an empty index is deleted too: OK
            c.step.deleted.push_back((*fields)[0]);
        return std::nullopt;
    }
    // 1 read, 2 read and sent, 3 read, sent and unsent, 4 all (27.005 3.5.4).
    for (auto it = store_.begin(); it != store_.end();) {
        const int st = it->second.stat;
        // Flag 1 removes stat 1, flag 2 also stat 3, flag 3 also stat 2, and flag 4 everything.
        // Unread messages go only with flag 4.
        const bool gone = flag == 4 || st == 1 || (flag >= 2 && st == 3) || (flag >= 3 && st == 2);
        if (gone) {
            c.step.deleted.push_back(it->first);
            it = store_.erase(it);
        } else {
            ++it;
        }
    }
    return std::nullopt;
}

// pduSendIndex_ numbers this send for the Behaviour's hangupOnSend, failSend and silentAfterPdu,
// which pduEnd compares against it. A refused command takes a number too.
std::optional<Answer> AtInterpreter::cmgsWrite(Command& c) {
    // Every send command counts, also one refused before its prompt.
    c.step.sendCommand = true;
    pduSendIndex_ = ++sendCount_;
    auto refuse = [&](int code, bool cme) { return refuseSend(c.step, true, code, cme); };
    // As the dialect writes it; the client types after it.
    const Answer prompt{c.b.speaks(Dialect::BarePrompt)        ? "\r\n>"
                        : c.b.speaks(Dialect::BlankLinePrompt) ? "\r\n\r\n> "
                                                               : "\r\n> ",
                        false};
    // Text mode is used only with a non-zero format, the Reboot dialect and a ready SIM. Otherwise
    // the PDU path runs and refuses at its format check. For example, AT+CMGS="+123",145 sets the
    // destination to +123. The command must end the line, and pdu_ then collects the text.
    if (messageFormat(c.b) != 0 && c.b.speaks(Dialect::Reboot) && simNotReady(c.b) == 0) {
        // Text mode: AT+CMGS=<da>[,<toda>], the text to that number (27.005 3.5.1).
        std::string_view da = trim(c.value->substr(0, c.value->find(',')));
        if (da.size() >= 2 && da.front() == '"' && da.back() == '"')
            da = da.substr(1, da.size() - 2);
        if (da.empty() || !c.rest.empty())
            return refuse(kCmsInvalidTextParameter, false);
        textDestination_ = std::string(da);
        pdu_.clear();
        mode_ = Mode::Text;
        return prompt;
    }
    // The checks run in order: length, line end, SIM, format, range, standing refusals. For
    // example, AT+CMGS=200 with a ready SIM in PDU mode gets 304.
    const auto n = number(*c.value);
    if (!n)
        return refuse(kCmeUnknown, true);
    if (!c.rest.empty())
        return refuse(kCmeOperationNotAllowed, true);  // must end the line
    if (const int code = simNotReady(c.b))
        return refuse(code, false);
    // Text mode would take a number here: this modem only speaks PDU mode.
    if (messageFormat(c.b) != 0)
        return refuse(kCmsOperationNotAllowed, false);
    if (*n < kMinTpdu || *n > kMaxTpdu)
        return refuse(kCmsInvalidPduParameter, false);
    // A standing refusal is taken only after every local check has passed.
    if (refusals_)
        if (const auto standing = refusals_->takeForCommand())
            return refuse(standing->code, standing->cme);
    // pduEnd compares this with the decoded TPDU's octet count.
    pduLength_ = *n;
    pdu_.clear();
    pduBad_ = false;
    mode_ = Mode::Pdu;
    return prompt;
}

// E0 turns echo off, E1 turns it on, and a higher number is refused. An explicit setting overrides
// the Behaviour's default until ATZ.
std::optional<Answer> AtInterpreter::echo(Command& c) {
    if (c.number > 1)
        return finalResult(cmeError(kCmeOperationNotAllowed));
    echo_ = (c.number == 1);
    return std::nullopt;
}

// Only the settings restoreSettings covers; the SIM, the store and the service centre stay.
std::optional<Answer> AtInterpreter::reset(Command&) {
    restoreSettings();
    return std::nullopt;
}

// Verbose results, results shown: the only form this modem speaks.
std::optional<Answer> AtInterpreter::verbose(Command& c) {
    if (c.number != 1)
        return finalResult(cmeError(kCmeOperationNotAllowed));
    return std::nullopt;
}

// Only Q0 is accepted.
std::optional<Answer> AtInterpreter::quiet(Command& c) {
    if (c.number != 0)
        return finalResult(cmeError(kCmeOperationNotAllowed));
    return std::nullopt;
}

// S-registers: accept settings, read back zero.
std::optional<Answer> AtInterpreter::sRegister(Command& c) {
    if (startsWith(c.rest, "?")) {
        c.out += info("000");
        c.taken = 1;
        return std::nullopt;
    }
    if (!startsWith(c.rest, "="))
        return finalResult(cmeError(kCmeUnknown));
    c.taken = 1;
    while (c.taken < c.rest.size() && isDigit(c.rest[c.taken]))
        ++c.taken;
    return std::nullopt;
}

void AtInterpreter::pduEnd(const Behaviour& b, Step& step) {
    // Back in command mode before any return, and pdu_ is emptied by the swap, so every outcome
    // leaves a clean state.
    mode_ = Mode::Command;
    std::string hex;
    hex.swap(pdu_);
    std::optional<sms::pdu::DecodedSubmit> decoded;
    // Decoding is tried only for clean hex of even length.
    if (!pduBad_ && hex.size() % 2 == 0)
        decoded = sms::pdu::decodeSubmitHex(hex);
    // For example, AT+CMGS=17 with a PDU whose TPDU has 18 octets is invalid and gets 304.
    const bool valid = decoded && decoded->tpduOctets == static_cast<std::size_t>(pduLength_);
    // A scripted hangup produces no answer at all. step.lost carries the message only when it was
    // valid.
    if (b.hangupOnSend > 0 && pduSendIndex_ == b.hangupOnSend) {
        step.hangup = true;
        if (valid)
            step.lost = std::move(decoded);
        return;
    }
    if (!valid) {
        step.answers.push_back(
            refuseSend(step, false, kCmsInvalidPduParameter, false, decoded ? &*decoded : nullptr));
        return;
    }
    // The Behaviour's code is used as it stands; a negative one becomes plain ERROR in refuseSend.
    if (b.failSend > 0 && pduSendIndex_ == b.failSend) {
        step.answers.push_back(refuseSend(step, false, b.cmsError, false, &*decoded));
        return;
    }
    // Not registered: there is no network to take it.
    if (!registered(b.network)) {
        step.answers.push_back(refuseSend(step, false, kCmsNoNetworkService, false, &*decoded));
        return;
    }
    // No service centre in the PDU and none on the SIM: nowhere to send it.
    if (decoded->smsc.empty() && smsc(b).substr(0, 2) == "\"\"") {
        step.answers.push_back(refuseSend(step, false, kCmsSmscAddressUnknown, false, &*decoded));
        return;
    }
    if (refusals_) {
        if (const auto standing = refusals_->takeForPdu(decoded->destination)) {
            step.answers.push_back(refuseSend(step, false, standing->code, standing->cme, &*decoded));
            return;
        }
    }
    // accepted runs before the mute check, so a silent send still uses up a reference and fills
    // step.accepted.
    Answer answer = accepted(b, step, std::move(*decoded));
    if (b.silentAfterPdu > 0 && pduSendIndex_ == b.silentAfterPdu) {
        // The network has it; the modem never says so.
        step.mute = true;
        return;
    }
    step.answers.push_back(std::move(answer));
}

// Text sends skip every PDU check and scripted failure: whatever was typed, up to kMaxText, goes
// to the destination from AT+CMGS.
void AtInterpreter::textEnd(const Behaviour& b, Step& step) {
    mode_ = Mode::Command;
    sms::pdu::DecodedSubmit part;
    part.destination = textDestination_;
    part.text.swap(pdu_);
    step.answers.push_back(accepted(b, step, std::move(part)));
}

// The reference wraps within 0 to 255: for example, 255 is given and the next is 0. The answer is
// "+CMGS: <mr>", optionally a blank line, then OK.
Answer AtInterpreter::accepted(const Behaviour& b, Step& step, sms::pdu::DecodedSubmit part) {
    const int mr = nextMr_;
    nextMr_ = (nextMr_ + 1) % 256;
    step.accepted = std::move(part);
    step.mr = mr;
    // Some modems put an empty line between the reference and OK.
    const std::string gap = b.speaks(Dialect::BlankLineAfterCmgs) ? "\r\n" : "";
    return {info("+CMGS: " + std::to_string(mr)) + gap + final("OK"), true};
}

}  // namespace modemsim
