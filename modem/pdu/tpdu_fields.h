// Fields that SMS-SUBMIT, SMS-DELIVER and SMS-STATUS-REPORT share (3GPP TS
// 23.040 9.1.2 and 9.2.3): a bounds-checked octet reader, address fields,
// the alphabet of a data coding scheme and the concatenation element of the
// user data header. Pure functions for the decoders of this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "modem/pdu/submit_decode.h"

namespace sms::pdu {

// Reads octets front to back; every read is checked against the end.
class OctetReader {
public:
    explicit OctetReader(std::span<const uint8_t> octets) : octets_(octets) {}
    std::optional<uint8_t> octet() {
        if (pos_ >= octets_.size())
            return std::nullopt;
        return octets_[pos_++];
    }
    std::optional<std::span<const uint8_t>> take(std::size_t n) {
        if (octets_.size() - pos_ < n)
            return std::nullopt;
        auto s = octets_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return octets_.size() - pos_; }

private:
    std::span<const uint8_t> octets_;
    std::size_t pos_ = 0;
};

// The alphabet a data coding scheme names (23.038 4).
enum class Coding { Gsm7, Eight, Ucs2 };

// Nothing for reserved groups and compressed text.
std::optional<Coding> codingOf(uint8_t dcs);

struct Address {
    std::string text;           // "+" and digits, digits, or the letters of an alphanumeric address
    bool alphanumeric = false;  // type of number 101: GSM 7-bit letters (23.040 9.1.2.5)
};

// An address field. `lengthInOctets`: the length octet counts the octets
// that follow (the service centre address, 24.011 8.2.5.1), where 0 means
// none; else it counts useful semi-octets (TP-OA, TP-DA, TP-RA), where an
// empty address is refused. Nothing when the field is cut short or malformed.
std::optional<Address> readAddressField(OctetReader& in, bool lengthInOctets);

// Parses a user data header (without its length octet). The concatenation
// element (IEI 0x00, 8-bit reference, or 0x08, 16-bit reference) is kept;
// one with impossible numbers is ignored, as are all other elements. False
// when the elements overrun the header.
bool readUserDataHeader(std::span<const uint8_t> header, std::optional<ConcatInfo>& concat);

}  // namespace sms::pdu
