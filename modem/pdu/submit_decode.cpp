#include "modem/pdu/submit_decode.h"

#include <span>

#include "modem/pdu/address.h"
#include "modem/pdu/gsm7.h"
#include "modem/pdu/hex.h"
#include "modem/pdu/submit.h"
#include "modem/pdu/tpdu_fields.h"
#include "modem/pdu/ucs2.h"
#include "modem/pdu/utf8.h"

namespace sms::pdu {
namespace {

constexpr std::size_t kUserDataOctetsMax = 140;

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

}  // namespace

std::optional<DecodedSubmit> decodeSubmitHex(std::string_view hex) {
    const std::optional<Octets> octets = fromHex(hex);
    if (!octets)
        return std::nullopt;
    OctetReader in(*octets);
    DecodedSubmit out;

    auto smsc = readAddressField(in, true);
    if (!smsc)
        return std::nullopt;
    out.smsc = smsc->text;
    const std::size_t tpduStart = in.position();

    const auto first = in.octet();
    if (!first || (*first & 0x03) != 0x01)
        return std::nullopt;  // TP-MTI must be SMS-SUBMIT
    out.statusReportRequest = (*first & 0x20) != 0;
    if (!in.octet())
        return std::nullopt;  // TP-MR
    auto destination = readAddressField(in, false);
    if (!destination || destination->text.empty())
        return std::nullopt;
    out.destination = destination->text;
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
        if (!readUserDataHeader(ud.subspan(1, ud[0]), out.concat))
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
