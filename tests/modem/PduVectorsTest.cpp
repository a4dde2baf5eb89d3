// SMS-SUBMIT encoding against published PDUs: each vector names where it
// comes from, the PDU as typed after "> " and the TPDU length for AT+CMGS.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modem/pdu/submit.h"
#include "modem/pdu/submit_decode.h"
#include "modem/pdu/utf8.h"

namespace {

using sms::pdu::Alphabet;
using sms::pdu::PartHeader;
using sms::pdu::SubmitOptions;

// One SMS-SUBMIT case, used both ways: encoded and compared with hex, and hex decoded and compared
// with the other fields; every hex here starts with the lone service centre length octet 00.
struct Vector {
    const char* name;
    const char* source;
    const char* number;
    std::u32string text;
    Alphabet alphabet;
    std::optional<PartHeader> header;
    std::optional<uint8_t> validity;  // TP-VP, relative; nothing = no field
    uint8_t messageReference;
    const char* hex;  // SMSC length octet 00, then the TPDU
    std::size_t tpduOctets;
    std::size_t udl;  // TP-UDL: septets for 7-bit, octets for UCS-2
};

// Validity is empty only in ucs2_hello, whose published PDU has no TP-VP field; messageReference
// is non-zero only in pretty_world (0x51).
const Vector kVectors[] = {
    {"hellohello", "dreamfabric / turbocontrol 'SMS messages and the PDU format', SMS-SUBMIT example",
     "+46708251358", U"hellohello", Alphabet::Gsm7, std::nullopt, 0xAA, 0x00,
     "0011000B916407281553F80000AA0AE8329BFD4697D9EC37", 23, 10},
    {"hello_national",
     "'SMS PDU mode, data format and length calculation' (9cbs.com): AT+CMGS=17 example (its E8 is a "
     "lower-case h)",
     "1234657", U"hello", Alphabet::Gsm7, std::nullopt, 0xAA, 0x00, "0011000781214356F70000AA05E8329BFD06",
     17, 5},
    {"pretty_world", "'decode SMS-SUBMIT' (accessvba.blogsky.com): TPDU after its SMSC address", "1861",
     U"Hello,my pretty world!", Alphabet::Gsm7, std::nullopt, 0xFF, 0x51,
     "001151048181160000FF16C8329BFD66B5F320B8BC4CA7E741F7B79C4D0E01", 30, 22},
    {"euro_escape", "23.038 6.2.1.1: ESC 0x1B then 0x65, packed per 23.038 6.1.2.1.1 (by hand)", "+1", U"€",
     Alphabet::Gsm7, std::nullopt, 0xA7, 0x00, "0011000191F10000A7029B32", 11, 2},
    {"brackets_escape", "23.038 6.2.1.1: '[' = ESC 0x3C, ']' = ESC 0x3E around '1' (0x31), packed by hand",
     "+1", U"[1]", Alphabet::Gsm7, std::nullopt, 0xA7, 0x00, "0011000191F10000A7051B5E6CE303", 14, 5},
    {"ucs2_hello", "Neoway N11 / WM620 AT command manual: PDU with SMSC length 0, AT+CMGS=23", "13421839693",
     U"hello", Alphabet::Ucs2, std::nullopt, std::nullopt, 0x00,
     "0001000B813124819396F300080A00680065006C006C006F", 23, 10},
    {"ucs2_chinese", "blog walk-through of a Chinese PDU: 工作愉快！ to +8613602433649, AT+CMGS=25",
     "+8613602433649", U"工作愉快！", Alphabet::Ucs2, std::nullopt, 0x00, 0x00,
     "0011000D91683106423346F90008000A5DE54F5C61095FEBFF01", 25, 10},
    {"concat_7bit_part2",
     "UDH 05 00 03 0F 02 02 (how2s 'binary SMS headers for multipart messages'); "
     "hellohello after one fill bit (23.040 9.2.3.24), shifted by hand",
     "+1", U"hellohello", Alphabet::Gsm7, PartHeader{0x0F, 2, 2}, 0xA7, 0x00,
     "0051000191F10000A7110500030F0202D06536FB8D2EB3D96F", 24, 17},
    {"concat_ucs2_part1",
     "UDH 05 00 03 A7 03 01 (3-part example of a public UDH explainer); 你好 = U+4F60 U+597D",
     "+8613800138000", U"你好", Alphabet::Ucs2, PartHeader{0xA7, 3, 1}, 0xA7, 0x00,
     "0051000D91683108108300F00008A70A050003A703014F60597D", 25, 10},
    {"ucs2_surrogate_pair", "UTF-16 of U+1F600 is D83D DE00 (Unicode 3.9, surrogate pairs)", "+1",
     U"\U0001F600", Alphabet::Ucs2, std::nullopt, 0xA7, 0x00, "0011000191F10008A704D83DDE00", 13, 4},
};

// The encoder must reproduce each published PDU digit for digit from its number, text, alphabet,
// header, validity and reference.
TEST(PduVectors, EncoderMatchesPublishedPdus) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(std::string(v.name) + " (" + v.source + ")");
        SubmitOptions options;
        options.validityPeriod = v.validity;
        options.messageReference = v.messageReference;
        const sms::pdu::SubmitPart part =
            sms::pdu::encodeSubmitPart(v.number, v.text, v.alphabet, v.header, options);
        EXPECT_EQ(part.hex, v.hex);
        EXPECT_EQ(part.tpduOctets, v.tpduOctets);
        // Two digits for the 00 service centre field plus two per TPDU octet: hellohello's 23
        // octets give 48 digits.
        EXPECT_EQ(part.hex.size(), 2 + 2 * v.tpduOctets);
    }
}

TEST(PduVectors, DecoderReadsPublishedPdus) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(std::string(v.name) + " (" + v.source + ")");
        // Decoding the same hex must give back the inputs the encoder was given.
        const auto decoded = sms::pdu::decodeSubmitHex(v.hex);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->destination, v.number);
        EXPECT_EQ(decoded->tpduOctets, v.tpduOctets);
        // DCS is 0x00 for GSM 7-bit and 0x08 for UCS-2 in every vector.
        EXPECT_EQ(decoded->dcs, v.alphabet == Alphabet::Gsm7 ? 0x00 : 0x08);
        // The decoder gives UTF-8, so the UTF-32 vector text is converted before comparing.
        EXPECT_EQ(decoded->text, sms::pdu::encodeUtf8(v.text));
        ASSERT_EQ(decoded->concat.has_value(), v.header.has_value());
        if (v.header) {
            EXPECT_EQ(decoded->concat->reference, v.header->reference);
            EXPECT_EQ(decoded->concat->total, v.header->total);
            EXPECT_EQ(decoded->concat->sequence, v.header->sequence);
        }
    }
}

// A PDU a modem received with a full service centre address in front.
TEST(PduVectors, DecoderReadsServiceCentreAddress) {
    // The pretty_world TPDU behind a full service centre field; tpduOctets stays 30 because that
    // field is not counted.
    const auto decoded = sms::pdu::decodeSubmitHex(
        "0891683108200805F01151048181160000FF16C8329BFD66B5F320B8BC4CA7E741F7B79C4D0E01");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->smsc, "+8613800280500");
    EXPECT_EQ(decoded->destination, "1861");
    EXPECT_EQ(decoded->text, "Hello,my pretty world!");
    EXPECT_EQ(decoded->tpduOctets, 30u);
}

// The service centre field in front of the TPDU (27.005 3.3.5; the address
// of 23.040 9.1.2.5 counted in octets, 24.011 8.2.5.2), worked by hand;
// AT+CMGS still counts the TPDU alone.
TEST(PduVectors, ServiceCentreInFront) {
    // Each centre address with the exact field hex it must encode to; an empty address gives the
    // lone length octet 00.
    const struct {
        const char* name;
        const char* address;
        const char* field;
    } centres[] = {
        {"none: the SIM's", "", "00"},
        // The published PDU of DecoderReadsServiceCentreAddress above: 13 digits, 7 octets and the type.
        {"international, odd", "+8613800280500", "0891683108200805F0"},
        {"international, even", "+31624000000", "07911326040000F0"},
        {"national", "0123456", "0581103254F6"},
        {"twenty digits", "+12345678901234567890", "0B9121436587092143658709"},
    };
    // Every centre is tried with every vector, so each alphabet, header and validity form is
    // combined with each field.
    for (const auto& c : centres) {
        SCOPED_TRACE(c.name);
        for (const Vector& v : kVectors) {
            SCOPED_TRACE(v.name);
            SubmitOptions options;
            options.validityPeriod = v.validity;
            options.messageReference = v.messageReference;
            options.serviceCentre = c.address;
            const sms::pdu::SubmitPart part =
                sms::pdu::encodeSubmitPart(v.number, v.text, v.alphabet, v.header, options);
            // v.hex + 2 drops the vector's own 00 field; the rest of the TPDU must come out
            // unchanged whatever centre is put in front.
            EXPECT_EQ(part.hex, std::string(c.field) + (v.hex + 2));
            // The count given to AT+CMGS does not grow with the centre field.
            EXPECT_EQ(part.tpduOctets, v.tpduOctets);
            const auto decoded = sms::pdu::decodeSubmitHex(part.hex);
            ASSERT_TRUE(decoded);
            // The address reads back as given, including the empty string for none.
            EXPECT_EQ(decoded->smsc, c.address);
            EXPECT_EQ(decoded->tpduOctets, v.tpduOctets);
        }
    }
    // Every part of a long message carries it.
    SubmitOptions options;
    options.serviceCentre = "+8613800280500";
    // 200 septets exceed the 160 of a single GSM 7-bit part, so two parts are expected.
    const auto message = sms::pdu::encodeSubmit("+1", std::string(200, 'x'), 7, options);
    ASSERT_EQ(message.parts.size(), 2u);
    for (const auto& part : message.parts) {
        // 18 digits are this centre's 9-octet field, the same as in the table above; the length
        // check shows it sits outside each part's TPDU count.
        EXPECT_EQ(part.hex.substr(0, 18), "0891683108200805F0");
        EXPECT_EQ(part.hex.size(), 18 + 2 * part.tpduOctets);
    }
}

}  // namespace
