#include "modem/pdu/submit.h"

#include "modem/pdu/address.h"
#include "modem/pdu/gsm7.h"
#include "modem/pdu/hex.h"
#include "modem/pdu/ucs2.h"
#include "modem/pdu/utf8.h"

namespace sms::pdu {
namespace {

constexpr uint8_t kMtiSubmit = 0x01;
constexpr uint8_t kVpfRelative = 0x10;
constexpr uint8_t kStatusReportRequest = 0x20;
constexpr uint8_t kUserDataHeaderIndicator = 0x40;
constexpr uint8_t kDcsGsm7 = 0x00;
constexpr uint8_t kDcsUcs2 = 0x08;
constexpr uint8_t kIeConcat8 = 0x00;

std::size_t costOf(char32_t cp, Alphabet alphabet) {
    return alphabet == Alphabet::Gsm7 ? gsm7SeptetCount(cp) : utf16UnitCount(cp);
}

// The octets of the user data (header included) and the TP-UDL value.
struct UserData {
    Octets octets;
    uint8_t length = 0;  // septets for 7-bit, octets for UCS-2
};

UserData encodeUserData(std::u32string_view text, Alphabet alphabet, const Octets& header) {
    UserData ud;
    ud.octets = header;
    if (alphabet == Alphabet::Gsm7) {
        Septets septets;
        for (char32_t cp : text)
            appendGsm7(septets, cp);
        const std::size_t headerBits = header.size() * 8;
        const unsigned fill = static_cast<unsigned>((7 - headerBits % 7) % 7);
        const Octets packed = packSeptets(septets, fill);
        ud.octets.insert(ud.octets.end(), packed.begin(), packed.end());
        ud.length = static_cast<uint8_t>((headerBits + fill) / 7 + septets.size());
    } else {
        for (char32_t cp : text)
            appendUcs2(ud.octets, cp);
        ud.length = static_cast<uint8_t>(ud.octets.size());
    }
    return ud;
}

}  // namespace

Alphabet chooseAlphabet(std::u32string_view text) {
    for (char32_t cp : text)
        if (gsm7SeptetCount(cp) == 0)
            return Alphabet::Ucs2;
    return Alphabet::Gsm7;
}

std::vector<std::u32string> splitIntoParts(std::u32string_view text, Alphabet alphabet) {
    const bool gsm7 = alphabet == Alphabet::Gsm7;
    std::size_t total = 0;
    for (char32_t cp : text)
        total += costOf(cp, alphabet);
    if (total <= (gsm7 ? kSinglePartSeptets : kSinglePartUnits))
        return {std::u32string(text)};

    const std::size_t capacity = gsm7 ? kConcatPartSeptets : kConcatPartUnits;
    std::vector<std::u32string> parts(1);
    std::size_t used = 0;
    for (char32_t cp : text) {
        const std::size_t cost = costOf(cp, alphabet);
        if (used + cost > capacity) {
            parts.emplace_back();
            used = 0;
        }
        parts.back().push_back(cp);
        used += cost;
    }
    return parts;
}

SubmitPart encodeSubmitPart(std::string_view normalisedNumber, std::u32string_view text, Alphabet alphabet,
                            const std::optional<PartHeader>& header, const SubmitOptions& options) {
    Octets udh;
    if (header)
        udh = {0x05, kIeConcat8, 0x03, header->reference, header->total, header->sequence};
    const UserData ud = encodeUserData(text, alphabet, udh);
    const Octets address = encodeAddress(normalisedNumber);

    Octets tpdu;
    uint8_t first = kMtiSubmit;
    if (options.validityPeriod)
        first |= kVpfRelative;
    if (options.statusReport)
        first |= kStatusReportRequest;
    if (header)
        first |= kUserDataHeaderIndicator;
    tpdu.push_back(first);
    tpdu.push_back(options.messageReference);
    tpdu.insert(tpdu.end(), address.begin(), address.end());
    tpdu.push_back(0x00);  // TP-PID: plain short message
    tpdu.push_back(alphabet == Alphabet::Gsm7 ? kDcsGsm7 : kDcsUcs2);
    if (options.validityPeriod)
        tpdu.push_back(*options.validityPeriod);
    tpdu.push_back(ud.length);
    tpdu.insert(tpdu.end(), ud.octets.begin(), ud.octets.end());
    return {toHex(encodeServiceCentre(options.serviceCentre)) + toHex(tpdu), tpdu.size()};
}

EncodedSubmit encodeSubmit(std::string_view number, std::string_view utf8Text, uint8_t reference,
                           const SubmitOptions& options) {
    EncodedSubmit result;
    const std::optional<std::string> destination = normaliseNumber(number);
    if (!destination) {
        result.error = EncodeError::BadNumber;
        return result;
    }
    const std::u32string text = decodeUtf8(utf8Text);
    // UCS-2 may be asked for; GSM 7-bit only where the text fits it.
    result.alphabet = options.alphabet == Alphabet::Ucs2 ? Alphabet::Ucs2 : chooseAlphabet(text);
    const std::vector<std::u32string> pieces = splitIntoParts(text, result.alphabet);
    if (pieces.size() > kMaxParts) {
        result.error = EncodeError::TooLong;
        return result;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::optional<PartHeader> header;
        if (pieces.size() > 1)
            header = PartHeader{reference, static_cast<uint8_t>(pieces.size()), static_cast<uint8_t>(i + 1)};
        result.parts.push_back(encodeSubmitPart(*destination, pieces[i], result.alphabet, header, options));
    }
    return result;
}

}  // namespace sms::pdu
