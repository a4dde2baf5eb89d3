/*
 * Normalises a caller's phone number and converts between it and the semi-octet address encoding
 * of SMS PDUs. normaliseNumber produces the "+digits" or "digits" form that encodeAddress and
 * encodeServiceCentre expect. Those two share one layout and differ only in what the first length
 * octet counts. decodeSemiOctets reads digits back out, low nibble first.
 */
#include "modem/pdu/address.h"

namespace sms::pdu {

std::optional<std::string> normaliseNumber(std::string_view number) {
    std::string out;
    bool international = false;
    for (char c : number) {
        if (c == ' ' || c == '-' || c == '(' || c == ')')
            continue;
        if (c == '+') {
            // A second '+', or a '+' after any digit, is rejected. Separators are skipped before
            // this check, so " +44" passes but "4+4" fails.
            if (international || !out.empty())
                return std::nullopt;
            international = true;
            continue;
        }
        if (c < '0' || c > '9')
            return std::nullopt;
        out.push_back(c);
    }
    if (out.empty() || out.size() > kMaxAddressDigits)
        return std::nullopt;
    return international ? "+" + out : out;
}

std::vector<uint8_t> encodeAddress(std::string_view normalisedNumber) {
    const bool international = !normalisedNumber.empty() && normalisedNumber.front() == '+';
    const std::string_view digits = international ? normalisedNumber.substr(1) : normalisedNumber;
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(digits.size()));
    out.push_back(international ? kTypeInternational : kTypeUnknown);
    // Each pair of digits goes into one octet with the first digit in the low nibble. Example:
    // "+4412" gives 04 91 44 21, and "123" gives 03 81 21 F3, where the odd last digit is padded
    // with 0xF.
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const unsigned low = static_cast<unsigned>(digits[i] - '0');
        const unsigned high = i + 1 < digits.size() ? static_cast<unsigned>(digits[i + 1] - '0') : 0x0F;
        out.push_back(static_cast<uint8_t>((high << 4) | low));
    }
    return out;
}

std::vector<uint8_t> encodeServiceCentre(std::string_view normalisedAddress) {
    if (normalisedAddress.empty())
        return {0x00};
    std::vector<uint8_t> field = encodeAddress(normalisedAddress);
    // The same type and digits as an address, but counted in octets after the length.
    field[0] = static_cast<uint8_t>(field.size() - 1);
    return field;
}

std::optional<std::string> decodeSemiOctets(std::span<const uint8_t> octets, std::size_t digitCount) {
    static constexpr char kDigits[] = "0123456789*#abc";
    // Two digits fit in each octet. Any octets beyond those the digits need are ignored.
    if (octets.size() * 2 < digitCount)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < digitCount; ++i) {
        // Even indexes read the low nibble and odd indexes the high one. A nibble of 0xF is
        // rejected before kDigits is indexed, so only its 15 characters (0..14) are ever used.
        const unsigned nibble = (i % 2 == 0) ? (octets[i / 2] & 0x0F) : (octets[i / 2] >> 4);
        if (nibble == 0x0F)
            return std::nullopt;
        out.push_back(kDigits[nibble]);
    }
    return out;
}

}  // namespace sms::pdu
