#include "modem/pdu/utf8.h"

namespace sms::pdu {

namespace {

struct Decoded {
    char32_t cp;         // kReplacementCharacter when the sequence is ill-formed
    std::size_t length;  // bytes taken: the whole sequence, or its maximal ill-formed start
    bool valid;
};

// The sequence that starts at utf8[i]. The narrowed ranges of the second
// byte shut out overlong forms, surrogates and values past U+10FFFF.
Decoded decodeAt(std::string_view utf8, std::size_t i) {
    const auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
    const unsigned lead = byteAt(i);
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};
    }
    for (std::size_t taken = 1; taken < length; ++taken) {
        if (i + taken >= utf8.size())
            return {kReplacementCharacter, taken, false};
        const unsigned b = byteAt(i + taken);
        if (b < (taken == 1 ? low : 0x80) || b > (taken == 1 ? high : 0xBF))
            return {kReplacementCharacter, taken, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, length, true};
}

}  // namespace

std::u32string decodeUtf8(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decodeAt(utf8, i);
        out.push_back(d.cp);
        i += d.length;
    }
    return out;
}

bool isValidUtf8(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decodeAt(utf8, i);
        if (!d.valid)
            return false;
        i += d.length;
    }
    return true;
}

void appendUtf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = kReplacementCharacter;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text)
        appendUtf8(out, cp);
    return out;
}

}  // namespace sms::pdu
