/*
 * Parses and classifies the SIM answers a connect reads, with no state kept between calls. Each
 * reader scans the command's response lines and uses after() to strip a known prefix. It then
 * splits, unquotes and range-checks fields with the at:: helpers, answering nullopt rather than a
 * partial value. Refusals are mapped from error family and code, or the code their words stand
 * for, to the SimRefusal cases the unlock sequence branches on.
 */
#include "modem/sim_state.h"

#include "modem/at_parse.h"

namespace sms {
namespace {

bool allDigits(std::string_view s) {
    // The empty check matters: find_first_not_of on an empty view returns npos, which would count
    // "" as digits.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// What follows `prefix` in `line`, trimmed, when the line starts with it.
std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
    line = at::trim(line);
    if (!at::startsWith(line, prefix))
        return std::nullopt;
    return at::trim(line.substr(prefix.size()));
}

// Digits, one trailing F or f taken off (EF ICCID's padding as some modems pass it on).
std::optional<std::string> digitsOf(std::string_view s, std::size_t low, std::size_t high) {
    s = at::unquote(s);
    // Only one trailing F goes: "8944F" gives "8944", while "89FF" keeps one F and then fails the
    // digit test.
    if (!s.empty() && (s.back() == 'F' || s.back() == 'f'))
        s.remove_suffix(1);
    if (!allDigits(s) || s.size() < low || s.size() > high)
        return std::nullopt;
    return std::string(s);
}

}  // namespace

bool validPin(std::string_view pin) {
    return pin.size() >= 4 && pin.size() <= 8 && allDigits(pin);
}

SimRefusal simRefusalOf(ErrorFamily family, int code, std::string_view words) {
    // A plain ERROR has no code to read, so it never names a SIM state.
    if (family == ErrorFamily::Plain)
        return SimRefusal::Other;
    if (code < 0)
        code = codeOfWords(family, words).value_or(-1);
    if (family == ErrorFamily::Cme) {
        switch (code) {
            case 10:
                return SimRefusal::NotInserted;
            case 14:
                return SimRefusal::Busy;
            case 12:
            case 16:
                return SimRefusal::WrongPin;
            default:
                return SimRefusal::Other;
        }
    }
    switch (code) {
        case 310:
            return SimRefusal::NotInserted;
        case 314:
            return SimRefusal::Busy;
        case 316:
            return SimRefusal::WrongPin;
        default:
            return SimRefusal::Other;
    }
}

namespace at {

std::optional<int> parseCpinrExec(const std::vector<std::string>& lines, std::string_view code) {
    for (const std::string& l : lines) {
        const auto rest = after(l, "+CPINR:");
        if (!rest)
            continue;
        const auto fields = splitFields(*rest);
        // Lines for other codes, such as "SIM PUK", are skipped, so the order of +CPINR lines does
        // not matter.
        if (fields.size() < 2 || unquote(fields[0]) != code)
            continue;
        const auto retries = toInt(unquote(fields[1]));
        // An unreadable retries value, or one outside 0..255, moves on to the next line instead of
        // ending the search.
        if (retries && *retries >= 0 && *retries <= 255)
            return retries;
    }
    return std::nullopt;
}

std::optional<std::string> iccidOfEfIccid(std::string_view hex) {
    hex = unquote(hex);
    if (hex.empty() || hex.size() % 2 != 0)
        return std::nullopt;
    std::string digits;
    bool padded = false;
    // Example: octets "98","10" give "8901"; a last octet "F1" gives 1 and sets padded, so any
    // octet after it fails.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Each octet as hex is its high nibble first: the second digit of the pair.
        for (const char c : {hex[i + 1], hex[i]}) {
            if (padded)
                return std::nullopt;  // nothing after the padding
            if (c == 'F' || c == 'f')
                padded = true;
            else if (c >= '0' && c <= '9')
                digits += c;
            else
                return std::nullopt;
        }
    }
    // Checked after decoding, so the padding does not count: 19 digits plus an F fill 10 octets
    // and pass.
    if (digits.size() < 10 || digits.size() > 20)
        return std::nullopt;
    return digits;
}

std::optional<std::string> parseCrsmIccid(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        const auto rest = after(l, "+CRSM:");
        if (!rest)
            continue;
        const auto fields = splitFields(*rest);
        // Only the first +CRSM line is read: a short or failed one ends the search rather than
        // skipping to another line.
        if (fields.size() < 3)
            return std::nullopt;
        const auto sw1 = toInt(fields[0]);
        if (!sw1 || *sw1 < 144 || *sw1 > 146 || !toInt(fields[1]))
            return std::nullopt;
        return iccidOfEfIccid(fields[2]);
    }
    return std::nullopt;
}

std::optional<std::string> parseCcidExec(const std::vector<std::string>& lines) {
    static constexpr std::string_view kPrefixes[] = {"+CCID:", "+ICCID:", "^ICCID:", "+QCCID:", "ICCID:"};
    for (const std::string& l : lines) {
        std::string_view value = trim(l);
        // Prefixes are tried in order and the first match wins; a line matching none is taken
        // whole, so bare digits pass and lines such as OK fail digitsOf.
        for (const std::string_view prefix : kPrefixes) {
            if (const auto rest = after(value, prefix)) {
                value = *rest;
                break;
            }
        }
        if (const auto digits = digitsOf(value, 10, 20))
            return digits;
    }
    return std::nullopt;
}

std::optional<std::string> parseCgsnExec(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        std::string_view value = trim(l);
        if (const auto rest = after(value, "+CGSN:"))
            value = *rest;
        value = unquote(value);
        // No F padding is stripped here, unlike the ICCID readers: the value must be 14 to 17
        // plain digits.
        if (allDigits(value) && value.size() >= 14 && value.size() <= 17)
            return std::string(value);
    }
    return std::nullopt;
}

}  // namespace at
}  // namespace sms
