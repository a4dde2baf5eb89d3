#include "modem/pdu/submit_decode.h"

#include <span>

#include "modem/pdu/address.h"
#include "modem/pdu/gsm7.h"
#include "modem/pdu/hex.h"
#include "modem/pdu/submit.h"
#include "modem/pdu/ucs2.h"
#include "modem/pdu/utf8.h"

namespace sms::pdu {
namespace {

constexpr std::size_t kUserDataOctetsMax = 140;

// Reads octets front to back; every read is checked against the end.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> octets) : octets_(octets) {}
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

enum class Coding { Gsm7, Eight, Ucs2 };

// 23.038 4: the alphabet of a data coding scheme; nothing for reserved groups.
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

// An address field: digit count, type of address, semi-octets.
std::optional<std::string> readAddress(Reader& in, bool lengthInOctets) {
    const auto length = in.octet();
    if (!length)
        return std::nullopt;
    if (*length == 0) {
        if (lengthInOctets)
            return std::string();  // no service centre: the SIM's
        return std::nullopt;       // a destination without digits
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
        return gsm7ToUtf8(unpackSeptets(*value, septets));
    }
    std::size_t digits = lengthInOctets ? valueOctets * 2 : *length;
    // An SMSC address counts octets, so a trailing 0xF pads an odd count.
    if (lengthInOctets && valueOctets > 0 && ((*value)[valueOctets - 1] >> 4) == 0x0F)
        --digits;
    auto number = decodeSemiOctets(*value, digits);
    if (!number)
        return std::nullopt;
    if (!lengthInOctets && digits % 2 == 1 && ((*value)[valueOctets - 1] >> 4) != 0x0F)
        return std::nullopt;
    return typeOfNumber == 0x01 ? "+" + *number : *number;
}

std::size_t validityOctets(uint8_t firstOctet) {
    switch ((firstOctet >> 3) & 0x03) {
        case 0x02:
            return 1;  // relative
        case 0x01:     // enhanced
        case 0x03:
            return 7;  // absolute
        default:
            return 0;
    }
}

// Parses the user data header; false when it is malformed.
bool readHeader(std::span<const uint8_t> header, std::optional<ConcatInfo>& concat) {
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

}  // namespace

std::optional<DecodedSubmit> decodeSubmitHex(std::string_view hex) {
    const std::optional<Octets> octets = fromHex(hex);
    if (!octets)
        return std::nullopt;
    Reader in(*octets);
    DecodedSubmit out;

    auto smsc = readAddress(in, true);
    if (!smsc)
        return std::nullopt;
    out.smsc = *smsc;
    const std::size_t tpduStart = in.position();

    const auto first = in.octet();
    if (!first || (*first & 0x03) != 0x01)
        return std::nullopt;  // TP-MTI must be SMS-SUBMIT
    if (!in.octet())
        return std::nullopt;  // TP-MR
    auto destination = readAddress(in, false);
    if (!destination || destination->empty())
        return std::nullopt;
    out.destination = *destination;
    if (!in.octet())
        return std::nullopt;  // TP-PID
    const auto dcs = in.octet();
    if (!dcs)
        return std::nullopt;
    out.dcs = *dcs;
    const auto coding = codingOf(*dcs);
    if (!coding)
        return std::nullopt;
    if (!in.take(validityOctets(*first)))
        return std::nullopt;
    const auto udl = in.octet();
    if (!udl)
        return std::nullopt;

    const bool septets = *coding == Coding::Gsm7;
    const std::size_t udOctets = septets ? (*udl * 7u + 7) / 8 : *udl;
    if (septets && *udl > kSinglePartSeptets)
        return std::nullopt;
    if (!septets && *udl > kUserDataOctetsMax)
        return std::nullopt;
    if (in.remaining() != udOctets)
        return std::nullopt;  // nothing missing, nothing left over
    const auto ud = *in.take(udOctets);
    out.tpduOctets = octets->size() - tpduStart;

    std::size_t headerOctets = 0;
    if (*first & 0x40) {  // TP-UDHI
        if (ud.empty())
            return std::nullopt;
        headerOctets = 1u + ud[0];
        if (headerOctets > ud.size())
            return std::nullopt;
        if (!readHeader(ud.subspan(1, ud[0]), out.concat))
            return std::nullopt;
    }

    if (septets) {
        const std::size_t headerSeptets = (headerOctets * 8 + 6) / 7;
        if (headerSeptets > *udl)
            return std::nullopt;
        const unsigned fill = static_cast<unsigned>(headerSeptets * 7 - headerOctets * 8);
        out.text = gsm7ToUtf8(unpackSeptets(ud.subspan(headerOctets), *udl - headerSeptets, fill));
    } else if (*coding == Coding::Ucs2) {
        const auto body = ud.subspan(headerOctets);
        if (body.size() % 2 != 0)
            return std::nullopt;
        out.text = ucs2ToUtf8(body);
    } else {
        for (uint8_t o : ud.subspan(headerOctets))
            appendUtf8(out.text, o);  // 8-bit data shown as Latin-1
    }
    return out;
}

}  // namespace sms::pdu
