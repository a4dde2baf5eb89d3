/*
 * Parses what a modem sends back: the lines of a reply to one command, the lines it sends unasked,
 * and the information lines of particular commands. recogniseReply walks the complete lines of the
 * channel's buffer. It drops echo, noise, blank and unsolicited lines, collects information lines,
 * and stops at the first final result that is not taken as owed to an earlier command.
 * UnsolicitedReader::take cuts event lines, and the PDU line after a header that announces one,
 * out of the same buffer. It keeps such a header across calls until its PDU arrives. The two
 * tables drive all matching, and the command parsers check ranges and return nullopt on anything
 * outside them.
 */
#include "modem/at_parse.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "modem/pdu/utf8.h"

namespace sms::at {
namespace {

constexpr std::string_view kBlanks = " \t";

// ASCII-only case folding, used for the echo: a modem that echoes "at+csq" still matches the
// command "AT+CSQ".
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

struct FinalEntry {
    std::string_view text;
    bool prefix;  // the text starts the line (an <err> follows) rather than being all of it
    Final kind;
};

// V.250 5.7.1 and 27.007 9.2 / 27.005 3.2.5: the final results a command of
// ours can end with. The prompt is listed too but only counts when awaited.
constexpr std::array<FinalEntry, 5> kFinals = {{
    {"OK", false, Final::Ok},
    {"ERROR", false, Final::Error},
    {"+CME ERROR:", true, Final::CmeError},
    {"+CMS ERROR:", true, Final::CmsError},
    {">", true, Final::Prompt},
}};

// kind Other marks a line that is recognised but never queued as an event; pduFollows says the
// next line is the hex PDU; simReady marks start-up lines that also follow a PIN entry and so stop
// counting once afterPin is set.
struct UnsolicitedEntry {
    std::string_view text;
    bool prefix;
    UnsolicitedKind kind = UnsolicitedKind::Other;
    bool pduFollows = false;
    bool startUp = false;
    bool simReady = false;
};

using K = UnsolicitedKind;
// The table's entries are positional, so these named trues show which of the last two flags is
// being set.
constexpr bool kStartUp = true;
constexpr bool kSimReady = true;

// Lines a modem sends unasked: calls, new messages and reports, network
// registration, signal and indicator events, and what modems of several
// makers say once they have started (RDY, +CFUN: 1, +CPIN: READY, Call
// Ready, SMS Ready, ^SYSSTART, +PBREADY), which says that settings made
// before are gone. "+CDSI:" stands before "+CDS:" only for reading; the
// colon keeps them apart.
constexpr UnsolicitedEntry kUnsolicited[] = {
    {"RING", false},
    {"NO CARRIER", false},
    {"+CRING:", true},
    {"+CLIP:", true},
    {"+CCWA:", true},
    {"+CMTI:", true, K::NewMessage},
    {"+CMT:", true, K::Message, true},
    {"+CDSI:", true, K::StoredReport},
    {"+CDS:", true, K::Report, true},
    {"+CBMI:", true},
    {"+CBM:", true, K::Broadcast, true},
    {"+CREG:", true},
    {"+CGREG:", true},
    {"+CEREG:", true},
    {"+CUSD:", true},
    {"+CIEV:", true},
    {"+CSSI:", true},
    {"+CSSU:", true},
    {"+CTZV:", true},
    {"+CGEV:", true},
    {"^RSSI:", true},
    {"^BOOT:", true},
    {"^MODE:", true},
    {"^SIMST:", true},
    {"^SRVST:", true},
    {"+QIND:", true},
    {"+STIN:", true},
    {"+PACSP", true},
    {"RDY", false, K::Other, false, kStartUp},
    {"+CFUN:", true, K::Other, false, kStartUp},
    {"+CPIN: READY", false, K::Other, false, kStartUp, kSimReady},
    {"+CPIN:", true, K::Other, false, kStartUp},
    {"Call Ready", false, K::Other, false, kStartUp, kSimReady},
    {"SMS Ready", false, K::Other, false, kStartUp, kSimReady},
    {"^SYSSTART", true, K::Other, false, kStartUp},
    {"+PBREADY", false, K::Other, false, kStartUp, kSimReady},
};

// Each octet takes two hex digits, so an odd length cannot be a PDU; an empty line is refused too.
bool isHexLine(std::string_view s) {
    if (s.empty() || s.size() % 2 != 0)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The TPDU octets a PDU-mode hex holds after its service centre field.
std::optional<int> tpduOctetsOf(std::string_view hex) {
    // The first octet gives the service centre field's length in octets. "00" then "0102" is 3
    // octets, so 3 - 1 - 0 = 2 TPDU octets. A first octet larger than what follows gives nullopt.
    if (!isHexLine(hex))
        return std::nullopt;
    int smsc = 0;
    std::from_chars(hex.data(), hex.data() + 2, smsc, 16);
    const int octets = static_cast<int>(hex.size() / 2);
    if (octets < 1 + smsc)
        return std::nullopt;
    return octets - 1 - smsc;
}

// "+CMTI: \"SM\",3" gives storage SM and index 3. Exactly two fields are needed, the storage must
// be 1 to 8 characters and the index 0 to 65535.
std::optional<StoredIndication> parseIndication(std::string_view line, std::string_view prefix) {
    line = trim(line);
    if (!startsWith(line, prefix))
        return std::nullopt;
    const auto fields = splitFields(line.substr(prefix.size()));
    if (fields.size() != 2)
        return std::nullopt;
    const std::string_view storage = unquote(fields[0]);
    const auto index = toInt(fields[1]);
    if (storage.empty() || storage.size() > 8 || !index || *index < 0 || *index > 65535)
        return std::nullopt;
    return StoredIndication{std::string(storage), *index};
}

// A PDU-mode entry header "<stat>,[<alpha>],<length>" (after "+CMGR: ") or
// "<index>,<stat>,[<alpha>],<length>" (after "+CMGL: ").
struct EntryHeader {
    int index = -1;
    int stat = 0;
    int length = 0;
};

// <stat> is read at its fixed place and <length> from the last field, so it does not matter
// whether <alpha> is there. "2,1,,24" with the index gives four fields: index 2, stat 1, length
// 24.
std::optional<EntryHeader> parseEntryHeader(std::string_view rest, bool withIndex) {
    const auto fields = splitFields(rest);
    const std::size_t base = withIndex ? 1 : 0;
    // <alpha> may be left out altogether or given empty.
    if (fields.size() < base + 2 || fields.size() > base + 3)
        return std::nullopt;
    EntryHeader h;
    if (withIndex) {
        const auto index = toInt(fields[0]);
        if (!index || *index < 0 || *index > 65535)
            return std::nullopt;
        h.index = *index;
    }
    const auto stat = toInt(fields[base]);
    const auto length = toInt(fields.back());
    if (!stat || *stat < 0 || *stat > 3 || !length || *length < 1 || *length > 255)
        return std::nullopt;
    h.stat = *stat;
    h.length = *length;
    return h;
}

// The read form gives groups of name, used and total; the write form gives groups of used and
// total. There are up to three groups, one for each store. "+CPMS: \"SM\",5,30,\"SM\",5,30" gives
// six fields, so two stores.
std::optional<std::vector<CpmsStore>> parseCpms(std::string_view line, bool withNames) {
    line = trim(line);
    if (!startsWith(line, "+CPMS:"))
        return std::nullopt;
    const auto fields = splitFields(line.substr(6));
    const std::size_t width = withNames ? 3 : 2;
    if (fields.empty() || fields.size() % width != 0 || fields.size() > 3 * width)
        return std::nullopt;
    std::vector<CpmsStore> stores;
    for (std::size_t i = 0; i < fields.size(); i += width) {
        CpmsStore store;
        if (withNames) {
            store.storage = std::string(unquote(fields[i]));
            if (store.storage.empty())
                return std::nullopt;
        }
        // Counting from the group's end picks used and total whether or not a name leads the
        // group.
        const auto used = toInt(fields[i + width - 2]);
        const auto total = toInt(fields[i + width - 1]);
        if (!used || !total || *used < 0 || *total < 0 || *used > *total)
            return std::nullopt;
        store.used = *used;
        store.total = *total;
        stores.push_back(std::move(store));
    }
    return stores;
}

// The trimmed line is tried against kFinals in order. For CME/CMS, a non-negative number after the
// colon becomes the code; anything else, words or a negative value, is kept as words. "+CME ERROR:
// 10" gives code 10.
FinalMatch matchEntry(std::string_view line, bool promptAllowed) {
    line = trim(line);
    for (const FinalEntry& e : kFinals) {
        if (e.kind == Final::Prompt && !promptAllowed)
            continue;
        const bool hit = e.prefix ? startsWith(line, e.text) : line == e.text;
        if (!hit)
            continue;
        FinalMatch m;
        m.kind = e.kind;
        if (e.kind == Final::CmeError || e.kind == Final::CmsError) {
            const std::string_view err = trim(line.substr(e.text.size()));
            const auto code = toInt(err);
            if (code && *code >= 0)
                m.code = *code;
            else
                m.words = std::string(err);
        }
        return m;
    }
    return {};
}

}  // namespace

// Only spaces and tabs are cut, not CR or LF; a line of blanks gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The whole trimmed text must be the number. from_chars takes a leading '-' but not '+', and an
// empty string or an out-of-range value gives nullopt.
std::optional<int> toInt(std::string_view s) {
    s = trim(s);
    int value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// A comma inside double quotes does not split. There is always at least one field: an empty input
// or a trailing comma yields an empty field. Quotes stay on the fields, so "\"a,b\",3" gives
// "\"a,b\"" and "3".
std::vector<std::string_view> splitFields(std::string_view s) {
    std::vector<std::string_view> fields;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || (s[i] == ',' && !quoted)) {
            fields.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        } else if (s[i] == '"') {
            quoted = !quoted;
        }
    }
    return fields;
}

// Quotes are removed only as a pair at both ends.
std::string_view unquote(std::string_view s) {
    s = trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

FinalMatch matchFinalLine(std::string_view line) {
    return matchEntry(line, false);
}

// The first entry that matches wins, so "+CPIN: READY" stands before "+CPIN:" to carry simReady;
// any other +CPIN: line counts as start-up without it.
UnsolicitedMatch matchUnsolicited(std::string_view line) {
    line = trim(line);
    for (const UnsolicitedEntry& e : kUnsolicited)
        if (e.prefix ? startsWith(line, e.text) : line == e.text)
            return {true, e.kind, e.pduFollows, e.startUp, e.simReady};
    return {};
}

bool isUnsolicited(std::string_view line) {
    return matchUnsolicited(line).unsolicited;
}

// Only lines with a line end after them are looked at; the tail still coming in is not.
bool hasStartUpLine(std::string_view buffer, bool afterPin) {
    std::size_t pos = 0;
    for (std::size_t end; (end = buffer.find_first_of("\r\n", pos)) != std::string_view::npos; pos = end + 1)
        if (const UnsolicitedMatch m = matchUnsolicited(buffer.substr(pos, end - pos));
            m.startUp && !(afterPin && m.simReady))
            return true;
    return false;
}

// Lines matched as events of a kind other than Other are cut from the buffer. Other unsolicited
// lines stay there for recogniseReply to skip. awaiting_ outlives the call, so a PDU that arrives
// in a later read still joins its header.
void UnsolicitedReader::take(std::string& buffer, std::vector<UnsolicitedEvent>& out) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = buffer.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            return;  // a partial line waits for its end
        const std::string_view raw = std::string_view(buffer).substr(pos, end - pos);
        const std::string_view line = trim(raw);
        if (line.empty()) {
            pos = end + 1;
            continue;
        }
        if (awaiting_) {
            UnsolicitedEvent event = std::move(*awaiting_);
            awaiting_.reset();
            if (isHexLine(line) && line.size() <= kMaxPduHex) {
                event.pdu = std::string(line);
                out.push_back(std::move(event));
                // Only the line's text is erased and its line end stays at pos; pos += 1 steps
                // over it, and the lone line end later reads as a blank line.
                buffer.erase(pos, end - pos);
                pos += 1;
                continue;
            }
            // Not the PDU it announced: the header was noise; the line is left for the reply.
        }
        const UnsolicitedMatch m = matchUnsolicited(line);
        if (!m.unsolicited || m.kind == UnsolicitedKind::Other) {
            pos = end + 1;
            continue;
        }
        UnsolicitedEvent event{m.kind, std::string(line), {}};
        buffer.erase(pos, end - pos);
        pos += 1;
        if (m.pduFollows)
            awaiting_ = std::move(event);
        else
            out.push_back(std::move(event));
    }
}

// A control character other than tab, DEL, or bytes that are not valid UTF-8 make the whole line
// noise.
bool isNoise(std::string_view line) {
    for (char ch : line) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return true;
    }
    return !pdu::isValidUtf8(line);
}

Reply recogniseReply(std::string_view buffer, const Expect& expect) {
    Reply r;
    const std::string_view echoText = trim(expect.echo);
    // With no prefix expected, any final may end the reply. Otherwise a final ends it only once a
    // line with the prefix has been collected, and finals before that may be counted as stray.
    bool haveExpected = expect.prefix.empty();
    std::size_t pos = 0;
    bool firstSegment = true;
    // The bound is <= so the empty tail after the last line end is still looked at for a prompt.
    while (pos <= buffer.size()) {
        const std::size_t end = buffer.find_first_of("\r\n", pos);
        const bool complete = end != std::string_view::npos;
        const std::string_view raw = buffer.substr(pos, complete ? end - pos : std::string_view::npos);
        std::size_t next = complete ? end + 1 : buffer.size();
        // CR LF is taken as one line end, so consumed never leaves a lone LF at the front of the
        // buffer.
        if (complete && buffer[end] == '\r' && next < buffer.size() && buffer[next] == '\n')
            ++next;
        const std::string_view line = trim(raw);
        // The first segment has no line end before it within this buffer; an unrecognised line
        // there is skipped rather than kept as information.
        const bool framed = !firstSegment;
        firstSegment = false;

        // The prompt has no line end: it completes the reply where it stands.
        if (expect.prompt && !line.empty() && matchEntry(line, true).kind == Final::Prompt) {
            r.state = ReplyState::Done;
            r.final = Final::Prompt;
            r.consumed = next;
            return r;
        }
        if (!complete)
            return r;  // a partial line is never guessed at
        pos = next;
        if (line.empty() || isNoise(raw))
            continue;
        // The echo is never collected as information; it only sets echoed, which the channel reads
        // for restart signs.
        if (!echoText.empty() && equalsIgnoreCase(line, echoText)) {
            r.echoed = true;
            continue;
        }
        const bool isExpected = !expect.prefix.empty() && startsWith(line, expect.prefix);
        const bool alsoAnswer =
            std::any_of(expect.alsoAnswers.begin(), expect.alsoAnswers.end(),
                        [&](std::string_view p) { return !p.empty() && startsWith(line, p); });
        // A line with the expected prefix or one of alsoAnswers bypasses the unsolicited table, so
        // a "+CREG:" answer is not skipped. A skipped unsolicited line still records a start-up
        // sign.
        if (const UnsolicitedMatch u = isExpected || alsoAnswer ? UnsolicitedMatch{} : matchUnsolicited(line);
            u.unsolicited) {
            r.startUp = r.startUp || (u.startUp && !(expect.afterPin && u.simReady));
            continue;
        }

        const FinalMatch m = matchFinalLine(line);
        if (m.kind == Final::None) {
            if (!framed)
                continue;
            r.lines.emplace_back(line);
            haveExpected = haveExpected || isExpected;
            continue;
        }
        // Example: strays 1, prefix "+CSQ:", buffer "OK\r\n+CSQ: 20,0\r\nOK\r\n". The first OK
        // becomes a stray and clears the lines, the +CSQ line is collected, and the second OK
        // completes the reply with everything consumed. When syncing, every such final is stray,
        // not only OK.
        const bool awaiting = !haveExpected || expect.prompt;
        if (awaiting && (expect.syncing || (m.kind == Final::Ok && r.strayFinals < expect.strays))) {
            ++r.strayFinals;
            r.lines.clear();
            continue;
        }
        // ERROR and the CME/CMS errors end the reply too, as Error; consumed reaches past this
        // line's end.
        r.state = m.kind == Final::Ok ? ReplyState::Done : ReplyState::Error;
        r.final = m.kind;
        r.errorCode = m.code;
        r.errorWords = m.words;
        r.consumed = pos;
        return r;
    }
    // No final yet: the reply is returned without one, so the caller reads more and calls again.
    return r;
}

// The prompt is left out, and a tail without a line end is not counted.
std::size_t countFinalLines(std::string_view buffer) {
    std::size_t finals = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = buffer.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            break;
        if (matchFinalLine(buffer.substr(pos, end - pos)).kind != Final::None)
            ++finals;
        pos = end + 1;
    }
    return finals;
}

// rssi must be 0 to 31 or 99, and ber 0 to 7 or 99. "+CSQ: 18,99" gives {18, 99}; a third field
// makes the ber text unparsable, so nullopt.
std::optional<Csq> parseCsqExec(std::string_view line) {
    line = trim(line);
    if (!startsWith(line, "+CSQ:"))
        return std::nullopt;
    line.remove_prefix(5);
    const auto comma = line.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    const auto rssi = toInt(line.substr(0, comma));
    const auto ber = toInt(line.substr(comma + 1));
    if (!rssi || !ber)
        return std::nullopt;
    if (!((*rssi >= 0 && *rssi <= 31) || *rssi == 99))
        return std::nullopt;
    if (!((*ber >= 0 && *ber <= 7) || *ber == 99))
        return std::nullopt;
    return Csq{*rssi, *ber};
}

// "+CPIN: READY" and "+CPIN: \"READY\"" both give READY.
std::optional<std::string> parseCpinRead(std::string_view line) {
    line = trim(line);
    if (!startsWith(line, "+CPIN:"))
        return std::nullopt;
    std::string_view code = trim(line.substr(6));
    if (code.size() >= 2 && code.front() == '"' && code.back() == '"')
        code = code.substr(1, code.size() - 2);
    if (code.empty())
        return std::nullopt;
    return std::string(code);
}

// When several lines carry a code, the last one is kept.
std::optional<std::string> lastCpinCode(const std::vector<std::string>& lines) {
    std::optional<std::string> code;
    for (const std::string& line : lines)
        if (auto c = parseCpinRead(line))
            code = std::move(c);
    return code;
}

// Only the text up to the first comma is the reference: "+CMGS: 12,..." gives 12, and it must be 0
// to 255.
std::optional<int> parseCmgsWrite(std::string_view line) {
    line = trim(line);
    if (!startsWith(line, "+CMGS:"))
        return std::nullopt;
    line.remove_prefix(6);
    // Digits only: "-0" or "+7" is no reference either.
    const std::string_view field = trim(line.substr(0, line.find(',')));
    if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto mr = toInt(field);
    if (!mr || *mr > 255)
        return std::nullopt;
    return mr;
}

std::optional<StoredIndication> parseCmtiUnsolicited(std::string_view line) {
    return parseIndication(line, "+CMTI:");
}

std::optional<StoredIndication> parseCdsiUnsolicited(std::string_view line) {
    return parseIndication(line, "+CDSI:");
}

// The header's length counts TPDU octets. Example: length 25 and 50 hex digits starting "07": read
// as carrying a service centre field, that is 25 - 1 - 7 = 17, not 25. The whole line is 25
// octets, so it gets "00" in front.
std::optional<std::string> parseCdsUnsolicited(std::string_view header, std::string_view pduLine) {
    header = trim(header);
    if (!startsWith(header, "+CDS:"))
        return std::nullopt;
    const auto length = toInt(header.substr(5));
    const std::string_view pdu = trim(pduLine);
    const auto octets = tpduOctetsOf(pdu);
    if (!length || !octets)
        return std::nullopt;
    if (*octets == *length)
        return std::string(pdu);
    // Some modems leave the service centre field out of +CDS: the line is
    // the TPDU alone. It gets the empty field in front.
    if (static_cast<int>(pdu.size() / 2) == *length)
        return "00" + std::string(pdu);
    return std::nullopt;
}

// A header takes the next line as its PDU unless that line is empty or another header. The PDU
// line is passed over even when the header is bad, so it is never read as a header. An entry is
// skipped when its header is bad, its PDU is missing, or the octets differ from its length.
std::vector<CmglEntry> parseCmglExec(const std::vector<std::string>& lines, std::size_t* skipped) {
    std::vector<CmglEntry> entries;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trim(lines[i]);
        if (!startsWith(line, "+CMGL:"))
            continue;
        const auto header = parseEntryHeader(line.substr(6), true);
        const std::string_view pdu = i + 1 < lines.size() ? trim(lines[i + 1]) : std::string_view();
        const bool pduLine = !pdu.empty() && !startsWith(pdu, "+CMGL:");
        if (pduLine)
            ++i;
        const auto octets = pduLine ? tpduOctetsOf(pdu) : std::nullopt;
        if (!header || !octets || *octets != header->length) {
            ++bad;
            continue;
        }
        entries.push_back({header->index, header->stat, header->length, std::string(pdu)});
    }
    if (skipped)
        *skipped = bad;
    return entries;
}

// Only the first +CMGR header is judged: a mismatch gives nullopt without looking further. The
// bound keeps a following line for the PDU, and the index comes from the caller.
std::optional<CmglEntry> parseCmgrExec(const std::vector<std::string>& lines, int index) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string_view line = trim(lines[i]);
        if (!startsWith(line, "+CMGR:"))
            continue;
        const auto header = parseEntryHeader(line.substr(6), false);
        const std::string_view pdu = trim(lines[i + 1]);
        const auto octets = tpduOctetsOf(pdu);
        if (!header || !octets || *octets != header->length)
            return std::nullopt;
        return CmglEntry{index, header->stat, header->length, std::string(pdu)};
    }
    return std::nullopt;
}

std::optional<std::vector<CpmsStore>> parseCpmsRead(std::string_view line) {
    return parseCpms(line, true);
}

std::optional<std::vector<CpmsStore>> parseCpmsWrite(std::string_view line) {
    return parseCpms(line, false);
}

// The search runs from the last line back and takes the first non-empty one, so a bare model line
// serves as well as the "+CGMM:" form.
std::string parseCgmmExec(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = trim(*it);
        if (startsWith(line, "+CGMM:"))
            line = trim(line.substr(6));
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
            line = line.substr(1, line.size() - 2);
        if (!line.empty())
            return std::string(line);
    }
    return {};
}

std::string parseIdentification(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        const std::string_view line = trim(l);
        if (!line.empty())
            return std::string(line);
    }
    return {};
}

// The view points into the caller's vector and holds only while that string lives.
std::optional<std::string_view> findLine(const std::vector<std::string>& lines, std::string_view prefix) {
    for (const std::string& l : lines)
        if (startsWith(trim(l), prefix))
            return trim(l);
    return std::nullopt;
}

}  // namespace sms::at
