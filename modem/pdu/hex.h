// Octets to and from the hexadecimal text of PDU mode (27.005 3.1: two
// IRA characters per octet, high nibble first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sms::pdu {

using Octets = std::vector<uint8_t>;

// Upper-case hex, two characters per octet.
std::string toHex(const Octets& octets);

// Nothing unless `hex` is an even number of hex digits (either case).
std::optional<Octets> fromHex(std::string_view hex);

}  // namespace sms::pdu
