#include "modem/pdu/gsm7.h"

#include <array>
#include <optional>

#include "modem/pdu/utf8.h"

namespace sms::pdu {
namespace {

// 23.038 6.2.1: the default alphabet, indexed by septet. 0x1B is the escape
// to the extension table and shows as a space when it stands alone.
constexpr std::array<char32_t, 128> kDefault = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì',  U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r', U'Å', U'å',
    U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ',  U'Σ', U'Θ', U'Ξ',  U' ', U'Æ', U'æ',  U'ß', U'É',
    U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(', U')', U'*',  U'+', U',', U'-',  U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7',  U'8', U'9', U':',  U';', U'<', U'=',  U'>', U'?',
    U'¡', U'A', U'B', U'C', U'D', U'E', U'F', U'G',  U'H', U'I', U'J',  U'K', U'L', U'M',  U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W',  U'X', U'Y', U'Z',  U'Ä', U'Ö', U'Ñ',  U'Ü', U'§',
    U'¿', U'a', U'b', U'c', U'd', U'e', U'f', U'g',  U'h', U'i', U'j',  U'k', U'l', U'm',  U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w',  U'x', U'y', U'z',  U'ä', U'ö', U'ñ',  U'ü', U'à',
};

struct Extension {
    uint8_t septet;
    char32_t cp;
};

// 23.038 6.2.1.1: the characters of the extension table (after 0x1B).
constexpr std::array<Extension, 10> kExtension = {{
    {0x0A, U'\f'},
    {0x14, U'^'},
    {0x28, U'{'},
    {0x29, U'}'},
    {0x2F, U'\\'},
    {0x3C, U'['},
    {0x3D, U'~'},
    {0x3E, U']'},
    {0x40, U'|'},
    {0x65, U'€'},
}};

std::optional<uint8_t> defaultSeptet(char32_t cp) {
    for (std::size_t s = 0; s < kDefault.size(); ++s)
        if (kDefault[s] == cp && s != kGsm7Escape)
            return static_cast<uint8_t>(s);
    return std::nullopt;
}

std::optional<uint8_t> extensionSeptet(char32_t cp) {
    for (const Extension& e : kExtension)
        if (e.cp == cp)
            return e.septet;
    return std::nullopt;
}

}  // namespace

std::size_t gsm7SeptetCount(char32_t cp) {
    if (defaultSeptet(cp))
        return 1;
    if (extensionSeptet(cp))
        return 2;
    return 0;
}

bool appendGsm7(Septets& out, char32_t cp) {
    if (auto s = defaultSeptet(cp)) {
        out.push_back(*s);
        return true;
    }
    if (auto s = extensionSeptet(cp)) {
        out.push_back(kGsm7Escape);
        out.push_back(*s);
        return true;
    }
    return false;
}

std::string gsm7ToUtf8(std::span<const uint8_t> septets) {
    std::string out;
    out.reserve(septets.size());
    for (std::size_t i = 0; i < septets.size(); ++i) {
        const uint8_t s = septets[i] & 0x7F;
        if (s != kGsm7Escape) {
            appendUtf8(out, kDefault[s]);
            continue;
        }
        if (i + 1 >= septets.size())
            break;
        const uint8_t next = septets[++i] & 0x7F;
        char32_t cp = kDefault[next];
        for (const Extension& e : kExtension)
            if (e.septet == next)
                cp = e.cp;
        appendUtf8(out, cp);
    }
    return out;
}

std::vector<uint8_t> packSeptets(std::span<const uint8_t> septets, unsigned fillBits) {
    const std::size_t bits = fillBits + 7 * septets.size();
    std::vector<uint8_t> out((bits + 7) / 8, 0);
    std::size_t bit = fillBits;
    for (uint8_t s : septets) {
        const unsigned value = s & 0x7F;
        const std::size_t octet = bit / 8;
        const unsigned shift = bit % 8;
        out[octet] |= static_cast<uint8_t>(value << shift);
        if (shift > 1)
            out[octet + 1] |= static_cast<uint8_t>(value >> (8 - shift));
        bit += 7;
    }
    return out;
}

Septets unpackSeptets(std::span<const uint8_t> octets, std::size_t septetCount, unsigned fillBits) {
    Septets out;
    out.reserve(septetCount);
    std::size_t bit = fillBits;
    const auto octetAt = [&](std::size_t i) -> unsigned { return i < octets.size() ? octets[i] : 0; };
    for (std::size_t n = 0; n < septetCount; ++n) {
        const std::size_t octet = bit / 8;
        const unsigned shift = bit % 8;
        const unsigned window = octetAt(octet) | (octetAt(octet + 1) << 8);
        out.push_back(static_cast<uint8_t>((window >> shift) & 0x7F));
        bit += 7;
    }
    return out;
}

}  // namespace sms::pdu
