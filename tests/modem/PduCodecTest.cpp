// The codec's rules beyond single vectors: alphabet choice, where long texts
// split, number rules, UTF-8 repair, and what the decoder refuses.
#include <gtest/gtest.h>

#include <string>

#include "modem/pdu/address.h"
#include "modem/pdu/gsm7.h"
#include "modem/pdu/submit.h"
#include "modem/pdu/submit_decode.h"
#include "modem/pdu/utf8.h"

namespace {

using namespace sms::pdu;

// Builds n copies of s back to back, and an empty string for n = 0; the cases use it to reach
// exact counts, such as repeat("a", 161) for 161 septets.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Text → parts: the septet or unit budget of each part, and the joined text back.
struct SplitCase {
    const char* name;
    std::string text;
    // The expected result of chooseAlphabet, and also the alphabet handed to splitIntoParts, so
    // the split is checked against this value even when the choice itself fails.
    Alphabet alphabet;
    std::size_t parts;
    std::vector<std::size_t> partChars;  // characters (code points) per part; empty = not checked
};

// Adds gsm7SeptetCount over the code points, so an extension character such as '{' or '€' counts
// two; characters outside the GSM alphabet count zero, which is why it is only used on GSM 7-bit
// parts.
std::size_t septetsOf(const std::u32string& s) {
    std::size_t n = 0;
    for (char32_t cp : s)
        n += gsm7SeptetCount(cp);
    return n;
}

// One part holds 160 septets or 70 UCS-2 units, and each part of a split message holds 153 or 67.
// So 161 'a' split as 153 + 8, and 10,000 'x' need 66 parts (65 × 153 = 9,945, with 55 left over).
// With 152 'a' before it, '{' (two septets) would reach 154, so it moves on and part two holds 1 +
// 10 = 11 characters. Likewise the emoji, which takes two UTF-16 units, would make 68, so it opens
// part two with 5 code points.
TEST(PduSplit, PartsAndBoundaries) {
    const SplitCase cases[] = {
        {"empty", "", Alphabet::Gsm7, 1, {0}},
        {"160 septets fit one part", repeat("a", 160), Alphabet::Gsm7, 1, {160}},
        {"161 septets need two", repeat("a", 161), Alphabet::Gsm7, 2, {153, 8}},
        {"306 septets, two full parts", repeat("a", 306), Alphabet::Gsm7, 2, {153, 153}},
        {"307 septets, three parts", repeat("a", 307), Alphabet::Gsm7, 3, {153, 153, 1}},
        {"80 euro signs are 160 septets", repeat("€", 80), Alphabet::Gsm7, 1, {80}},
        {"escape pair not split at 153",
         repeat("a", 152) + "{" + repeat("a", 10),
         Alphabet::Gsm7,
         2,
         {152, 11}},
        {"70 Chinese characters fit one part", repeat("中", 70), Alphabet::Ucs2, 1, {70}},
        {"71 Chinese characters need two", repeat("中", 71), Alphabet::Ucs2, 2, {67, 4}},
        {"one character outside GSM makes it UCS-2", repeat("a", 100) + "中", Alphabet::Ucs2, 2, {67, 34}},
        {"surrogate pair not split at 67",
         repeat("中", 66) + "\U0001F600" + repeat("中", 4),
         Alphabet::Ucs2,
         2,
         {66, 5}},
        {"10,000 GSM characters", repeat("x", 10000), Alphabet::Gsm7, 66, {}},
        {"10,000 Chinese characters", repeat("字", 10000), Alphabet::Ucs2, 150, {}},
        {"255 full 7-bit parts", repeat("a", 255 * 153), Alphabet::Gsm7, 255, {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u32string text = decodeUtf8(c.text);
        EXPECT_EQ(chooseAlphabet(text), c.alphabet);
        const auto parts = splitIntoParts(text, c.alphabet);
        ASSERT_EQ(parts.size(), c.parts);
        std::u32string joined;
        for (const auto& p : parts) {
            joined += p;
            // Only split messages are held to the concatenated budget, since a single part may use
            // the full 160 septets or 70 units; in UCS-2, code points above U+FFFF are counted
            // twice, as UTF-16 surrogate pairs.
            if (parts.size() > 1) {
                if (c.alphabet == Alphabet::Gsm7)
                    EXPECT_LE(septetsOf(p), kConcatPartSeptets);
                else
                    EXPECT_LE(
                        p.size() + std::count_if(p.begin(), p.end(), [](char32_t x) { return x > 0xFFFF; }),
                        kConcatPartUnits);
            }
        }
        // Joining the parts must give back the whole text, so a split neither drops nor repeats a
        // character.
        EXPECT_EQ(joined, text);
        // Counts are in code points, so the emoji counts once here even though it took two units
        // of the budget.
        if (!c.partChars.empty()) {
            ASSERT_EQ(parts.size(), c.partChars.size());
            for (std::size_t i = 0; i < parts.size(); ++i)
                EXPECT_EQ(parts[i].size(), c.partChars[i]) << "part " << i + 1;
        }
    }
}

// 255 × 153 = 39,015 septets fill 255 parts exactly; one more 'a' would need a 256th part, so it
// is refused as TooLong with no parts at all. The UCS-2 case does the same with 255 × 67 + 1
// characters.
TEST(PduSplit, MoreThan255PartsIsTooLong) {
    const std::string justFits = repeat("a", 255 * 153);
    EXPECT_FALSE(encodeSubmit("+1", justFits, 1).error);
    const auto tooLong = encodeSubmit("+1", justFits + "a", 1);
    ASSERT_TRUE(tooLong.error);
    EXPECT_EQ(*tooLong.error, EncodeError::TooLong);
    EXPECT_TRUE(tooLong.parts.empty());
    EXPECT_EQ(*encodeSubmit("+1", repeat("中", 255 * 67 + 1), 1).error, EncodeError::TooLong);
}

// Every part of a long message decodes back, carries the same reference,
// counts its place, and announces the right TPDU length.
TEST(PduSplit, ConcatenatedPartsDecodeAndReassemble) {
    // An ASCII text with brackets (extension characters, two septets each), a Chinese text, and a
    // mixed text whose 混合 forces UCS-2 even though € is in the GSM extension table.
    const std::string texts[] = {
        repeat("The quick brown fox [jumps] over the lazy dog. ", 9),
        repeat("短信网关测试，", 30) + "end",
        repeat("mixed 混合 text €uro ", 12),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 30));
        // The reference 0x5A passed here has to come back in the concatenation element of every
        // part.
        const auto message = encodeSubmit("+8613800138000", text, 0x5A);
        ASSERT_FALSE(message.error);
        ASSERT_GT(message.parts.size(), 1u);
        std::string joined;
        for (std::size_t i = 0; i < message.parts.size(); ++i) {
            const auto d = decodeSubmitHex(message.parts[i].hex);
            ASSERT_TRUE(d) << "part " << i + 1;
            EXPECT_EQ(d->destination, "+8613800138000");
            EXPECT_EQ(d->tpduOctets, message.parts[i].tpduOctets);
            ASSERT_TRUE(d->concat);
            EXPECT_EQ(d->concat->reference, 0x5A);
            EXPECT_EQ(d->concat->total, message.parts.size());
            EXPECT_EQ(d->concat->sequence, i + 1);
            EXPECT_LE(message.parts[i].tpduOctets, 12u + 1 + 140 + 2);
            // The decoder returns UTF-8, so the parts join back into the original string directly.
            joined += d->text;
        }
        EXPECT_EQ(joined, text);
    }
}

// Spaces, hyphens and parentheses are removed and a leading '+' is kept. Anything else is refused:
// more than 20 digits, separators with no digits, control characters, ';', quotes, letters, a '+'
// that is not first, '#', '*' and full-width digits.
TEST(PduNumbers, AcceptedAndRefused) {
    struct Case {
        const char* input;
        const char* expected;  // nullptr = refused
    };
    const Case cases[] = {
        {"+8613800138000", "+8613800138000"},
        {"13800138000", "13800138000"},
        {"+86 138-0013-8000", "+8613800138000"},
        {"(010) 8888 6666", "01088886666"},
        {" +1", "+1"},
        {"12345678901234567890", "12345678901234567890"},
        {"123456789012345678901", nullptr},  // 21 digits: more than an address field holds
        {"", nullptr},
        {"+", nullptr},
        {" - ( ) ", nullptr},
        {"138;ATD", nullptr},
        {"1380013800\"", nullptr},
        {"13800138000\r", nullptr},
        {"13800138000\r\nATH", nullptr},
        {"abc", nullptr},
        {"1+2", nullptr},
        {"++86", nullptr},
        {"#100", nullptr},
        {"*100#", nullptr},
        {"１３８", nullptr},  // full-width digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto got = normaliseNumber(c.input);
        if (c.expected) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.expected);
        } else {
            EXPECT_FALSE(got);
            // A refused number must also make encodeSubmit fail with BadNumber, so the normaliser
            // and the encoder agree on every case.
            const auto message = encodeSubmit(c.input, "x", 0);
            ASSERT_TRUE(message.error);
            EXPECT_EQ(*message.error, EncodeError::BadNumber);
        }
    }
}

TEST(PduNumbers, TypeOfAddressFollowsThePlus) {
    // The first octet counts digits, not octets (3 for "+123"). 0x91 marks a number with '+' and
    // 0x81 one without. Digits are swapped in pairs, and an odd count is padded with F, so "123"
    // becomes 21 F3.
    EXPECT_EQ(encodeAddress("+123"), (std::vector<uint8_t>{0x03, 0x91, 0x21, 0xF3}));
    EXPECT_EQ(encodeAddress("1234"), (std::vector<uint8_t>{0x04, 0x81, 0x21, 0x43}));
}

// A cut-off but valid prefix becomes one U+FFFD, while bytes that can never begin a valid sequence
// each become their own. In the GBK case, C4 is followed by a non-continuation byte, E3 BA is then
// a valid prefix cut off by C3, and C3 is cut off by the end of the input: three replacements.
TEST(PduUtf8, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        const char* name;
        std::string input;
        std::u32string expected;
    };
    const Case cases[] = {
        {"ascii", "abc", U"abc"},
        {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"é中\U0001F600"},
        {"lone continuation", "a\x80z", U"a\uFFFDz"},
        {"truncated at the end", "a\xE4\xB8", U"a\uFFFD"},
        {"truncated before ascii", "\xE4\xB8z", U"\uFFFDz"},
        {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"GBK bytes (E3 BA is one ill-formed piece)", "\xC4\xE3\xBA\xC3", U"\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeUtf8(c.input), c.expected);
    }
    // A repaired text goes as UCS-2 and arrives with U+FFFD in place.
    const auto message = encodeSubmit("+1", "ok\xFF", 0);
    ASSERT_EQ(message.parts.size(), 1u);
    EXPECT_EQ(message.alphabet, Alphabet::Ucs2);
    EXPECT_EQ(decodeSubmitHex(message.parts[0].hex)->text, "ok\xEF\xBF\xBD");
}

// Every character of the default alphabet and the extension table survives
// encoding and decoding, and takes the septets 23.038 gives it.
TEST(PduGsm7, WholeAlphabetRoundTrips) {
    const std::string alphabet =
        "@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
        "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà";
    const std::string extension = "\f^{}\\[~]|€";
    const std::u32string base = decodeUtf8(alphabet);
    ASSERT_EQ(base.size(), 127u);  // 128 less the escape
    for (char32_t cp : base)
        EXPECT_EQ(gsm7SeptetCount(cp), 1u) << std::hex << uint32_t(cp);
    for (char32_t cp : decodeUtf8(extension))
        EXPECT_EQ(gsm7SeptetCount(cp), 2u) << std::hex << uint32_t(cp);
    // The U"" array includes its terminating zero, which the if skips. Greek capital alpha counts
    // zero even though it looks like A.
    for (char32_t cp : U"`ÀçΑ中") {
        if (cp) {
            EXPECT_EQ(gsm7SeptetCount(cp), 0u) << std::hex << uint32_t(cp);
        }
    }
    // 127 base septets plus 10 extension characters at two each make 147, which fits one part; the
    // join loop works for any number of parts.
    const auto message = encodeSubmit("+1", alphabet + extension, 0);
    ASSERT_EQ(message.alphabet, Alphabet::Gsm7);
    std::string joined;
    for (const auto& p : message.parts)
        joined += decodeSubmitHex(p.hex)->text;
    EXPECT_EQ(joined, alphabet + extension);
}

// The fill bits plus 7n bits round up to whole octets: 8 septets take 7 octets with fill 0 and 8
// with fill 6, and 160 septets take 140. The (i*37+5)&0x7F pattern gives varied values, all below
// 128.
TEST(PduGsm7, PackingLengthsAndFill) {
    for (std::size_t n : {0, 1, 7, 8, 9, 152, 153, 160}) {
        for (unsigned fill : {0u, 1u, 6u}) {
            Septets s(n);
            for (std::size_t i = 0; i < n; ++i)
                s[i] = static_cast<uint8_t>((i * 37 + 5) & 0x7F);
            const auto packed = packSeptets(s, fill);
            EXPECT_EQ(packed.size(), (fill + 7 * n + 7) / 8) << n << " septets, fill " << fill;
            EXPECT_EQ(unpackSeptets(packed, n, fill), s) << n << " septets, fill " << fill;
        }
    }
}

TEST(PduDecoder, RefusesMalformedPdus) {
    const std::string good = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    // Checking that the base decodes makes each refusal below come from the one change its case
    // names, not from a bad base.
    ASSERT_TRUE(decodeSubmitHex(good));
    struct Case {
        const char* name;
        std::string hex;
    };
    const Case cases[] = {
        {"empty", ""},
        {"odd length", good.substr(0, good.size() - 1)},
        {"not hex", "0011000B916407281553F80000AA0AE8329BFD4697D9EC3G"},
        {"user data cut short", good.substr(0, good.size() - 2)},
        {"octet left over", good + "00"},
        {"SMS-DELIVER, not SUBMIT", "0004000B916407281553F80000AA0AE8329BFD4697D9EC37"},
        {"SMSC length beyond the PDU", "0F11"},
        {"address digits beyond the PDU", "0011001491"},
        {"no destination digits", "00110000910000AA00"},
        {"header longer than the user data", "0051000191F10000A70209FF"},
        {"UCS-2 of odd length", "0011000191F10008A703006100"},
        {"reserved coding", "0011000191F1000CA70161"},
        {"7-bit length over 160", "0011000191F10000A7A1" + std::string(2 * 141, '0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must be refused outright, not decoded in part.
        EXPECT_FALSE(decodeSubmitHex(c.hex));
    }
}

// A concatenation element with impossible numbers does not cause a refusal; it is left out, and
// the rest of the PDU is still read.
TEST(PduDecoder, IgnoresAConcatenationElementWithImpossibleNumbers) {
    // The element is dropped, the part decodes as a message of its own.
    const struct {
        const char* name;
        const char* hex;
    } cases[] = {
        {"sequence 0", "0051000191F10000A70705000301020000"},
        {"sequence beyond the total", "0051000191F10000A70705000301020300"},
        {"total 0", "0051000191F10000A70705000301000100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decodeSubmitHex(c.hex);
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->concat);
        EXPECT_EQ(d->destination, "+1");
    }
}

// Lower-case hex is accepted, and the 16-bit reference element is read as well as the 8-bit one
// used above; the UCS-2 text comes back as UTF-8.
TEST(PduDecoder, LowerCaseHexAndSixteenBitReference) {
    const auto d = decodeSubmitHex("0051000191f10008a70b060804123403024f60597d");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->concat);
    EXPECT_EQ(d->concat->reference, 0x1234);
    EXPECT_EQ(d->concat->total, 3);
    EXPECT_EQ(d->concat->sequence, 2);
    EXPECT_EQ(d->text, "你好");
}

}  // namespace
