/*
 * Decodes PDU-mode hex into SMS-DELIVER and SMS-STATUS-REPORT records. Each entry point converts
 * the hex to octets and hands one OctetReader to readStart, which consumes the service centre
 * field and the first TPDU octet. The reader advances with every read, so the later fields must be
 * read in PDU order. The low two bits of the first octet select the message type, and its other
 * bits are flags that the decoders test afterwards. The user data is split into an optional header
 * and a body, and the body is decoded according to the coding taken from TP-DCS.
 */
#include "modem/pdu/deliver.h"

#include <cstdio>

#include "modem/pdu/gsm7.h"
#include "modem/pdu/hex.h"
#include "modem/pdu/tpdu_fields.h"
#include "modem/pdu/ucs2.h"

namespace sms::pdu {
namespace {

constexpr std::size_t kTimestampOctets = 7;
constexpr std::size_t kMaxSeptets = 160;
constexpr std::size_t kMaxUserDataOctets = 140;
constexpr uint8_t kUdhi = 0x40;
constexpr uint8_t kSri = 0x20;
// This is the same bit as kSri: it is read as TP-SRQ in a status report and as TP-SRI in a
// deliver.
constexpr uint8_t kSrq = 0x20;

// A semi-octet pair: the low nibble is the first digit.
std::optional<int> swappedDigits(uint8_t octet) {
    // Example: 0x21 gives first 1 and second 2, so the value is 12.
    const int first = octet & 0x0F;
    const int second = octet >> 4;
    if (first > 9 || second > 9)
        return std::nullopt;
    return first * 10 + second;
}

// The service centre address and the first octet of the TPDU.
struct Start {
    std::string smsc;
    uint8_t first = 0;
    // This is the offset of the first TPDU octet. tpduOctets is the buffer size minus this offset.
    std::size_t tpduStart = 0;
};

std::optional<Start> readStart(OctetReader& in) {
    const auto smsc = readAddressField(in, true);
    if (!smsc)
        return std::nullopt;
    Start s;
    s.smsc = smsc->text;
    s.tpduStart = in.position();
    const auto first = in.octet();
    if (!first)
        return std::nullopt;
    s.first = *first;
    return s;
}

// ok is cleared only when fewer than seven octets remain. Digits that are not a valid time return
// nothing but leave ok set, so the field counts as present but unreadable.
std::optional<Timestamp> readTimestamp(OctetReader& in, bool& ok) {
    const auto octets = in.take(kTimestampOctets);
    if (!octets) {
        ok = false;
        return std::nullopt;
    }
    return decodeTimestamp(*octets);
}

}  // namespace

std::optional<Timestamp> decodeTimestamp(std::span<const uint8_t> sevenOctets) {
    if (sevenOctets.size() != kTimestampOctets)
        return std::nullopt;
    int fields[6];
    for (std::size_t i = 0; i < 6; ++i) {
        const auto value = swappedDigits(sevenOctets[i]);
        if (!value)
            return std::nullopt;
        fields[i] = *value;
    }
    // The zone: bit 3 of the first semi-octet is the sign (1 = behind UTC).
    const uint8_t zone = sevenOctets[6];
    // Example: a zone octet of 0x0A has the sign bit set. Masking gives 0x02, which reads as 20
    // quarters, so the zone is -300 minutes.
    const bool negative = (zone & 0x08) != 0;
    const auto quarters = swappedDigits(static_cast<uint8_t>(zone & 0xF7));
    if (!quarters)
        return std::nullopt;
    Timestamp t;
    // Example: 95 gives 1995 and 24 gives 2024.
    t.year = fields[0] >= 90 ? 1900 + fields[0] : 2000 + fields[0];
    t.month = fields[1];
    t.day = fields[2];
    t.hour = fields[3];
    t.minute = fields[4];
    t.second = fields[5];
    t.zoneMinutes = (negative ? -1 : 1) * *quarters * 15;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.second > 59)
        return std::nullopt;
    return t;
}

std::string formatTimestamp(const Timestamp& t) {
    // Example: -300 minutes prints as "-05:00".
    const int zone = t.zoneMinutes < 0 ? -t.zoneMinutes : t.zoneMinutes;
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d%c%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.zoneMinutes < 0 ? '-' : '+', zone / 60, zone % 60);
    return out;
}

std::optional<unsigned> messageTypeOfHex(std::string_view hex) {
    const std::optional<Octets> octets = fromHex(hex);
    if (!octets)
        return std::nullopt;
    OctetReader in(*octets);
    const auto start = readStart(in);
    if (!start)
        return std::nullopt;
    // Only the two TP-MTI bits are returned. The rest of the PDU is not checked.
    return start->first & 0x03u;
}

std::optional<DecodedDeliver> decodeDeliverHex(std::string_view hex) {
    const std::optional<Octets> octets = fromHex(hex);
    if (!octets)
        return std::nullopt;
    OctetReader in(*octets);
    const auto start = readStart(in);
    if (!start || (start->first & 0x03) != 0x00)
        return std::nullopt;  // TP-MTI must be SMS-DELIVER
    DecodedDeliver out;
    out.smsc = start->smsc;
    out.statusReportIndication = (start->first & kSri) != 0;

    const auto sender = readAddressField(in, false);
    if (!sender)
        return std::nullopt;
    out.sender = sender->text;
    out.senderAlphanumeric = sender->alphanumeric;
    const auto pid = in.octet();
    // dcs is read only when pid was read, so the single check on dcs covers both octets.
    const auto dcs = pid ? in.octet() : std::nullopt;
    if (!dcs)
        return std::nullopt;
    out.pid = *pid;
    out.dcs = *dcs;
    const auto coding = codingOf(*dcs);
    if (!coding)
        return std::nullopt;
    bool whole = true;
    out.scts = readTimestamp(in, whole);
    if (!whole)
        return std::nullopt;
    const auto udl = in.octet();
    if (!udl)
        return std::nullopt;

    const bool septets = *coding == Coding::Gsm7;
    if (septets ? *udl > kMaxSeptets : *udl > kMaxUserDataOctets)
        return std::nullopt;
    // Example: 160 septets need (1120+7)/8 = 140 octets, and 10 septets need 9.
    const std::size_t udOctets = septets ? (*udl * 7u + 7) / 8 : *udl;
    if (in.remaining() != udOctets)
        return std::nullopt;  // nothing missing, nothing left over
    // This dereference cannot fail because the check above proved that exactly udOctets remain.
    const auto ud = *in.take(udOctets);
    out.tpduOctets = octets->size() - start->tpduStart;

    std::size_t headerOctets = 0;
    if (start->first & kUdhi) {
        if (ud.empty())
            return std::nullopt;
        // The UDHL octet counts the header octets after itself; headerOctets adds one for the UDHL
        // octet.
        headerOctets = 1u + ud[0];
        if (headerOctets > ud.size())
            return std::nullopt;
        if (!readUserDataHeader(ud.subspan(1, ud[0]), out.concat))
            return std::nullopt;
    }

    const auto body = ud.subspan(headerOctets);
    switch (*coding) {
        case Coding::Gsm7: {
            // The header fills whole septets; the text starts on the next boundary.
            const std::size_t headerSeptets = (headerOctets * 8 + 6) / 7;
            // This check keeps udl - headerSeptets from wrapping below zero.
            if (headerSeptets > *udl)
                return std::nullopt;
            // Example: a 6-octet header (UDHL 5) takes 7 septets, so there is 49 - 48 = 1 fill bit
            // before the text.
            const unsigned fill = static_cast<unsigned>(headerSeptets * 7 - headerOctets * 8);
            out.text = gsm7ToUtf8(unpackSeptets(body, *udl - headerSeptets, fill));
            break;
        }
        case Coding::Ucs2:
            // UCS-2 units are two octets long, so an odd-length body is rejected.
            if (body.size() % 2 != 0)
                return std::nullopt;
            out.text = ucs2ToUtf8(body);
            break;
        case Coding::Eight:
            out.kind = TextKind::HexData;
            out.text = toHex(Octets(body.begin(), body.end()));
            break;
    }
    return out;
}

ReportClass reportClassOf(uint8_t status) {
    if (status & 0x80)
        return ReportClass::Reserved;
    // With bit 7 clear, status >> 5 is in 0..3, so the default case is only 3. Example: 0x45
    // shifts to 2, which is Permanent.
    switch (status >> 5) {
        case 0:
            return ReportClass::Completed;
        case 1:
            return ReportClass::TemporaryTrying;
        case 2:
            return ReportClass::Permanent;
        default:
            return ReportClass::TemporaryStopped;
    }
}

std::optional<DecodedStatusReport> decodeStatusReportHex(std::string_view hex) {
    const std::optional<Octets> octets = fromHex(hex);
    if (!octets)
        return std::nullopt;
    OctetReader in(*octets);
    const auto start = readStart(in);
    if (!start || (start->first & 0x03) != 0x02)
        return std::nullopt;  // TP-MTI must be SMS-STATUS-REPORT
    DecodedStatusReport out;
    out.smsc = start->smsc;
    out.fromCommand = (start->first & kSrq) != 0;
    const auto reference = in.octet();
    if (!reference)
        return std::nullopt;
    out.reference = *reference;
    const auto recipient = readAddressField(in, false);
    if (!recipient)
        return std::nullopt;
    out.recipient = recipient->text;
    bool whole = true;
    // Both timestamps share one flag, so a short read in either one fails the whole report.
    // Unreadable digits only leave that one field empty.
    out.scts = readTimestamp(in, whole);
    out.discharge = readTimestamp(in, whole);
    if (!whole)
        return std::nullopt;
    const auto status = in.octet();
    if (!status)
        return std::nullopt;
    out.status = *status;
    // This length runs to the end of the buffer, so any optional parameters after TP-ST are
    // included in it.
    out.tpduOctets = octets->size() - start->tpduStart;
    return out;
}

}  // namespace sms::pdu
