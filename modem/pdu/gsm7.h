// The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038
// 6.2.1 and 6.2.1.1), and the packing of septets into octets (6.1.2.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sms::pdu {

using Septets = std::vector<uint8_t>;  // one 7-bit value per element

inline constexpr uint8_t kGsm7Escape = 0x1B;

// Septets `cp` takes in the default alphabet: 1, 2 (escape and an extension
// character), or 0 when the alphabet cannot carry it.
std::size_t gsm7SeptetCount(char32_t cp);

// Appends the septets of `cp`; false (and nothing appended) when it has none.
bool appendGsm7(Septets& out, char32_t cp);

// Septets to UTF-8. An escape followed by a value the extension table lacks
// shows the default character (23.038 6.2.1.1); a trailing escape is dropped.
std::string gsm7ToUtf8(std::span<const uint8_t> septets);

// Packs septets into octets, least significant bit first. `fillBits` (0..6)
// zero bits come first, so the septets start on a septet boundary after a
// user data header. Returns ceil((fillBits + 7 * septets) / 8) octets.
std::vector<uint8_t> packSeptets(std::span<const uint8_t> septets, unsigned fillBits = 0);

// Unpacks `septetCount` septets after `fillBits` bits of `octets`. Reads only
// what `octets` holds: missing bits count as zero, so callers check lengths.
Septets unpackSeptets(std::span<const uint8_t> octets, std::size_t septetCount, unsigned fillBits = 0);

}  // namespace sms::pdu
