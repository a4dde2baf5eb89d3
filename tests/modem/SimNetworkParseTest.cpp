// The pure readers of the SIM's and the network's answers: +CPINR, EF
// ICCID through +CRSM, +CCID, +CGSN, what a refusal says of the SIM;
// +CREG/+CEREG in their read and unsolicited forms, +COPS, the report
// made of them, dBm and the radio of an AcT; and the answer of a line of
// several commands, whose +CREG: and +CEREG: lines are not unsolicited.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modem/at_parse.h"
#include "modem/network_status.h"
#include "modem/sim_state.h"

namespace {

using sms::ErrorFamily;
using sms::SimRefusal;

// Each octet has its nibbles swapped, so "98 68 00 21" reads as "89 86 00 12". In the second case
// the last octet F6 gives a lone 6 and drops its F, leaving 19 digits. Surrounding quotes are
// stripped.
TEST(SimParse, IccidFromEfIccid) {
    const struct {
        const char* hex;
        std::optional<std::string> iccid;
    } cases[] = {
        // TS 31.102 4.1.1: BCD, each octet's low nibble first; F pads an odd last digit.
        {"98680021436587092183", "89860012345678901238"},
        {"984405102091384028F6", "8944500102198304826"},
        {"\"98680021436587092183\"", "89860012345678901238"},
        {"98680021436587092183FF", std::nullopt},  // 22 digits' room and padding: no ICCID
        {"98F60021436587092183", std::nullopt},    // padding before the end
        {"9868002143658709218", std::nullopt},     // odd length
        {"98680021436587A92183", std::nullopt},    // not a decimal digit
        {"98680021F4", std::nullopt},              // too short for an ICCID
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace tags a failure with its input hex, which the expected ICCID alone would not
        // show.
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(sms::at::iccidOfEfIccid(c.hex), c.iccid);
    }
}

TEST(SimParse, CrsmCcidCgsnAndCpinr) {
    using Lines = std::vector<std::string>;
    // Only status 144,0 yields an ICCID, with its body quoted or bare; other status pairs, an
    // empty body, a bare "+CRSM:" and no lines at all give nullopt.
    EXPECT_EQ(sms::at::parseCrsmIccid({"+CRSM: 144,0,\"98680021436587092183\""}), "89860012345678901238");
    EXPECT_EQ(sms::at::parseCrsmIccid({"+CRSM: 144,0,98680021436587092183"}), "89860012345678901238");
    for (const Lines& no : {Lines{"+CRSM: 148,4"}, Lines{"+CRSM: 103,0"}, Lines{"+CRSM: 144,0,\"\""},
                            Lines{"+CRSM: 106,130,\"98680021436587092183\""}, Lines{"+CRSM:"}, Lines{}})
        EXPECT_EQ(sms::at::parseCrsmIccid(no), std::nullopt) << (no.empty() ? "" : no[0]);

    // The ICCID may follow +CCID:, +ICCID: or ^ICCID:, or stand alone, quoted or not, and a
    // trailing F is dropped; too few digits or non-digits give nullopt.
    const struct {
        Lines lines;
        std::optional<std::string> iccid;
    } ccids[] = {
        {{"+CCID: 89860012345678901238"}, "89860012345678901238"},
        {{"89860012345678901238"}, "89860012345678901238"},
        {{"+ICCID: 8944500102198304826F"}, "8944500102198304826"},
        {{"^ICCID: \"8944500102198304826\""}, "8944500102198304826"},
        {{"+CCID: 8986"}, std::nullopt},
        {{"+CCID: not a number"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : ccids)
        EXPECT_EQ(sms::at::parseCcidExec(c.lines), c.iccid) << (c.lines.empty() ? "" : c.lines[0]);

    // The IMEI must be all 15 digits, bare or as a quoted +CGSN: field; ten digits, or digits led
    // by other text, are refused.
    EXPECT_EQ(sms::at::parseCgsnExec({"356938035643809"}), "356938035643809");
    EXPECT_EQ(sms::at::parseCgsnExec({"+CGSN: \"356938035643809\""}), "356938035643809");
    EXPECT_EQ(sms::at::parseCgsnExec({"3569380356"}), std::nullopt);
    EXPECT_EQ(sms::at::parseCgsnExec({"IMEI 356938035643809"}), std::nullopt);

    // A facility matches whether quoted or not, and its first count is returned: "SIM PIN" gives 2
    // and "SIM PUK" gives 10. A facility with no line, or a count that is not a number, gives
    // nullopt.
    const Lines cpinr = {"+CPINR: \"SIM PIN\",2,3", "+CPINR: SIM PUK,10,10"};
    EXPECT_EQ(sms::at::parseCpinrExec(cpinr, "SIM PIN"), 2);
    EXPECT_EQ(sms::at::parseCpinrExec(cpinr, "SIM PUK"), 10);
    EXPECT_EQ(sms::at::parseCpinrExec(cpinr, "SIM PIN2"), std::nullopt);
    EXPECT_EQ(sms::at::parseCpinrExec({"+CPINR: \"SIM PIN\",x,3"}, "SIM PIN"), std::nullopt);
}

TEST(SimParse, PinsAndRefusals) {
    // Only 4 to 8 decimal digits pass; a sign, a space, a letter, 3 digits or 9 digits fail.
    for (const char* pin : {"1234", "00000000", "12345"})
        EXPECT_TRUE(sms::validPin(pin)) << pin;
    for (const char* pin : {"", "123", "123456789", "12a4", "+1234", " 1234"})
        EXPECT_FALSE(sms::validPin(pin)) << pin;

    // A code of -1 is an error without a number, so the words decide; a numbered code decides with
    // empty words. CME 16 and 12, CMS 316 and "SIM PUK required" all count as a wrong PIN, while
    // CME 13 and 3 and any Plain error are Other.
    const struct {
        ErrorFamily family;
        int code;
        const char* words;
        SimRefusal refusal;
    } cases[] = {
        {ErrorFamily::Cme, 16, "", SimRefusal::WrongPin},
        {ErrorFamily::Cme, 12, "", SimRefusal::WrongPin},
        {ErrorFamily::Cme, -1, "incorrect password", SimRefusal::WrongPin},
        {ErrorFamily::Cme, -1, "SIM PUK required", SimRefusal::WrongPin},
        {ErrorFamily::Cms, 316, "", SimRefusal::WrongPin},
        {ErrorFamily::Cme, 10, "", SimRefusal::NotInserted},
        {ErrorFamily::Cme, -1, "SIM not inserted", SimRefusal::NotInserted},
        {ErrorFamily::Cms, -1, "(U)SIM not inserted", SimRefusal::NotInserted},
        {ErrorFamily::Cme, 14, "", SimRefusal::Busy},
        {ErrorFamily::Cms, 314, "", SimRefusal::Busy},
        {ErrorFamily::Cms, -1, "(U)SIM busy", SimRefusal::Busy},
        {ErrorFamily::Cme, 13, "", SimRefusal::Other},
        {ErrorFamily::Cme, 3, "", SimRefusal::Other},
        {ErrorFamily::Plain, -1, "", SimRefusal::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sms::simRefusalOf(c.family, c.code, c.words), c.refusal) << c.code << " " << c.words;
}

TEST(NetworkParse, Registration) {
    // An n of -1 marks the unsolicited forms, where the first field stands alone or is followed by
    // quoted area fields; an act of -1 means no AcT was given. An n of 9, a stat of 12, a negative
    // field, non-numbers or the other command's prefix give no parse, while +CEREG takes a stat of
    // 11.
    const struct {
        const char* line;
        const char* prefix;
        std::optional<int> n;  // nothing: no parse
        int stat;
        int act;
    } cases[] = {
        {"+CREG: 0,1", "+CREG:", 0, 1, -1},
        {"+CREG: 2,5,\"1A2B\",\"C3D4\"", "+CREG:", 2, 5, -1},
        {"+CREG: 2,1,\"1A2B\",\"C3D4\",2", "+CREG:", 2, 1, 2},
        {"+CREG: 1", "+CREG:", -1, 1, -1},                     // unsolicited, n=1
        {"+CREG: 1,\"00AB\",\"1234\"", "+CREG:", -1, 1, -1},   // unsolicited, n=2
        {"+CREG: 5,\"00AB\",\"1234\",7", "+CREG:", -1, 5, 7},  // and its AcT
        {"+CREG: \"0\",\"2\"", "+CREG:", 0, 2, -1},            // quoted numbers
        {"+CEREG: 2,1,\"1A2B\",\"01A2B3C4\",7", "+CEREG:", 2, 1, 7},
        {"+CEREG: 0,11", "+CEREG:", 0, 11, -1},
        {"+CREG: x,y", "+CREG:", std::nullopt, 0, 0},
        {"+CREG:", "+CREG:", std::nullopt, 0, 0},
        {"+CREG: 0,12", "+CREG:", std::nullopt, 0, 0},
        {"+CREG: 9,1", "+CREG:", std::nullopt, 0, 0},
        {"+CEREG: 0,1", "+CREG:", std::nullopt, 0, 0},
        {"+CREG: -1", "+CREG:", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto r = sms::at::parseRegistration(c.line, c.prefix);
        // ASSERT stops the case here, so *c.n is never read when the expected value is nothing.
        ASSERT_EQ(r.has_value(), c.n.has_value());
        if (!r)
            continue;
        EXPECT_EQ(r->n, *c.n);
        EXPECT_EQ(r->stat, c.stat);
        EXPECT_EQ(r->act, c.act);
    }
}

TEST(NetworkParse, Operator) {
    // A quoted operator may hold a comma, and a numeric one may be bare; a non-numeric AcT leaves
    // act at -1 but the line still parses. Mode 9, format 7, an empty body or a wrong prefix
    // reject the line.
    const struct {
        const char* line;
        bool parses;
        const char* oper;
        int act;
    } cases[] = {
        {"+COPS: 0,0,\"CHINA MOBILE\",7", true, "CHINA MOBILE", 7},
        {"+COPS: 0", true, "", -1},
        {"+COPS: 1,2,46000", true, "46000", -1},
        {"+COPS: 0,0,\"Name, with a comma\",2", true, "Name, with a comma", 2},
        {"+COPS: 0,0,\"T-Mobile\",x", true, "T-Mobile", -1},
        {"+COPS: 9,0,\"x\",0", false, "", -1},
        {"+COPS: 0,7,\"x\",0", false, "", -1},
        {"+COPS:", false, "", -1},
        {"COPS: 0", false, "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto o = sms::at::parseCopsRead(c.line);
        ASSERT_EQ(o.has_value(), c.parses);
        if (!o)
            continue;
        EXPECT_EQ(o->oper, c.oper);
        EXPECT_EQ(o->act, c.act);
    }
}

TEST(NetworkParse, ReportOfTheAnswers) {
    // +CREG's stat wins when it is registered (1, 5 or 6). Otherwise a registered +CEREG wins, so
    // "EPS only" gives 5 over +CREG's 2. Failing both, +CREG's stat stays, as with the 3 in
    // "neither registered". A later line of a kind replaces an earlier one. An rssi that is
    // missing or out of range, like 40, stays 99, and -1 means no usable registration.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        int registration;
        bool registered;
        int rssi;
        int act;
        const char* technology;
    } cases[] = {
        {"all four",
         {"+CREG: 0,1", "+CEREG: 0,1", "+CSQ: 20,99", "+COPS: 0,0,\"Net\",2"},
         1,
         true,
         20,
         2,
         "UMTS"},
        {"EPS only", {"+CREG: 0,2", "+CEREG: 0,5", "+COPS: 0,0,\"Net\",7"}, 5, true, 99, 7, "LTE"},
        {"circuit-switched counts first", {"+CREG: 0,5", "+CEREG: 0,1"}, 5, true, 99, -1, ""},
        {"neither registered", {"+CREG: 0,3", "+CEREG: 0,2"}, 3, false, 99, -1, ""},
        {"+CEREG alone", {"+CEREG: 2,2"}, 2, false, 99, -1, ""},
        {"SMS only, home", {"+CREG: 0,6"}, 6, true, 99, -1, ""},
        {"AcT of +CREG", {"+CREG: 2,1,\"1A2B\",\"C3D4\",3"}, 1, true, 99, 3, "EDGE"},
        {"the last of a kind", {"+CREG: 0,2", "+CREG: 1"}, 1, true, 99, -1, ""},
        {"nothing", {}, -1, false, 99, -1, ""},
        {"garbage", {"+CREG: ?", "+CSQ: 40,99", "noise", "+COPS: x"}, -1, false, 99, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sms::NetworkReport r = sms::networkReportOf(c.lines);
        EXPECT_EQ(r.registration, c.registration);
        EXPECT_EQ(r.registered, c.registered);
        EXPECT_EQ(r.rssi, c.rssi);
        // dbm is checked through dbmOfRssi, so these cases fix only rssi and the mapping is tested
        // on its own.
        EXPECT_EQ(r.dbm, sms::dbmOfRssi(c.rssi));
        EXPECT_EQ(r.act, c.act);
        EXPECT_EQ(r.technology, c.technology);
    }
}

TEST(NetworkParse, DbmAndTechnology) {
    // Each rssi step adds 2 dBm to -113, so 15 gives -113 + 30 = -83. Values outside 0..31 (99,
    // 32, -1) give 0.
    EXPECT_EQ(sms::dbmOfRssi(0), -113);
    EXPECT_EQ(sms::dbmOfRssi(31), -51);
    EXPECT_EQ(sms::dbmOfRssi(15), -83);
    for (const int unknown : {99, 32, -1})
        EXPECT_EQ(sms::dbmOfRssi(unknown), 0) << unknown;
    // Entry i is the radio of AcT i; 14 and -1 lie past the table and name nothing.
    const char* const names[] = {"GSM", "GSM",        "UMTS",   "EDGE", "HSPA", "HSPA", "HSPA",
                                 "LTE", "EC-GSM-IoT", "NB-IoT", "LTE",  "NR",   "NR",   "EN-DC"};
    for (int act = 0; act < 14; ++act)
        EXPECT_EQ(sms::technologyOfAct(act), names[act]) << act;
    EXPECT_EQ(sms::technologyOfAct(14), "");
    EXPECT_EQ(sms::technologyOfAct(-1), "");
}

// The answer of "AT+CREG?;+CEREG?;+CSQ;+COPS?": its +CREG: and +CEREG:
// lines are its own, not unsolicited ones; a modem's readiness lines after
// its PIN are no start-up.
TEST(NetworkParse, AnswerOfSeveralCommands) {
    const std::string answer =
        "\r\n+CREG: 0,1\r\n\r\n+CEREG: 0,1\r\n\r\n+CSQ: 20,99\r\n\r\n+COPS: 0,0,\"Net\",7\r\n\r\nOK\r\n";
    sms::at::Expect expect;
    expect.prefix = "+COPS:";
    // These prefixes make the +CREG:, +CEREG: and +CSQ: lines part of this answer, kept in order.
    // With only +COPS: expected, the +CREG: and +CEREG: lines are set aside as unsolicited, while
    // +CSQ: stays.
    expect.alsoAnswers = {"+CREG:", "+CEREG:", "+CSQ:"};
    const sms::at::Reply joined = sms::at::recogniseReply(answer, expect);
    ASSERT_EQ(joined.state, sms::at::ReplyState::Done);
    EXPECT_EQ(joined.lines,
              (std::vector<std::string>{"+CREG: 0,1", "+CEREG: 0,1", "+CSQ: 20,99", "+COPS: 0,0,\"Net\",7"}));
    sms::at::Expect plain;
    plain.prefix = "+COPS:";
    EXPECT_EQ(sms::at::recogniseReply(answer, plain).lines,
              (std::vector<std::string>{"+CSQ: 20,99", "+COPS: 0,0,\"Net\",7"}))
        << "without them, +CREG: and +CEREG: are unsolicited";

    // After a PIN, "SMS Ready" and "+CPIN: READY" do not count as a start-up, but "+CPIN: SIM PIN"
    // still does.
    const std::string ready = "\r\nSMS Ready\r\n\r\nOK\r\n";
    sms::at::Expect afterPin;
    afterPin.afterPin = true;
    EXPECT_FALSE(sms::at::recogniseReply(ready, afterPin).startUp);
    EXPECT_TRUE(sms::at::recogniseReply(ready, sms::at::Expect{}).startUp);
    EXPECT_FALSE(sms::at::hasStartUpLine("\r\n+CPIN: READY\r\n", true));
    EXPECT_TRUE(sms::at::hasStartUpLine("\r\n+CPIN: READY\r\n", false));
    EXPECT_TRUE(sms::at::hasStartUpLine("\r\n+CPIN: SIM PIN\r\n", true));
}

}  // namespace
