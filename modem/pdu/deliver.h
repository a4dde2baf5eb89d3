// Decoding of what the service centre sends a modem (3GPP TS 23.040 9.2.2.1
// SMS-DELIVER and 9.2.2.3 SMS-STATUS-REPORT) from the hex of PDU mode
// (27.005 3.1: the service centre address octets first, then the TPDU), as
// AT+CMGL, AT+CMGR and +CDS give it. Pure functions, no I/O; a PDU that is
// not well formed gives nothing, never a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modem/pdu/submit_decode.h"

namespace sms::pdu {

// TP-SCTS and TP-DT (23.040 9.2.3.11): local time of the service centre and
// its offset from UTC. Two-digit years 90..99 are 1990..1999, 00..89 are
// 2000..2089.
struct Timestamp {
    int year = 0;  // 1990..2089
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int zoneMinutes = 0;  // offset from UTC in minutes, quarters of an hour, -1185..1185
};

// Seven semi-octet octets to a time; nothing when a digit is not 0-9 or a
// field is out of its range (month 1-12, day 1-31, hour < 24, minute and
// second < 60, zone at most 79 quarters).
std::optional<Timestamp> decodeTimestamp(std::span<const uint8_t> sevenOctets);

// "YYYY-MM-DD hh:mm:ss+hh:mm" (25 characters), the zone always signed.
std::string formatTimestamp(const Timestamp& t);

// The user data as the decoders give it.
enum class TextKind {
    Text,     // GSM 7-bit or UCS-2, decoded to UTF-8
    HexData,  // 8-bit data: each octet as two upper-case hex digits
};

struct DecodedDeliver {
    std::string smsc;                 // service centre ("+..." or digits), empty when the PDU has none
    std::string sender;               // TP-OA: "+" and digits, digits, or letters
    bool senderAlphanumeric = false;  // TP-OA was of type alphanumeric (a name, no number to answer)
    uint8_t pid = 0;                  // TP-PID
    uint8_t dcs = 0;                  // TP-DCS
    std::optional<Timestamp> scts;    // TP-SCTS; nothing when its digits are not a time
    TextKind kind = TextKind::Text;
    std::string text;                     // UTF-8 (the header removed); for HexData the hex digits
    std::optional<ConcatInfo> concat;     // a concatenation element (8- or 16-bit reference) in the header
    bool statusReportIndication = false;  // TP-SRI: the sender asked for a report
    std::size_t tpduOctets = 0;           // the TPDU's length: the <length> of +CMGL/+CMGR
};

// Decodes an SMS-DELIVER (TP-MTI 00). GSM 7-bit with the extension table
// (an escape to a value the table lacks shows the default character), UCS-2
// with surrogate pairs (an unpaired one shows U+FFFD), 8-bit data as hex.
// User data header elements other than concatenation are skipped. Nothing
// for another message type, a reserved or compressed coding, a user data
// length beyond 160 septets or 140 octets, or octets missing or left over.
std::optional<DecodedDeliver> decodeDeliverHex(std::string_view hex);

// What TP-ST says (23.040 9.2.3.15), by its range.
enum class ReportClass {
    Completed,         // 0x00-0x1F: delivered (0x00), forwarded unconfirmed (0x01), replaced (0x02) ...
    TemporaryTrying,   // 0x20-0x3F: temporary error, the service centre is still trying
    Permanent,         // 0x40-0x5F: permanent error, no more attempts
    TemporaryStopped,  // 0x60-0x7F: temporary error, the service centre is no longer trying
    Reserved,          // 0x80-0xFF: not defined by 23.040
};
ReportClass reportClassOf(uint8_t status);

// True when no further report for the message is to be expected: every
// class but TemporaryTrying.
inline bool isFinalReport(uint8_t status) {
    return reportClassOf(status) != ReportClass::TemporaryTrying;
}

struct DecodedStatusReport {
    std::string smsc;
    uint8_t reference = 0;               // TP-MR of the SMS-SUBMIT it reports on
    std::string recipient;               // TP-RA
    std::optional<Timestamp> scts;       // when the service centre took the message
    std::optional<Timestamp> discharge;  // TP-DT: when it was delivered, or the status last changed
    uint8_t status = 0;                  // TP-ST
    bool fromCommand = false;            // TP-SRQ: the report answers an SMS-COMMAND
    std::size_t tpduOctets = 0;
};

// Decodes an SMS-STATUS-REPORT (TP-MTI 10). The optional parameters after
// TP-ST (TP-PI and what it announces) are not needed and not checked.
std::optional<DecodedStatusReport> decodeStatusReportHex(std::string_view hex);

// The message type a PDU carries in the direction service centre to modem,
// read from the first TPDU octet: 0 SMS-DELIVER, 1 SMS-SUBMIT (a stored
// outgoing message) or SMS-SUBMIT-REPORT, 2 SMS-STATUS-REPORT, 3 reserved.
// Nothing when the hex or the service centre field is malformed.
std::optional<unsigned> messageTypeOfHex(std::string_view hex);

}  // namespace sms::pdu
