// SMS-DELIVER and SMS-STATUS-REPORT decoding against published PDUs and
// PDUs built by hand from 23.040: each vector names where it comes from.
// Then what the decoders refuse, and the simulator's encoder read back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modem/pdu/deliver.h"
#include "modem/pdu/deliver_encode.h"

namespace {

using sms::pdu::ConcatInfo;
using sms::pdu::ReportClass;
using sms::pdu::TextKind;

// One SMS-DELIVER case: the hex is decoded once and each other field is compared with the matching
// field of the result; an empty smsc is expected where the hex starts with the lone length octet
// 00.
struct DeliverVector {
    const char* name;
    const char* source;
    const char* hex;  // as AT+CMGL / AT+CMGR give it: service centre field first
    const char* smsc;
    const char* sender;
    bool alphanumeric;
    const char* scts;  // formatted
    TextKind kind;
    const char* text;
    std::optional<ConcatInfo> concat;
    // Octets of the TPDU alone, without the service centre field: for hellohello the hex is 72
    // digits, 36 octets, and its service centre field takes 8 of them (length octet 07 and seven
    // more), leaving 28.
    std::size_t tpduOctets;
};

const DeliverVector kDeliver[] = {
    {"hellohello", "dreamfabric / turbocontrol 'SMS messages and the PDU format', SMS-DELIVER example",
     "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", "+27381000015",
     "27838890001", false, "1999-03-29 15:16:59+02:00", TextKind::Text, "hellohello", std::nullopt, 28},
    {"read_sms_china", "9cbs.com 'Two modes of SMS', Example 02 - Read SMS (+CMGR)",
     "0891683108100005F0040D91683119111797F6000040609260452223037ABD19", "+8613800100500", "+8613911171796",
     false, "2004-06-29 06:54:22+08:00", TextKind::Text, "zzf", std::nullopt, 23},
    {"ucs2_arabic", "Nokia developer forum 'how to send UCS character': message read with AT+CMGR=1",
     "07910201956905F0040B910201014160F3000820219130521580040628062A", "+20105996500", "+20101014063", false,
     "2002-12-19 03:25:51+02:00", TextKind::Text, "\u0628\u062A", std::nullopt, 23},
    {"alphanumeric_sender", "by hand: 23.040 9.1.2.5 type 0xD0, 7 semi-octets of packed 'Test'; 'Hi' = C834",
     "000407D0D4F29C0E00006210726100002302C834", "", "Test", true, "2026-01-27 16:00:00+08:00",
     TextKind::Text, "Hi", std::nullopt, 19},
    {"eight_bit_west_zone",
     "by hand: 23.040 9.2.3.11 zone -20 quarters (sign bit 3 of the first semi-octet), DCS 04 data",
     "00040191F100046210726100000A0301FF7F", "", "+1", false, "2026-01-27 16:00:00-05:00", TextKind::HexData,
     "01FF7F", std::nullopt, 17},
    {"ucs2_ref16_other_element",
     "by hand: 23.040 9.2.3.24 header 0A 03 00 02 01 (text formatting, skipped) then 08 04 12 34 02 01",
     "00440191F1000862107261000023"
     "0E0B0A0300020108041234020"
     "14F60",
     "", "+1", false, "2026-01-27 16:00:00+08:00", TextKind::Text, "\u4F60", ConcatInfo{0x1234, 2, 1}, 28},
    {"gsm7_ref8_part2",
     "UDH 05 00 03 0F 02 02 (how2s 'binary SMS headers for multipart messages'), one fill bit, by hand",
     "00440191F1000062107261000023110500030F0202D06536FB8D2EB3D96F", "", "+1", false,
     "2026-01-27 16:00:00+08:00", TextKind::Text, "hellohello", ConcatInfo{0x0F, 2, 2}, 29},
    {"euro_extension", "23.038 6.2.1.1: ESC 0x1B then 0x65 packed as 9B 32 (by hand)",
     "00040191F100006210726100002302"
     "9B32",
     "", "+1", false, "2026-01-27 16:00:00+08:00", TextKind::Text, "\u20AC", std::nullopt, 16},
};

// Besides the decoded fields, each vector must be typed 0 by messageTypeOfHex and refused by
// decodeStatusReportHex, so for these PDUs the deliver and status-report paths never both accept
// one.
TEST(PduDeliver, DecodesPublishedAndHandBuiltPdus) {
    for (const DeliverVector& v : kDeliver) {
        SCOPED_TRACE(std::string(v.name) + " (" + v.source + ")");
        const auto d = sms::pdu::decodeDeliverHex(v.hex);
        // An ASSERT returns from the whole test body, so one vector that fails to decode also
        // stops every vector after it.
        ASSERT_TRUE(d);
        EXPECT_EQ(d->smsc, v.smsc);
        EXPECT_EQ(d->sender, v.sender);
        EXPECT_EQ(d->senderAlphanumeric, v.alphanumeric);
        // Checked before *d->scts is formatted, since a timestamp that cannot be parsed leaves it
        // empty while the message still decodes.
        ASSERT_TRUE(d->scts);
        EXPECT_EQ(sms::pdu::formatTimestamp(*d->scts), v.scts);
        EXPECT_EQ(d->kind, v.kind);
        EXPECT_EQ(d->text, v.text);
        // Presence must agree first, so d->concat is read only when the decoder produced one.
        ASSERT_EQ(d->concat.has_value(), v.concat.has_value());
        if (v.concat) {
            EXPECT_EQ(d->concat->reference, v.concat->reference);
            EXPECT_EQ(d->concat->total, v.concat->total);
            EXPECT_EQ(d->concat->sequence, v.concat->sequence);
        }
        EXPECT_EQ(d->tpduOctets, v.tpduOctets);
        // The classifier gives 0 for SMS-DELIVER and 2 for a status report; it takes the hex with
        // the service centre field in front, as the decoders do.
        EXPECT_EQ(sms::pdu::messageTypeOfHex(v.hex), 0u);
        EXPECT_FALSE(sms::pdu::decodeStatusReportHex(v.hex));
    }
}

// One status report case; status is the raw TP-ST octet and kind the class reportClassOf must give
// it.
struct ReportVector {
    const char* name;
    const char* source;
    const char* hex;
    int reference;
    const char* recipient;
    const char* scts;
    const char* discharge;
    int status;
    ReportClass kind;
};

const ReportVector kReports[] = {
    {"delivered", "amro.blogspot.com 'receiving an SMS status report message' (+CDS), SMSC field 00 in front",
     "00"
     "06000B910221815716F2709021510121807090215101718000",
     0, "+20121875612", "2007-09-12 15:10:12+02:00", "2007-09-12 15:10:17+02:00", 0x00,
     ReportClass::Completed},
    {"permanent_error",
     "by hand: 23.040 9.2.2.3 with a service centre, TP-MR 42, TP-ST 0x41 (incompatible destination)",
     "0891683108100005F0062A0D91683108108300F0621072610000236210726110002341", 42, "+8613800138000",
     "2026-01-27 16:00:00+08:00", "2026-01-27 16:01:00+08:00", 0x41, ReportClass::Permanent},
};

// Mirror of the deliver test: both timestamps must parse, messageTypeOfHex must give 2, and the
// deliver decoder must refuse the same hex.
TEST(PduStatusReport, DecodesPublishedAndHandBuiltReports) {
    for (const ReportVector& v : kReports) {
        SCOPED_TRACE(std::string(v.name) + " (" + v.source + ")");
        const auto r = sms::pdu::decodeStatusReportHex(v.hex);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->reference, v.reference);
        EXPECT_EQ(r->recipient, v.recipient);
        // Both optionals are checked in one ASSERT before either is dereferenced.
        ASSERT_TRUE(r->scts && r->discharge);
        EXPECT_EQ(sms::pdu::formatTimestamp(*r->scts), v.scts);
        EXPECT_EQ(sms::pdu::formatTimestamp(*r->discharge), v.discharge);
        EXPECT_EQ(r->status, v.status);
        EXPECT_EQ(sms::pdu::reportClassOf(r->status), v.kind);
        EXPECT_EQ(sms::pdu::messageTypeOfHex(v.hex), 2u);
        EXPECT_FALSE(sms::pdu::decodeDeliverHex(v.hex));
    }
}

// Cases sit at the edges of each range: 0x1F and 0x20 on either side of the completed/trying
// boundary, then 0x40, 0x5F, 0x60, 0x7F and 0x80 around the others. Only the TemporaryTrying rows
// expect isFinalReport false.
TEST(PduStatusReport, StatusClassesFollowTheRangesOf23040) {
    struct Case {
        int status;
        ReportClass kind;
        bool final;
    };
    const Case cases[] = {
        {0x00, ReportClass::Completed, true},        {0x01, ReportClass::Completed, true},
        {0x1F, ReportClass::Completed, true},        {0x20, ReportClass::TemporaryTrying, false},
        {0x25, ReportClass::TemporaryTrying, false}, {0x40, ReportClass::Permanent, true},
        {0x5F, ReportClass::Permanent, true},        {0x60, ReportClass::TemporaryStopped, true},
        {0x7F, ReportClass::TemporaryStopped, true}, {0x80, ReportClass::Reserved, true},
        {0xFF, ReportClass::Reserved, true},
    };
    for (const Case& c : cases) {
        // status stays an int in the table so the trace prints a number; a uint8_t would be
        // streamed as a character.
        SCOPED_TRACE(c.status);
        EXPECT_EQ(sms::pdu::reportClassOf(static_cast<uint8_t>(c.status)), c.kind);
        EXPECT_EQ(sms::pdu::isFinalReport(static_cast<uint8_t>(c.status)), c.final);
    }
}

// Each string must be refused outright, not decoded with empty or partial fields.
TEST(PduDeliver, RefusesWhatIsNotAWellFormedDeliver) {
    // Worked lengths: two septets pack into 14 bits, so two octets, which is why 9B alone is short
    // and 9B3200 one over; the 161-septet row carries exactly the 141 octets 161 septets need
    // (1127 bits, 282 hex digits), so only the count above the 160-septet limit can refuse it.
    const std::string bad[] = {
        "",                              // nothing
        "0",                             // odd hex
        "00",                            // service centre only
        "0011000191F10000A7029B32",      // an SMS-SUBMIT
        "00040191F1000062107261000023",  // no TP-UDL
        "00040191F100006210726100002302"
        "9B",  // user data cut short
        "00040191F100006210726100002302"
        "9B3200",                                                  // an octet left over
        "00040191F1000062107261000023A1" + std::string(282, '0'),  // 161 septets
        "00040191F10008621072610000230300AA00",                    // UCS-2 of an odd length
        "00040191F10020621072610000230100",                        // compressed text
        "00040191F1000C621072610000230100",                        // reserved alphabet (DCS bits 3..2 = 11)
        "00040091000062107261000023",                              // empty sender
        "0004"
        "0B91"
        "0000",  // sender cut short
        "00440191F1000862107261000023"
        "04"
        "0508123402",  // header longer than the user data
        "00440191F100086210726100002305"
        "04080212",  // element overruns the header
    };
    for (const std::string& hex : bad) {
        SCOPED_TRACE(hex);
        EXPECT_FALSE(sms::pdu::decodeDeliverHex(hex));
    }
}

// Unlike the structural faults above, digits that cannot be a date only leave scts empty: decoding
// still returns the message and its text.
TEST(PduDeliver, TimestampWithImpossibleDigitsLeavesTheMessageReadable) {
    // Month 13, and a semi-octet A in the seconds: the text still counts.
    for (const char* scts : {"62317261000023", "621072610A0023"}) {
        SCOPED_TRACE(scts);
        // The prefix of the hand-built vectors (bare service centre field, sender +1, DCS 00),
        // then the timestamp under test, then UDL 02 and C834, which the alphanumeric_sender row
        // reads as Hi.
        const auto d = sms::pdu::decodeDeliverHex(std::string("00040191F10000") + scts + "02C834");
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->scts);
        EXPECT_EQ(d->text, "Hi");
    }
}

// Every whole-octet prefix, from the first octet up to one octet short, must be refused; stepping
// by 2 keeps each cut an even number of hex digits, so odd hex is never the reason it fails.
TEST(PduStatusReport, RefusesCutShortReports) {
    const std::string whole = "0006000B910221815716F2709021510121807090215101718000";
    for (std::size_t cut = 2; cut < whole.size(); cut += 2) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(sms::pdu::decodeStatusReportHex(whole.substr(0, cut)));
    }
    // The whole report decodes, so the prefixes above fail only for being cut short.
    EXPECT_TRUE(sms::pdu::decodeStatusReportHex(whole));
}

// The simulator's encoder: every coding and both reference sizes read back.
TEST(PduDeliver, EncoderOutputReadsBackPartByPart) {
    using sms::pdu::DeliverCoding;
    // A coding left empty lets the encoder pick one from the text; reference16 asks for a 16-bit
    // concatenation reference.
    struct Case {
        const char* name;
        std::optional<DeliverCoding> coding;
        bool reference16;
        std::string text;
        std::size_t parts;
    };
    // With a concatenation header a GSM 7-bit part holds 153 septets, 152 with a 16-bit reference,
    // and a UCS-2 part 67 characters, so 300 'a' and 100 of U+4E2D each need two parts.
    const std::string longLatin(300, 'a');
    std::string longChinese;
    for (int i = 0; i < 100; ++i)
        longChinese += "\u4E2D";
    // The single gsm7 text has braces and the euro sign, each an escape plus one septet, and the
    // surrogate row's two characters are four UTF-16 units; each of these still fits one part.
    const Case cases[] = {
        {"gsm7 single", std::nullopt, false, "Hello {world} \u20AC", 1},
        {"gsm7 ref8", std::nullopt, false, longLatin, 2},
        {"gsm7 ref16", std::nullopt, true, longLatin, 2},
        {"ucs2 ref8", std::nullopt, false, longChinese, 2},
        {"ucs2 surrogates", DeliverCoding::Ucs2, true, "\U0001F600\U0001F601", 1},
        {"eight bit", DeliverCoding::Eight, false, std::string("\x00\x01\xFE\xFF", 4), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sms::pdu::DeliverOptions options;
        options.coding = c.coding;
        options.reference16 = c.reference16;
        // 0xBEEF needs 16 bits, so it can only read back with reference16; 0x7A fits one octet.
        options.reference = c.reference16 ? 0xBEEF : 0x7A;
        const auto parts = sms::pdu::encodeDeliver("+8613800138000", c.text, options);
        ASSERT_TRUE(parts);
        ASSERT_EQ(parts->size(), c.parts);
        std::string joined;
        for (std::size_t i = 0; i < parts->size(); ++i) {
            const auto d = sms::pdu::decodeDeliverHex((*parts)[i]);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->sender, "+8613800138000");
            // Each part carries this service centre although encodeDeliver is not given one here.
            EXPECT_EQ(d->smsc, "+8613800100500");
            joined += d->text;
            if (c.parts > 1) {
                ASSERT_TRUE(d->concat);
                EXPECT_EQ(d->concat->reference, options.reference);
                EXPECT_EQ(d->concat->total, c.parts);
                EXPECT_EQ(d->concat->sequence, i + 1);
            } else {
                EXPECT_FALSE(d->concat);
            }
        }
        // Eight-bit data reads back as upper-case hex digits of its bytes, so 00 01 FE FF joins to
        // 0001FEFF; every other coding joins back to the input text.
        EXPECT_EQ(joined, c.coding == DeliverCoding::Eight ? "0001FEFF" : c.text);
    }
}

TEST(PduStatusReport, EncoderOutputReadsBack) {
    // Fields run from year to second, then the zone offset in minutes: -150 formats as -02:30 and
    // 330 as +05:30, which is 10 and 22 quarter hours as 23.040 counts the zone, across a year
    // boundary.
    const sms::pdu::Timestamp sent{2026, 12, 16, 23, 59, 58, -150};
    const sms::pdu::Timestamp done{2027, 1, 1, 0, 0, 1, 330};
    // Reference 255 is the top of a one-octet TP-MR, and 0x60 is the first TemporaryStopped status
    // in the class table above.
    const auto hex = sms::pdu::encodeStatusReport("+8613800100500", 255, "+8613800138000", sent, done, 0x60);
    ASSERT_TRUE(hex);
    const auto r = sms::pdu::decodeStatusReportHex(*hex);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reference, 255);
    EXPECT_EQ(r->recipient, "+8613800138000");
    EXPECT_EQ(sms::pdu::formatTimestamp(*r->scts), "2026-12-16 23:59:58-02:30");
    EXPECT_EQ(sms::pdu::formatTimestamp(*r->discharge), "2027-01-01 00:00:01+05:30");
    EXPECT_EQ(r->status, 0x60);
}

}  // namespace
