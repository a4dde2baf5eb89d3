// Encoding of SMS-DELIVER and SMS-STATUS-REPORT (3GPP TS 23.040 9.2.2.1,
// 9.2.2.3) as a service centre sends them and a modem shows them in PDU
// mode: the modem simulator's incoming side. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem/pdu/deliver.h"

namespace sms::pdu {

enum class DeliverCoding { Gsm7, Ucs2, Eight };

struct DeliverOptions {
    // Nothing: GSM 7-bit when every character is in the default alphabet or
    // its extension table, else UCS-2. Eight takes the text's bytes as they are.
    std::optional<DeliverCoding> coding;
    std::string smsc = "+8613800100500";  // "+" and digits; empty: no service centre field (length 00)
    Timestamp scts{2026, 1, 1, 12, 0, 0, 8 * 60};
    uint16_t reference = 0;               // the concatenation reference of a message of several parts
    bool reference16 = false;             // IEI 0x08 (16-bit reference) instead of 0x00 (8-bit)
    bool statusReportIndication = false;  // TP-SRI
};

// Seven octets of TP-SCTS / TP-DT for `t` (its fields within their ranges).
std::vector<uint8_t> encodeTimestamp(const Timestamp& t);

// The PDU-mode hex of each part of a message from `sender` ("+" and digits,
// digits, or up to 11 letters of the default alphabet, sent as an
// alphanumeric address): one part when it fits, else parts with a
// concatenation header, in sequence order. Nothing for a sender that is
// neither, or a text that needs more than 255 parts.
std::optional<std::vector<std::string>> encodeDeliver(std::string_view sender, std::string_view text,
                                                      const DeliverOptions& options = {});

// The PDU-mode hex of a report on the message `reference` sent to `recipient`
// (a number normaliseNumber accepts). Nothing for another recipient.
std::optional<std::string> encodeStatusReport(std::string_view smsc, uint8_t reference,
                                              std::string_view recipient, const Timestamp& scts,
                                              const Timestamp& discharge, uint8_t status);

}  // namespace sms::pdu
