#include "modem/at_parse.h"

#include <array>
#include <charconv>

#include "modem/pdu/utf8.h"

namespace sms::at {
namespace {

constexpr std::string_view kBlanks = " \t";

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

std::optional<int> toInt(std::string_view s) {
    s = trim(s);
    int value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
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

struct UnsolicitedEntry {
    std::string_view text;
    bool prefix;
};

// Lines a modem sends unasked: calls, new messages and reports, network
// registration, signal and indicator events.
constexpr std::array<UnsolicitedEntry, 25> kUnsolicited = {{
    {"RING", false},  {"NO CARRIER", false}, {"+CRING:", true}, {"+CLIP:", true},  {"+CCWA:", true},
    {"+CMTI:", true}, {"+CMT:", true},       {"+CDSI:", true},  {"+CDS:", true},   {"+CBMI:", true},
    {"+CBM:", true},  {"+CREG:", true},      {"+CGREG:", true}, {"+CEREG:", true}, {"+CUSD:", true},
    {"+CIEV:", true}, {"+CSSI:", true},      {"+CSSU:", true},  {"+CTZV:", true},  {"+CGEV:", true},
    {"^RSSI:", true}, {"^BOOT:", true},      {"^MODE:", true},  {"+STIN:", true},  {"+PACSP", true},
}};

FinalMatch matchEntry(std::string_view line, bool promptAllowed) {
    line = trim(line);
    for (const FinalEntry& e : kFinals) {
        if (e.kind == Final::Prompt && !promptAllowed)
            continue;
        const bool hit = e.prefix ? startsWith(line, e.text) : line == e.text;
        if (!hit)
            continue;
        FinalMatch m{e.kind, -1};
        if (e.kind == Final::CmeError || e.kind == Final::CmsError)
            m.code = toInt(line.substr(e.text.size())).value_or(-1);
        return m;
    }
    return {};
}

}  // namespace

FinalMatch matchFinalLine(std::string_view line) {
    return matchEntry(line, false);
}

bool isUnsolicited(std::string_view line) {
    line = trim(line);
    for (const UnsolicitedEntry& e : kUnsolicited)
        if (e.prefix ? startsWith(line, e.text) : line == e.text)
            return true;
    return false;
}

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
    bool haveExpected = expect.prefix.empty();
    std::size_t pos = 0;
    bool firstSegment = true;
    while (pos <= buffer.size()) {
        const std::size_t end = buffer.find_first_of("\r\n", pos);
        const bool complete = end != std::string_view::npos;
        const std::string_view raw = buffer.substr(pos, complete ? end - pos : std::string_view::npos);
        std::size_t next = complete ? end + 1 : buffer.size();
        if (complete && buffer[end] == '\r' && next < buffer.size() && buffer[next] == '\n')
            ++next;
        const std::string_view line = trim(raw);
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
        if (!echoText.empty() && equalsIgnoreCase(line, echoText))
            continue;
        const bool isExpected = !expect.prefix.empty() && startsWith(line, expect.prefix);
        if (!isExpected && isUnsolicited(line))
            continue;

        const FinalMatch m = matchFinalLine(line);
        if (m.kind == Final::None) {
            if (!framed)
                continue;
            r.lines.emplace_back(line);
            haveExpected = haveExpected || isExpected;
            continue;
        }
        const bool awaiting = !haveExpected || expect.prompt;
        if (awaiting && (expect.syncing || (m.kind == Final::Ok && r.strayFinals < expect.strays))) {
            ++r.strayFinals;
            r.lines.clear();
            continue;
        }
        r.state = m.kind == Final::Ok ? ReplyState::Done : ReplyState::Error;
        r.final = m.kind;
        r.errorCode = m.code;
        r.consumed = pos;
        return r;
    }
    return r;
}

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

std::optional<int> parseCmgsWrite(std::string_view line) {
    line = trim(line);
    if (!startsWith(line, "+CMGS:"))
        return std::nullopt;
    line.remove_prefix(6);
    const auto mr = toInt(line.substr(0, line.find(',')));
    if (!mr || *mr < 0 || *mr > 255)
        return std::nullopt;
    return mr;
}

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

std::optional<std::string_view> findLine(const std::vector<std::string>& lines, std::string_view prefix) {
    for (const std::string& l : lines)
        if (startsWith(trim(l), prefix))
            return trim(l);
    return std::nullopt;
}

}  // namespace sms::at
