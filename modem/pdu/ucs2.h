// The UCS-2 user data of 23.038 (DCS 0x08), carried as UTF-16 big-endian
// so characters beyond the basic plane travel as surrogate pairs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sms::pdu {

// 16-bit units `cp` takes: 2 for a character beyond U+FFFF, else 1.
inline std::size_t utf16UnitCount(char32_t cp) {
    return cp > 0xFFFF ? 2 : 1;
}

// Appends `cp` as big-endian UTF-16 octets (2 or 4 octets).
void appendUcs2(std::vector<uint8_t>& octets, char32_t cp);

// Big-endian UTF-16 octets to UTF-8; an unpaired surrogate becomes U+FFFD
// and an odd trailing octet is dropped.
std::string ucs2ToUtf8(std::span<const uint8_t> octets);

}  // namespace sms::pdu
