#include "modem/pdu/ucs2.h"

#include "modem/pdu/utf8.h"

namespace sms::pdu {

static void appendUnit(std::vector<uint8_t>& octets, unsigned unit) {
    octets.push_back(static_cast<uint8_t>(unit >> 8));
    octets.push_back(static_cast<uint8_t>(unit & 0xFF));
}

void appendUcs2(std::vector<uint8_t>& octets, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = kReplacementCharacter;
    if (cp <= 0xFFFF) {
        appendUnit(octets, cp);
        return;
    }
    const char32_t v = cp - 0x10000;
    appendUnit(octets, 0xD800 | (v >> 10));
    appendUnit(octets, 0xDC00 | (v & 0x3FF));
}

std::string ucs2ToUtf8(std::span<const uint8_t> octets) {
    std::string out;
    const std::size_t units = octets.size() / 2;
    const auto unitAt = [&](std::size_t i) -> char32_t { return (octets[2 * i] << 8) | octets[2 * i + 1]; };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = unitAt(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, u);  // a lone surrogate comes out as U+FFFD
    }
    return out;
}

}  // namespace sms::pdu
