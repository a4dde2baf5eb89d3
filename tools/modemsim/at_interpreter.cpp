#include "tools/modemsim/at_interpreter.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace modemsim {
namespace {

constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;
constexpr char kBackspace = 0x08;

// TS 27.005 3.2.5 and TS 27.007 9.2 codes used here.
constexpr int kCmeOperationNotAllowed = 3;
constexpr int kCmeSimPinRequired = 11;
constexpr int kCmeUnknown = 100;
constexpr int kCmsOperationNotAllowed = 302;
constexpr int kCmsOperationNotSupported = 303;
constexpr int kCmsInvalidPduParameter = 304;
constexpr int kCmsSimPinRequired = 311;
constexpr int kCmsInvalidMemoryIndex = 321;

// SMS-SUBMIT TPDU bounds: FO, MR, empty DA, PID, DCS, UDL at the least;
// a 20-digit DA, a 7-octet validity period and 140 octets of user data at most.
constexpr int kMinTpdu = 7;
constexpr int kMaxTpdu = 164;

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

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

std::string info(std::string_view line) {
    std::string s = "\r\n";
    s += line;
    s += "\r\n";
    return s;
}

std::string final(std::string_view code) {
    return info(code);
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

bool AtInterpreter::echoOn(const Behaviour& behaviour) const {
    return echo_.value_or(behaviour.echo);
}

void AtInterpreter::lineDropped() {
    mode_ = Mode::Command;
    line_.clear();
    lineOverflow_ = false;
    pdu_.clear();
    pduBad_ = false;
}

void AtInterpreter::powerOn() {
    lineDropped();
    pduLength_ = 0;
    echo_.reset();
    cmgf_.reset();
    cmee_ = 0;
    pinEntered_ = false;
    cnmi_ = {};
}

std::string AtInterpreter::cmeError(int code) const {
    if (cmee_ == 0)
        return final("ERROR");
    if (cmee_ == 2) {
        switch (code) {
            case kCmeOperationNotAllowed:
                return final("+CME ERROR: operation not allowed");
            case kCmeSimPinRequired:
                return final("+CME ERROR: SIM PIN required");
            case kCmeUnknown:
                return final("+CME ERROR: unknown");
            default:
                break;
        }
    }
    return final("+CME ERROR: " + std::to_string(code));
}

// Message service failures are reported as +CMS ERROR whatever AT+CMEE says.
std::string AtInterpreter::cmsError(int code) {
    return final("+CMS ERROR: " + std::to_string(code));
}

void AtInterpreter::feed(char c, const Behaviour& b, Step& step) {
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

    if (echoOn(b))
        step.echo += c;
    if (c == '\r') {
        std::string line;
        line.swap(line_);
        bool overflow = lineOverflow_;
        lineOverflow_ = false;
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
        lineOverflow_ = true;
    }
}

void AtInterpreter::commandLine(std::string_view raw, const Behaviour& b, Step& step) {
    // A command starts at the first "AT"; what comes before it is line noise,
    // and a line without one is no command at all.
    const std::string uraw = upper(raw);
    const std::size_t at = uraw.find("AT");
    if (at == std::string::npos)
        return;
    std::string_view line = trim(raw.substr(at));
    const std::string body = std::string(line.substr(2));
    const std::string ubody = upper(body);

    std::string out;  // information responses collected so far
    auto fail = [&](std::string err) { step.answers.push_back({out + err, true}); };
    bool pinLocked = b.requirePin && !pinEntered_;

    std::size_t pos = 0;
    while (pos < ubody.size()) {
        char c = ubody[pos];
        if (c == ' ' || c == ';') {
            ++pos;
            continue;
        }
        if (c == '+') {
            std::size_t end = ubody.find(';', pos);
            if (end == std::string::npos)
                end = ubody.size();
            const std::string cmd = ubody.substr(pos, end - pos);
            const std::string arg = body.substr(pos, end - pos);  // original case, for values
            pos = end;
            auto valueOf = [&](std::string_view name) -> std::optional<std::string_view> {
                if (cmd.size() > name.size() + 1 && cmd.compare(0, name.size(), name) == 0 &&
                    cmd[name.size()] == '=') {
                    return std::string_view(arg).substr(name.size() + 1);
                }
                return std::nullopt;
            };

            if (cmd == "+CGMM" || cmd == "+GMM") {
                out += info(b.model);
            } else if (cmd == "+CGMI" || cmd == "+GMI") {
                out += info("MODEMSIM");
            } else if (cmd == "+CGMR" || cmd == "+GMR") {
                out += info("1.0");
            } else if (cmd == "+CGSN" || cmd == "+GSN") {
                out += info("356938035643809");
            } else if (cmd == "+CSQ") {
                out += info("+CSQ: " + std::to_string(b.signal) + ",99");
            } else if (cmd == "+CSQ=?") {
                out += info("+CSQ: (0-31,99),(0-7,99)");
            } else if (cmd == "+CMEE?") {
                out += info("+CMEE: " + std::to_string(cmee_));
            } else if (cmd == "+CMEE=?") {
                out += info("+CMEE: (0-2)");
            } else if (auto v = valueOf("+CMEE")) {
                auto n = number(*v);
                if (!n || *n > 2)
                    return fail(cmeError(kCmeOperationNotAllowed));
                cmee_ = *n;
            } else if (cmd == "+CPIN?") {
                out += info(pinLocked ? "+CPIN: SIM PIN" : "+CPIN: READY");
            } else if (auto v = valueOf("+CPIN")) {
                if (!pinLocked || trim(*v).empty())
                    return fail(cmeError(kCmeOperationNotAllowed));
                pinEntered_ = true;
                pinLocked = false;
            } else if (cmd == "+CMGF?") {
                out += info("+CMGF: " + std::to_string(cmgf_.value_or(b.textModeAtPowerOn ? 1 : 0)));
            } else if (cmd == "+CMGF=?") {
                out += info("+CMGF: (0)");
            } else if (auto v = valueOf("+CMGF")) {
                auto n = number(*v);
                if (!n || *n > 1)
                    return fail(cmeError(kCmeOperationNotAllowed));
                if (*n != 0)
                    return fail(cmsError(kCmsOperationNotSupported));  // PDU mode only
                cmgf_ = 0;
            } else if (cmd == "+CSCA?") {
                out += info("+CSCA: " + smsc_);
            } else if (auto v = valueOf("+CSCA")) {
                if (trim(*v).empty())
                    return fail(cmeError(kCmeOperationNotAllowed));
                smsc_ = std::string(trim(*v));
            } else if (cmd == "+CREG?") {
                out += info("+CREG: 0,1");
            } else if (cmd.rfind("+CNMI", 0) == 0 || cmd.rfind("+CPMS", 0) == 0 ||
                       cmd.rfind("+CMGL", 0) == 0 || cmd.rfind("+CMGR", 0) == 0 ||
                       cmd.rfind("+CMGD", 0) == 0) {
                if (!storeCommand(cmd, arg, b, out, step, fail))
                    return;
            } else if (valueOf("+CREG") || valueOf("+CSCS") || valueOf("+CSMS")) {
                // accepted and not acted upon: the sim keeps its lines as they are
            } else if (cmd == "+CMGS=?") {
                // supported
            } else if (auto v = valueOf("+CMGS")) {
                // Every send command counts, also one refused before its prompt.
                step.sendCommand = true;
                pduSendIndex_ = ++sendCount_;
                auto refuse = [&](std::string err) {
                    step.sendRefused = true;
                    fail(std::move(err));
                };
                auto n = number(*v);
                if (!n)
                    return refuse(cmeError(kCmeUnknown));
                if (pos < ubody.size())
                    return refuse(cmeError(kCmeOperationNotAllowed));  // must end the line
                if (pinLocked)
                    return refuse(cmsError(kCmsSimPinRequired));
                // Text mode would take a number here: this modem only speaks PDU mode.
                if (cmgf_.value_or(b.textModeAtPowerOn ? 1 : 0) != 0)
                    return refuse(cmsError(kCmsOperationNotAllowed));
                if (*n < kMinTpdu || *n > kMaxTpdu)
                    return refuse(cmsError(kCmsInvalidPduParameter));
                pduLength_ = *n;
                pdu_.clear();
                pduBad_ = false;
                mode_ = Mode::Pdu;
                step.answers.push_back({out + "\r\n> ", false});
                return;
            } else {
                return fail(cmeError(kCmeUnknown));
            }
            continue;
        }

        // Basic commands: a letter (or &letter) and an optional number.
        std::string name(1, c);
        ++pos;
        if (c == '&' && pos < ubody.size())
            name += ubody[pos++];
        std::size_t digits = pos;
        while (digits < ubody.size() && std::isdigit(static_cast<unsigned char>(ubody[digits])))
            ++digits;
        std::optional<int> value;
        if (digits > pos)
            value = number(std::string_view(ubody).substr(pos, digits - pos));
        pos = digits;
        const int v = value.value_or(0);

        if (name == "E") {
            if (v > 1)
                return fail(cmeError(kCmeOperationNotAllowed));
            echo_ = (v == 1);
        } else if (name == "I") {
            out += info(b.model);
        } else if (name == "Z") {
            echo_.reset();
            cmgf_.reset();
            cmee_ = 0;
            cnmi_ = {};
        } else if (name == "V" || name == "Q") {
            // Verbose results, results shown: the only form this modem speaks.
            if ((name == "V" && v != 1) || (name == "Q" && v != 0))
                return fail(cmeError(kCmeOperationNotAllowed));
        } else if (name == "&F" || name == "&W" || name == "&C" || name == "&D" || name == "X") {
            if (name == "&F") {
                echo_.reset();
                cmgf_.reset();
                cmee_ = 0;
                cnmi_ = {};
            }
        } else if (name == "S") {
            // S-registers: accept settings, read back zero.
            std::size_t p = pos;
            if (p < ubody.size() && ubody[p] == '?') {
                out += info("000");
                pos = p + 1;
            } else if (p < ubody.size() && ubody[p] == '=') {
                ++p;
                while (p < ubody.size() && std::isdigit(static_cast<unsigned char>(ubody[p])))
                    ++p;
                pos = p;
            } else {
                return fail(cmeError(kCmeUnknown));
            }
        } else {
            return fail(cmeError(kCmeUnknown));
        }
    }
    step.answers.push_back({out + final("OK"), true});
}

std::optional<int> AtInterpreter::store(std::string pdu, int stat, int capacity) {
    for (int index = 1; index <= capacity; ++index) {
        if (!store_.count(index)) {
            store_[index] = {stat, std::move(pdu)};
            return index;
        }
    }
    return std::nullopt;
}

namespace {

// The numbers of "a,b,c": nothing when one is not a number (an empty one is
// -1: left out).
std::optional<std::vector<int>> numbers(std::string_view list) {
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

// The TPDU octets of a PDU-mode hex: all but the service centre field.
int tpduOctets(const std::string& pdu) {
    int smsc = 0;
    std::from_chars(pdu.data(), pdu.data() + std::min<std::size_t>(2, pdu.size()), smsc, 16);
    return static_cast<int>(pdu.size() / 2) - 1 - smsc;
}

}  // namespace

bool AtInterpreter::storeCommand(const std::string& cmd, std::string_view arg, const Behaviour& b,
                                 std::string& out, Step& step, const std::function<void(std::string)>& fail) {
    const int capacity = std::clamp(b.storeCapacity, 1, 255);
    const bool pduMode = cmgf_.value_or(b.textModeAtPowerOn ? 1 : 0) == 0;
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
        if (cmd.size() > name.size() && cmd.compare(0, name.size(), name) == 0 && cmd[name.size()] == '=')
            return arg.substr(name.size() + 1);
        return std::nullopt;
    };
    const std::string used = std::to_string(store_.size()) + "," + std::to_string(capacity);

    if (cmd.rfind("+CNMI", 0) == 0) {
        if (b.cnmi == CnmiSupport::None) {
            fail(cmeError(kCmeUnknown));
            return false;
        }
        if (cmd == "+CNMI?") {
            out += info("+CNMI: " + std::to_string(cnmi_[0]) + "," + std::to_string(cnmi_[1]) + "," +
                        std::to_string(cnmi_[2]) + "," + std::to_string(cnmi_[3]) + "," +
                        std::to_string(cnmi_[4]));
            return true;
        }
        const char* dsRange = b.cnmi == CnmiSupport::Full            ? "(0-2)"
                              : b.cnmi == CnmiSupport::StoredReports ? "(0,2)"
                                                                     : "(0)";
        if (cmd == "+CNMI=?") {
            out += info(std::string("+CNMI: (0-2),(0,1),(0),") + dsRange + ",(0,1)");
            return true;
        }
        const auto v = value("+CNMI");
        const auto fields = v ? numbers(*v) : std::nullopt;
        if (!fields || fields->size() > 5) {
            fail(cmsError(kCmsOperationNotSupported));
            return false;
        }
        std::array<int, 5> next = cnmi_;
        for (std::size_t i = 0; i < fields->size(); ++i)
            if ((*fields)[i] >= 0)
                next[i] = (*fields)[i];
        const int ds = next[3];
        const bool dsOk = ds == 0 || (ds == 1 && b.cnmi == CnmiSupport::Full) ||
                          (ds == 2 && b.cnmi != CnmiSupport::MessagesOnly);
        if (next[0] > 2 || next[1] > 1 || next[2] != 0 || !dsOk || next[4] > 1) {
            fail(cmsError(kCmsOperationNotSupported));
            return false;
        }
        cnmi_ = next;
        return true;
    }
    if (cmd.rfind("+CPMS", 0) == 0) {
        if (cmd == "+CPMS?") {
            out += info("+CPMS: \"SM\"," + used + ",\"SM\"," + used + ",\"SM\"," + used);
            return true;
        }
        if (cmd == "+CPMS=?") {
            out += info("+CPMS: (\"SM\"),(\"SM\"),(\"SM\")");
            return true;
        }
        const auto v = value("+CPMS");
        if (!v) {
            fail(cmeError(kCmeUnknown));
            return false;
        }
        std::size_t count = 0;
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = v->find(',', start);
            std::string_view mem =
                trim(v->substr(start, comma == std::string_view::npos ? v->npos : comma - start));
            if (mem.size() >= 2 && mem.front() == '"' && mem.back() == '"')
                mem = mem.substr(1, mem.size() - 2);
            if (upper(mem) != "SM" || ++count > 3) {
                fail(cmsError(kCmsOperationNotAllowed));
                return false;
            }
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
        out += info("+CPMS: " + used + "," + used + "," + used);
        return true;
    }
    if (!pduMode) {
        fail(cmsError(kCmsOperationNotAllowed));  // this modem lists and reads in PDU mode only
        return false;
    }
    auto entryLine = [&](const char* name, int index, const StoreEntry& e) {
        std::string head = std::string(name) + ": ";
        if (index > 0)
            head += std::to_string(index) + ",";
        out +=
            info(head + std::to_string(e.stat) + ",," + std::to_string(tpduOctets(e.pdu))) + e.pdu + "\r\n";
    };
    // Reading a received message marks it read (27.005 3.4.2, 3.4.3).
    auto markRead = [](StoreEntry& e) {
        if (e.stat == 0)
            e.stat = 1;
    };
    if (cmd == "+CMGL=?") {
        out += info("+CMGL: (0-4)");
        return true;
    }
    if (cmd == "+CMGL" || value("+CMGL")) {
        int stat = 0;  // REC UNREAD when left out
        if (const auto v = value("+CMGL")) {
            const auto n = number(*v);
            if (!n || *n > 4) {
                fail(cmsError(kCmsInvalidPduParameter));
                return false;
            }
            stat = *n;
        }
        for (auto& [index, e] : store_) {
            if (stat != 4 && e.stat != stat)
                continue;
            entryLine("+CMGL", index, e);
            markRead(e);
        }
        return true;
    }
    if (const auto v = value("+CMGR")) {
        const auto n = number(*v);
        if (!n || *n < 1 || *n > capacity) {
            fail(cmsError(kCmsInvalidMemoryIndex));
            return false;
        }
        const auto it = store_.find(*n);
        if (it == store_.end()) {
            fail(cmsError(kCmsInvalidMemoryIndex));
            return false;
        }
        entryLine("+CMGR", 0, it->second);
        markRead(it->second);
        return true;
    }
    if (cmd == "+CMGD=?") {
        std::string indexes;
        for (const auto& [index, e] : store_)
            indexes += (indexes.empty() ? "" : ",") + std::to_string(index);
        out += info("+CMGD: (" + indexes + "),(0-4)");
        return true;
    }
    if (const auto v = value("+CMGD")) {
        const auto fields = numbers(*v);
        if (!fields || fields->size() > 2 || (*fields)[0] < 0 || (*fields)[0] > capacity) {
            fail(cmsError(kCmsInvalidMemoryIndex));
            return false;
        }
        const int flag = fields->size() == 2 ? std::max(0, (*fields)[1]) : 0;
        if (flag > 4) {
            fail(cmsError(kCmsInvalidPduParameter));
            return false;
        }
        if (flag == 0) {
            if ((*fields)[0] < 1) {
                fail(cmsError(kCmsInvalidMemoryIndex));
                return false;
            }
            if (store_.erase((*fields)[0]))  // an empty index is deleted too: OK
                step.deleted.push_back((*fields)[0]);
            return true;
        }
        // 1 read, 2 read and sent, 3 read, sent and unsent, 4 all (27.005 3.5.4).
        for (auto it = store_.begin(); it != store_.end();) {
            const int st = it->second.stat;
            const bool gone = flag == 4 || st == 1 || (flag >= 2 && st == 3) || (flag >= 3 && st == 2);
            if (gone) {
                step.deleted.push_back(it->first);
                it = store_.erase(it);
            } else {
                ++it;
            }
        }
        return true;
    }
    fail(cmeError(kCmeUnknown));
    return false;
}

void AtInterpreter::pduEnd(const Behaviour& b, Step& step) {
    mode_ = Mode::Command;
    std::string hex;
    hex.swap(pdu_);
    std::optional<sms::pdu::DecodedSubmit> decoded;
    if (!pduBad_ && hex.size() % 2 == 0)
        decoded = sms::pdu::decodeSubmitHex(hex);
    const bool valid = decoded && decoded->tpduOctets == static_cast<std::size_t>(pduLength_);
    if (b.hangupOnSend > 0 && pduSendIndex_ == b.hangupOnSend) {
        step.hangup = true;
        if (valid)
            step.lost = std::move(decoded);
        return;
    }
    if (!valid) {
        step.sendRefused = true;
        step.answers.push_back({cmsError(kCmsInvalidPduParameter), true});
        return;
    }
    if (b.failSend > 0 && pduSendIndex_ == b.failSend) {
        step.sendRefused = true;
        step.answers.push_back({cmsError(b.cmsError), true});
        return;
    }
    const int mr = nextMr_;
    nextMr_ = (nextMr_ + 1) % 256;
    step.accepted = std::move(decoded);
    step.mr = mr;
    if (b.silentAfterPdu > 0 && pduSendIndex_ == b.silentAfterPdu) {
        // The network has it; the modem never says so.
        step.mute = true;
        return;
    }
    step.answers.push_back({info("+CMGS: " + std::to_string(mr)) + final("OK"), true});
}

}  // namespace modemsim
