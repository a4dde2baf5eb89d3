#include "modem/pdu/tpdu_fields.h"

#include "modem/pdu/address.h"
#include "modem/pdu/gsm7.h"

namespace sms::pdu {

std::optional<Coding> codingOf(uint8_t dcs) {
    const unsigned group = dcs >> 4;
    if (group <= 0x7) {  // general data coding (0xxx), possibly compressed or auto-deleting
        if (dcs & 0x20)
            return std::nullopt;  // compressed text: not supported
        switch ((dcs >> 2) & 0x03) {
            case 0:
                return Coding::Gsm7;
            case 1:
                return Coding::Eight;
            case 2:
                return Coding::Ucs2;
            default:
                return std::nullopt;
        }
    }
    if (group == 0xC || group == 0xD)
        return Coding::Gsm7;  // message waiting, discard / store
    if (group == 0xE)
        return Coding::Ucs2;  // message waiting, store, UCS-2
    if (group == 0xF)
        return (dcs & 0x04) ? Coding::Eight : Coding::Gsm7;
    return std::nullopt;
}

std::optional<Address> readAddressField(OctetReader& in, bool lengthInOctets) {
    const auto length = in.octet();
    if (!length)
        return std::nullopt;
    if (*length == 0) {
        if (lengthInOctets)
            return Address{};  // no service centre: the SIM's
        return std::nullopt;   // an address without digits
    }
    const auto type = in.octet();
    if (!type || !(*type & 0x80))
        return std::nullopt;
    const std::size_t valueOctets = lengthInOctets ? *length - 1u : (*length + 1u) / 2;
    if (valueOctets > kMaxAddressDigits / 2)
        return std::nullopt;
    const auto value = in.take(valueOctets);
    if (!value)
        return std::nullopt;
    const unsigned typeOfNumber = (*type >> 4) & 0x07;
    if (typeOfNumber == 0x05) {  // alphanumeric, packed GSM 7-bit
        const std::size_t septets = lengthInOctets ? valueOctets * 8 / 7 : *length * 4u / 7;
        return Address{gsm7ToUtf8(unpackSeptets(*value, septets)), true};
    }
    std::size_t digits = lengthInOctets ? valueOctets * 2 : *length;
    // A service centre address counts octets, so a trailing 0xF pads an odd count.
    if (lengthInOctets && valueOctets > 0 && ((*value)[valueOctets - 1] >> 4) == 0x0F)
        --digits;
    auto number = decodeSemiOctets(*value, digits);
    if (!number)
        return std::nullopt;
    if (!lengthInOctets && digits % 2 == 1 && ((*value)[valueOctets - 1] >> 4) != 0x0F)
        return std::nullopt;
    return Address{typeOfNumber == 0x01 ? "+" + *number : *number, false};
}

bool readUserDataHeader(std::span<const uint8_t> header, std::optional<ConcatInfo>& concat) {
    std::size_t i = 0;
    while (i < header.size()) {
        if (header.size() - i < 2)
            return false;
        const uint8_t id = header[i];
        const uint8_t length = header[i + 1];
        i += 2;
        if (header.size() - i < length)
            return false;
        const auto ie = header.subspan(i, length);
        i += length;
        ConcatInfo info;
        if (id == 0x00 && length == 3) {
            info = {ie[0], ie[1], ie[2]};
        } else if (id == 0x08 && length == 4) {
            info = {static_cast<uint16_t>((ie[0] << 8) | ie[1]), ie[2], ie[3]};
        } else {
            continue;  // other elements carry nothing we show
        }
        // A receiver ignores a concatenation element whose numbers make no
        // sense (TS 23.040 9.2.3.24.1); the part then stands alone.
        if (info.total == 0 || info.sequence == 0 || info.sequence > info.total)
            continue;
        concat = info;
    }
    return true;
}

}  // namespace sms::pdu
