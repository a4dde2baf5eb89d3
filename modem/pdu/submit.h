// SMS-SUBMIT encoding (3GPP TS 23.040 9.2.2.2) for PDU-mode sending
// (27.005 3.5.1): alphabet choice, splitting into concatenated parts with a
// user data header (23.040 9.2.3.24.1), and the hex text of each part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sms::pdu {

enum class Alphabet { Gsm7, Ucs2 };

// User data capacity: a lone part, and a part that carries the 6-octet
// concatenation header (8-bit reference).
inline constexpr std::size_t kSinglePartSeptets = 160;
inline constexpr std::size_t kConcatPartSeptets = 153;
inline constexpr std::size_t kSinglePartUnits = 70;  // UCS-2 16-bit units
inline constexpr std::size_t kConcatPartUnits = 67;
inline constexpr std::size_t kMaxParts = 255;

struct SubmitOptions {
    // Relative TP-VP (23.040 9.2.3.12.1); 0xA7 is 24 hours. Nothing = no TP-VP field.
    std::optional<uint8_t> validityPeriod = 0xA7;
    bool statusReport = false;         // TP-SRR
    uint8_t messageReference = 0;      // TP-MR; modems put their own in its place
    std::optional<Alphabet> alphabet;  // UCS-2 forces it; else GSM 7-bit when the text fits it, else UCS-2
    // The service centre every part names, as normaliseNumber gives it ("+"
    // and digits: international, 0x91; digits: 0x81); empty: the SIM's own
    // (the field "00").
    std::string serviceCentre = {};
};

struct SubmitPart {
    std::string hex;             // the service centre field ("00": the SIM's) and the TPDU, as typed
                                 // after "> "
    std::size_t tpduOctets = 0;  // octets of the TPDU alone, without the service centre field: the
                                 // <length> of AT+CMGS (27.005 3.5.1)
};

enum class EncodeError { BadNumber, TooLong };

struct EncodedSubmit {
    std::optional<EncodeError> error;  // when set, `parts` is empty
    Alphabet alphabet = Alphabet::Gsm7;
    std::vector<SubmitPart> parts;
};

// GSM 7-bit when every character is in the default alphabet or its
// extension table, else UCS-2.
Alphabet chooseAlphabet(std::u32string_view text);

// Splits text into the characters of each part: one part when it fits a lone
// PDU, else parts of at most 153 septets or 67 units. An escape pair or a
// surrogate pair never straddles two parts. An empty text is one empty part.
std::vector<std::u32string> splitIntoParts(std::u32string_view text, Alphabet alphabet);

// Where a part stands in a concatenated message (23.040 9.2.3.24.1).
struct PartHeader {
    uint8_t reference = 0;
    uint8_t total = 1;
    uint8_t sequence = 1;
};

// One SMS-SUBMIT to a number normaliseNumber accepted, carrying `text` in
// `alphabet` (characters it cannot carry must not be in it) with a
// concatenation header when `header` is given.
SubmitPart encodeSubmitPart(std::string_view normalisedNumber, std::u32string_view text, Alphabet alphabet,
                            const std::optional<PartHeader>& header, const SubmitOptions& options = {});

// Encodes `utf8Text` (invalid bytes become U+FFFD) to `number` (see
// normaliseNumber). `reference` goes into the concatenation header of every
// part of a long message. More than 255 parts is EncodeError::TooLong.
EncodedSubmit encodeSubmit(std::string_view number, std::string_view utf8Text, uint8_t reference,
                           const SubmitOptions& options = {});

}  // namespace sms::pdu
