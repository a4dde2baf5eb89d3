#include "modem/pdu/deliver_encode.h"

#include "modem/pdu/address.h"
#include "modem/pdu/gsm7.h"
#include "modem/pdu/hex.h"
#include "modem/pdu/submit.h"
#include "modem/pdu/ucs2.h"
#include "modem/pdu/utf8.h"

namespace sms::pdu {
namespace {

constexpr std::size_t kUserDataOctets = 140;
constexpr std::size_t kMaxAlphanumeric = 11;

uint8_t swapped(int value) {
    return static_cast<uint8_t>(((value % 10) << 4) | ((value / 10) % 10));
}

// The service centre field of `smsc` as given (any form normaliseNumber takes).
std::optional<Octets> serviceCentreField(std::string_view smsc) {
    if (smsc.empty())
        return Octets{0x00};
    const auto number = normaliseNumber(smsc);
    if (!number)
        return std::nullopt;
    return encodeServiceCentre(*number);
}

// TP-OA: a number, or letters as an alphanumeric address (type 0xD0) whose
// length counts the semi-octets the packed septets fill.
std::optional<Octets> encodeOriginator(std::string_view sender) {
    if (const auto number = normaliseNumber(sender))
        return encodeAddress(*number);
    const std::u32string letters = decodeUtf8(sender);
    if (letters.empty() || letters.size() > kMaxAlphanumeric)
        return std::nullopt;
    Septets septets;
    for (char32_t cp : letters)
        if (!appendGsm7(septets, cp))
            return std::nullopt;
    if (septets.size() > kMaxAlphanumeric)
        return std::nullopt;
    const Octets packed = packSeptets(septets);
    Octets field{static_cast<uint8_t>((septets.size() * 7 + 3) / 4), 0xD0};
    field.insert(field.end(), packed.begin(), packed.end());
    return field;
}

std::size_t costOf(char32_t cp, DeliverCoding coding) {
    switch (coding) {
        case DeliverCoding::Gsm7:
            return gsm7SeptetCount(cp);
        case DeliverCoding::Ucs2:
            return 2 * utf16UnitCount(cp);
        case DeliverCoding::Eight:
            return 1;
    }
    return 1;
}

// Capacity of one part in septets (7-bit) or octets, with a header of `udh` octets.
std::size_t capacity(DeliverCoding coding, std::size_t udh) {
    const std::size_t octets = kUserDataOctets - udh;
    return coding == DeliverCoding::Gsm7 ? octets * 8 / 7 : octets;
}

}  // namespace

std::vector<uint8_t> encodeTimestamp(const Timestamp& t) {
    const int zone = (t.zoneMinutes < 0 ? -t.zoneMinutes : t.zoneMinutes) / 15;
    uint8_t zoneOctet = swapped(zone);
    if (t.zoneMinutes < 0)
        zoneOctet |= 0x08;
    return {swapped(t.year % 100), swapped(t.month),  swapped(t.day), swapped(t.hour),
            swapped(t.minute),     swapped(t.second), zoneOctet};
}

std::optional<std::vector<std::string>> encodeDeliver(std::string_view sender, std::string_view text,
                                                      const DeliverOptions& options) {
    const auto smsc = serviceCentreField(options.smsc);
    const auto originator = encodeOriginator(sender);
    if (!smsc || !originator)
        return std::nullopt;

    // The units the text is made of: code points, or bytes for 8-bit data.
    std::u32string units;
    DeliverCoding coding = options.coding.value_or(DeliverCoding::Gsm7);
    if (coding == DeliverCoding::Eight) {
        for (char c : text)
            units.push_back(static_cast<unsigned char>(c));
    } else {
        units = decodeUtf8(text);
        if (!options.coding)
            coding = chooseAlphabet(units) == Alphabet::Gsm7 ? DeliverCoding::Gsm7 : DeliverCoding::Ucs2;
    }
    std::size_t total = 0;
    for (char32_t cp : units)
        total += costOf(cp, coding);

    std::vector<std::u32string> pieces;
    if (total <= capacity(coding, 0)) {
        pieces.push_back(units);
    } else {
        const std::size_t room = capacity(coding, options.reference16 ? 7 : 6);
        pieces.emplace_back();
        std::size_t used = 0;
        for (char32_t cp : units) {
            const std::size_t cost = costOf(cp, coding);
            if (used + cost > room) {
                pieces.emplace_back();
                used = 0;
            }
            pieces.back().push_back(cp);
            used += cost;
        }
    }
    if (pieces.size() > kMaxParts)
        return std::nullopt;

    std::vector<std::string> parts;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Octets udh;
        if (pieces.size() > 1) {
            const auto total8 = static_cast<uint8_t>(pieces.size());
            const auto sequence = static_cast<uint8_t>(i + 1);
            if (options.reference16)
                udh = {0x06,
                       0x08,
                       0x04,
                       static_cast<uint8_t>(options.reference >> 8),
                       static_cast<uint8_t>(options.reference & 0xFF),
                       total8,
                       sequence};
            else
                udh = {0x05, 0x00, 0x03, static_cast<uint8_t>(options.reference & 0xFF), total8, sequence};
        }
        Octets ud = udh;
        uint8_t udl = 0;
        if (coding == DeliverCoding::Gsm7) {
            Septets septets;
            for (char32_t cp : pieces[i])
                appendGsm7(septets, cp);
            const std::size_t headerBits = udh.size() * 8;
            const unsigned fill = static_cast<unsigned>((7 - headerBits % 7) % 7);
            const Octets packed = packSeptets(septets, fill);
            ud.insert(ud.end(), packed.begin(), packed.end());
            udl = static_cast<uint8_t>((headerBits + fill) / 7 + septets.size());
        } else {
            for (char32_t cp : pieces[i]) {
                if (coding == DeliverCoding::Ucs2)
                    appendUcs2(ud, cp);
                else
                    ud.push_back(static_cast<uint8_t>(cp));
            }
            udl = static_cast<uint8_t>(ud.size());
        }
        Octets pdu = *smsc;
        uint8_t first = 0x04;  // SMS-DELIVER, no more messages waiting
        if (!udh.empty())
            first |= 0x40;
        if (options.statusReportIndication)
            first |= 0x20;
        pdu.push_back(first);
        pdu.insert(pdu.end(), originator->begin(), originator->end());
        pdu.push_back(0x00);  // TP-PID
        pdu.push_back(coding == DeliverCoding::Gsm7 ? 0x00 : coding == DeliverCoding::Ucs2 ? 0x08 : 0x04);
        const Octets scts = encodeTimestamp(options.scts);
        pdu.insert(pdu.end(), scts.begin(), scts.end());
        pdu.push_back(udl);
        pdu.insert(pdu.end(), ud.begin(), ud.end());
        parts.push_back(toHex(pdu));
    }
    return parts;
}

std::optional<std::string> encodeStatusReport(std::string_view smsc, uint8_t reference,
                                              std::string_view recipient, const Timestamp& scts,
                                              const Timestamp& discharge, uint8_t status) {
    const auto centre = serviceCentreField(smsc);
    const auto number = normaliseNumber(recipient);
    if (!centre || !number)
        return std::nullopt;
    Octets pdu = *centre;
    pdu.push_back(0x06);  // SMS-STATUS-REPORT, no more messages waiting, on an SMS-SUBMIT
    pdu.push_back(reference);
    const Octets address = encodeAddress(*number);
    pdu.insert(pdu.end(), address.begin(), address.end());
    for (const Timestamp* t : {&scts, &discharge}) {
        const Octets octets = encodeTimestamp(*t);
        pdu.insert(pdu.end(), octets.begin(), octets.end());
    }
    pdu.push_back(status);
    return toHex(pdu);
}

}  // namespace sms::pdu
