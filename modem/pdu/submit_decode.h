// Decoding of SMS-SUBMIT PDUs (3GPP TS 23.040 9.2.2.2), as a modem or a
// service centre sees them. Pure functions, no I/O; used by the modem
// simulator and by tests. The encoder lives beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sms::pdu {

struct ConcatInfo {
    uint16_t reference = 0;  // 8- or 16-bit reference number of the whole message
    uint8_t total = 0;       // number of parts, 1..255
    uint8_t sequence = 0;    // this part, 1..total
};

struct DecodedSubmit {
    std::string smsc;         // service centre address ("+..." or digits), empty when the PDU carries none
    std::string destination;  // "+" and digits for international numbers, digits otherwise
    uint8_t dcs = 0;          // data coding scheme octet
    std::string text;         // user data as UTF-8 (the header removed)
    std::optional<ConcatInfo> concat;  // present when the user data header carries a concatenation element
    std::size_t tpduOctets = 0;        // length of the TPDU (what AT+CMGS=<n> must announce)
    bool statusReportRequest = false;  // TP-SRR: the sender wants an SMS-STATUS-REPORT
};

// Decodes the hex text of a PDU exactly as it follows the "> " prompt of
// AT+CMGS (SMSC address first, then the TPDU). Returns nothing for anything
// that is not a well-formed SMS-SUBMIT; never reads out of bounds.
std::optional<DecodedSubmit> decodeSubmitHex(std::string_view hex);

}  // namespace sms::pdu
