// Telephone numbers: what a caller may pass, and the address field of
// 23.040 9.1.2.5 (length in digits, type of address, swapped semi-octets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sms::pdu {

// An address field carries at most 20 digits (10 semi-octet pairs).
inline constexpr std::size_t kMaxAddressDigits = 20;

inline constexpr uint8_t kTypeInternational = 0x91;  // ISDN/telephone numbering, international
inline constexpr uint8_t kTypeUnknown = 0x81;        // ISDN/telephone numbering, unknown (national)

// Accepts an optional leading '+' and 1..20 digits; spaces, '-', '(' and ')'
// anywhere are ignored. Returns the number as "+" and digits or digits, or
// nothing for anything else (letters, ';', '"', control characters, a '+'
// not in front, no digits, too many digits).
std::optional<std::string> normaliseNumber(std::string_view number);

// The TP-DA field for a normalised number: digit count, 0x91 or 0x81, digits
// as swapped semi-octets padded with 0xF.
std::vector<uint8_t> encodeAddress(std::string_view normalisedNumber);

// The service centre field of a PDU (27.005 3.3.5, the address of 23.040
// 9.1.2.5 counted in octets as 24.011 8.2.5.2 has it): its length in octets
// (the type and the digits), 0x91 or 0x81, the digits as swapped
// semi-octets padded with 0xF. An empty address is the field of length 0:
// the SIM's own service centre.
std::vector<uint8_t> encodeServiceCentre(std::string_view normalisedAddress);

// Semi-octet digits of an address value (0-9, '*', '#', 'a', 'b', 'c'),
// `digitCount` of them; nothing if a digit is 0xF before the end.
std::optional<std::string> decodeSemiOctets(std::span<const uint8_t> octets, std::size_t digitCount);

}  // namespace sms::pdu
