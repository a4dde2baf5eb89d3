// The AT layer's pure functions: replies in all their shapes, complete or
// not, and the parsers of the answers the connect and send steps read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modem/at_parse.h"

namespace {

using sms::at::Expect;
using sms::at::Final;
using sms::at::ReplyState;

// One row of the recogniseReply table: the bytes read so far, what the caller awaits, and the
// expected outcome. Final, code, lines and strayFinals are only compared when the state is not
// Incomplete. A code of -1 means the error line carried no number. strayFinals defaults to 0, so
// most rows leave it out.
struct ReplyCase {
    const char* name;
    std::string buffer;
    Expect expect;
    ReplyState state;
    Final final;
    int code;
    std::vector<std::string> lines;
    // How many final results the reply passed over before its real one. Only rows that owe late
    // finals through Expect.strays, or that set syncing, expect more than 0.
    std::size_t strayFinals = 0;
};

// All defaults: no echo, prefix, prompt or owed finals. Rows show that a line without a prefix,
// such as "MODEL X", is still kept as the answer. An unasked "+CPIN: READY" is not kept.
Expect plain() {
    return {};
}
// The command text the modem may send back ahead of its answer. The rows show it matches in any
// case ("at" against "AT"), and a reply without it is still fine (echoed stays false).
Expect withEcho(const char* echo) {
    Expect e;
    e.echo = echo;
    return e;
}
// Only lines starting with prefix are kept as the answer. strays is how many late finals may come
// before that line and be skipped. With 0, as in "OK without the awaited line, none owed", the
// first OK ends the reply with no lines.
Expect withPrefix(const char* prefix, std::size_t strays = 0) {
    Expect e;
    e.prefix = prefix;
    e.strays = strays;
    return e;
}
// Awaits "> " as the reply's end. strays counts earlier finals that may be passed over. With 0, an
// OK ahead of the prompt ends the reply as Final::Ok.
Expect prompt(std::size_t strays = 0) {
    Expect e;
    e.prompt = true;
    e.strays = strays;
    return e;
}
// Resync mode: any number of finals, ERROR included, are skipped until the prefixed line arrives.
// In the last table row three finals are passed before "+CSQ: 9,99".
Expect syncing(const char* prefix) {
    Expect e;
    e.prefix = prefix;
    e.syncing = true;
    return e;
}

// Short names so the table rows stay on one line.
constexpr auto kIncomplete = ReplyState::Incomplete;
constexpr auto kDone = ReplyState::Done;
constexpr auto kError = ReplyState::Error;

// Each row's name says the shape it tries. Together the rows pin where a line ends (CR, LF or
// both), that a final must match as a whole word ("OKAY" is not OK), and which finals may be
// skipped.
TEST(AtReply, RecognisesFinalResults) {
    const ReplyCase cases[] = {
        {"nothing yet", "", plain(), kIncomplete, Final::None, -1, {}},
        {"CR LF only", "\r\n", plain(), kIncomplete, Final::None, -1, {}},
        {"half an OK", "\r\nO", plain(), kIncomplete, Final::None, -1, {}},
        {"OK without its line end", "\r\nOK", plain(), kIncomplete, Final::None, -1, {}},
        {"OK", "\r\nOK\r\n", plain(), kDone, Final::Ok, -1, {}},
        {"OK ended by CR alone", "\rOK\r", plain(), kDone, Final::Ok, -1, {}},
        {"OK ended by LF alone", "\nOK\n", plain(), kDone, Final::Ok, -1, {}},
        {"OK with trailing blanks", "\r\nOK  \r\n", plain(), kDone, Final::Ok, -1, {}},
        {"OKAY is not OK", "\r\nOKAY\r\n", plain(), kIncomplete, Final::None, -1, {}},
        {"ERROR", "\r\nERROR\r\n", plain(), kError, Final::Error, -1, {}},
        {"numeric +CME ERROR", "\r\n+CME ERROR: 11\r\n", plain(), kError, Final::CmeError, 11, {}},
        {"verbose +CME ERROR",
         "\r\n+CME ERROR: SIM PIN required\r\n",
         plain(),
         kError,
         Final::CmeError,
         -1,
         {}},
        {"+CMS ERROR", "\r\n+CMS ERROR: 500\r\n", plain(), kError, Final::CmsError, 500, {}},
        {"information line, then OK",
         "\r\n+CSQ: 21,99\r\n\r\nOK\r\n",
         withPrefix("+CSQ:"),
         kDone,
         Final::Ok,
         -1,
         {"+CSQ: 21,99"}},
        {"information line, OK still to come",
         "\r\n+CSQ: 21,99\r\n",
         withPrefix("+CSQ:"),
         kIncomplete,
         Final::None,
         -1,
         {"+CSQ: 21,99"}},
        {"echo removed",
         "AT+CSQ\r\r\n+CSQ: 5,0\r\n\r\nOK\r\n",
         withEcho("AT+CSQ"),
         kDone,
         Final::Ok,
         -1,
         {"+CSQ: 5,0"}},
        {"echo in other case", "at\r\r\nOK\r\n", withEcho("AT"), kDone, Final::Ok, -1, {}},
        {"unsolicited lines before the answer",
         "\r\nRING\r\n\r\n+CMTI: \"SM\",3\r\n\r\n+CREG: 1\r\n\r\nOK\r\n",
         plain(),
         kDone,
         Final::Ok,
         -1,
         {}},
        {"unsolicited line between information and OK",
         "\r\nMODEL X\r\n\r\nRING\r\n\r\nOK\r\n",
         plain(),
         kDone,
         Final::Ok,
         -1,
         {"MODEL X"}},
        {"+CREG kept when it is the answer",
         "\r\n+CREG: 0,1\r\n\r\nOK\r\n",
         withPrefix("+CREG:"),
         kDone,
         Final::Ok,
         -1,
         {"+CREG: 0,1"}},
        {"noise line dropped",
         std::string("\r\n\x01\x80#\0\r\nOK\r\n", 12),
         plain(),
         kDone,
         Final::Ok,
         -1,
         {}},
        {"noise glued ahead of the first line end",
         "#~%\r\nMODEL X\r\n\r\nOK\r\n",
         plain(),
         kDone,
         Final::Ok,
         -1,
         {"MODEL X"}},
        {"prompt", "\r\n> ", prompt(), kDone, Final::Prompt, -1, {}},
        {"prompt without its blank", "\r\n>", prompt(), kDone, Final::Prompt, -1, {}},
        {"prompt after echo",
         "AT+CMGS=23\r\r\n> ",
         [] {
             // Prompt and echo combined: the echo is removed first, then "> " ends the reply.
             Expect e = prompt();
             e.echo = "AT+CMGS=23";
             return e;
         }(),
         kDone,
         Final::Prompt,
         -1,
         {}},
        {"prompt when none is awaited", "\r\n> ", plain(), kIncomplete, Final::None, -1, {}},
        {"error instead of the prompt",
         "\r\n+CMS ERROR: 304\r\n",
         prompt(),
         kError,
         Final::CmsError,
         304,
         {}},
        {"late OK before the prompt", "\r\nOK\r\n\r\n> ", prompt(1), kDone, Final::Prompt, -1, {}, 1},
        {"OK where the prompt was due, none owed", "\r\nOK\r\n\r\n> ", prompt(0), kDone, Final::Ok, -1, {}},
        {"late OK before the awaited line",
         "\r\nOK\r\n\r\n+CPIN: READY\r\n\r\nOK\r\n",
         withPrefix("+CPIN:", 1),
         kDone,
         Final::Ok,
         -1,
         {"+CPIN: READY"},
         1},
        {"OK without the awaited line, none owed",
         "\r\nOK\r\n\r\n+CPIN: READY\r\n\r\nOK\r\n",
         withPrefix("+CPIN:"),
         kDone,
         Final::Ok,
         -1,
         {}},
        {"late error is never skipped outside a resync",
         "\r\nERROR\r\n\r\n+CPIN: READY\r\n\r\nOK\r\n",
         withPrefix("+CPIN:", 1),
         kError,
         Final::Error,
         -1,
         {}},
        {"resync skips every final before its line",
         "\r\nERROR\r\n\r\nOK\r\n\r\nOK\r\n\r\n+CSQ: 9,99\r\n\r\nOK\r\n",
         syncing("+CSQ:"),
         kDone,
         Final::Ok,
         -1,
         {"+CSQ: 9,99"},
         3},
        {"+CMGS answer with its echo",
         "0011AB\r\n+CMGS: 7\r\n\r\nOK\r\n",
         [] {
             // The echo need not be an AT command: the data line typed after the prompt can come
             // back too, followed by a plain CR LF.
             Expect e = withPrefix("+CMGS:");
             e.echo = "0011AB";
             return e;
         }(),
         kDone,
         Final::Ok,
         -1,
         {"+CMGS: 7"}},
    };
    // Incomplete rows stop after the state check. Their Final::None, -1 and {} are filler and are
    // never compared.
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const sms::at::Reply r = sms::at::recogniseReply(c.buffer, c.expect);
        EXPECT_EQ(r.state, c.state);
        if (c.state == kIncomplete)
            continue;
        EXPECT_EQ(r.final, c.final);
        EXPECT_EQ(r.errorCode, c.code);
        EXPECT_EQ(r.lines, c.lines);
        EXPECT_EQ(r.strayFinals, c.strayFinals);
    }
}

// Start-up lines and echo are not the answer, and the reply says it saw
// them: a modem that says it started, or echoes again, lost its settings.
TEST(AtReply, StartUpLinesAndEchoAreNoted) {
    // echoed and startUp report lines the parser removed from the answer, so the caller can tell
    // the modem's settings were lost.
    struct Case {
        const char* name;
        std::string buffer;
        Expect expect;
        Final final;
        std::vector<std::string> lines;
        bool echoed;
        bool startUp;
    };
    // "+CPIN: READY" counts as a start-up line only when the caller did not ask for it. Status
    // lines such as ^RSSI or ^BOOT set neither flag.
    const Case cases[] = {
        {"between the model and OK",
         "AT+CGMM\r\r\nDIALECT 7\r\n\r\nRDY\r\n\r\nOK\r\n",
         withEcho("AT+CGMM"),
         Final::Ok,
         {"DIALECT 7"},
         true,
         true},
        {"+CPIN: READY as the answer",
         "\r\n+CPIN: READY\r\n\r\nOK\r\n",
         withPrefix("+CPIN:"),
         Final::Ok,
         {"+CPIN: READY"},
         false,
         false},
        {"+CPIN: READY unasked", "\r\n+CPIN: READY\r\n\r\nOK\r\n", plain(), Final::Ok, {}, false, true},
        {"status lines only",
         "\r\n^RSSI:18\r\n\r\n+QIND: \"csq\",20,99\r\n\r\n^MODE:5,4\r\n\r\n^BOOT:1,0,0,0,72\r\n\r\nOK\r\n",
         plain(),
         Final::Ok,
         {},
         false,
         false},
        {"before the prompt",
         "\r\nSMS Ready\r\n\r\nCall Ready\r\n\r\n>",
         prompt(),
         Final::Prompt,
         {},
         false,
         true},
        {"+CMGS, a start-up line, an empty line, OK",
         "\r\n+CMGS: 4\r\n\r\n^SYSSTART\r\n\r\n\r\nOK\r\n",
         withPrefix("+CMGS:"),
         Final::Ok,
         {"+CMGS: 4"},
         false,
         true},
        {"no echo", "\r\nOK\r\n", withEcho("AT"), Final::Ok, {}, false, false},
    };
    // Every row here holds a finished reply, so only "not Incomplete" is asserted before the flags
    // are compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sms::at::Reply r = sms::at::recogniseReply(c.buffer, c.expect);
        EXPECT_NE(r.state, kIncomplete);
        EXPECT_EQ(r.final, c.final);
        EXPECT_EQ(r.lines, c.lines);
        EXPECT_EQ(r.echoed, c.echoed);
        EXPECT_EQ(r.startUp, c.startUp);
    }

    // hasStartUpLine looks at what is left after a reply. A start-up word counts only once its
    // line has ended ("\r\nRDY" does not). A bare "READY" does not count, and neither do RING or
    // status lines.
    const std::pair<std::string, bool> leftovers[] = {
        {"\r\nRDY\r\n", true},
        {"\r\nRDY", false},  // not a line yet
        {"\r\n^SYSSTART\r\n", true},
        {"\r\n+PBREADY\r\n", true},
        {"\r\n+CFUN: 1\r\n", true},
        {"\r\n+CPIN: NOT READY\r\n", true},
        {"\r\nOK\r\n\r\n^RSSI:5\r\n\r\nRING\r\n", false},
        {"\r\nREADY\r\n", false},
        {"", false},
    };
    for (const auto& [buffer, expected] : leftovers)
        EXPECT_EQ(sms::at::hasStartUpLine(buffer), expected) << buffer;
}

// The <err> of an error result: a number, or the modem's words when it is none.
TEST(AtReply, ErrorCodeOrWords) {
    // When the error carries a number, words is empty. When it carries text, code is -1 and words
    // holds the trimmed text.
    struct ErrCase {
        const char* line;
        Final final;
        int code;
        const char* words;
    };
    // "+CMS ERROR:  331 " is trimmed to 331. "-5" is not taken as a code and stays as words. An
    // empty field gives -1 and "".
    const ErrCase cases[] = {
        {"+CMS ERROR: 38", Final::CmsError, 38, ""},
        {"+CMS ERROR:  331 ", Final::CmsError, 331, ""},
        {"+CME ERROR: SIM not inserted", Final::CmeError, -1, "SIM not inserted"},
        {"+CMS ERROR: network out of order ", Final::CmsError, -1, "network out of order"},
        {"+CMS ERROR: -5", Final::CmsError, -1, "-5"},
        {"+CMS ERROR:", Final::CmsError, -1, ""},
        {"ERROR", Final::Error, -1, ""},
    };
    // Each line is checked twice: directly through matchFinalLine, and wrapped in CR LF through
    // recogniseReply. Both must give the same code and words.
    for (const ErrCase& c : cases) {
        SCOPED_TRACE(c.line);
        const sms::at::FinalMatch m = sms::at::matchFinalLine(c.line);
        EXPECT_EQ(m.kind, c.final);
        EXPECT_EQ(m.code, c.code);
        EXPECT_EQ(m.words, c.words);
        const sms::at::Reply r = sms::at::recogniseReply("\r\n" + std::string(c.line) + "\r\n", plain());
        EXPECT_EQ(r.errorCode, c.code);
        EXPECT_EQ(r.errorWords, c.words);
    }
}

// What follows the final result is not the command's: the reply ends there.
TEST(AtReply, StopsAtTheFinalResult) {
    // consumed is 6, just past "OK\r\n". The RING and +CMTI after it stay in the buffer for
    // whoever reads unsolicited lines.
    const std::string buffer = "\r\nOK\r\n\r\nRING\r\n\r\n+CMTI: \"SM\",1\r\n";
    const auto r = sms::at::recogniseReply(buffer, plain());
    ASSERT_EQ(r.state, kDone);
    EXPECT_EQ(buffer.substr(r.consumed), "\r\nRING\r\n\r\n+CMTI: \"SM\",1\r\n");

    // consumed is 6 here: the CR LF after the prompt's blank goes with the prompt, which leaves
    // "OK\r\n".
    const std::string prompted = "\r\n> \r\nOK\r\n";
    const auto p = sms::at::recogniseReply(prompted, prompt());
    ASSERT_EQ(p.final, Final::Prompt);
    EXPECT_EQ(prompted.substr(p.consumed), "OK\r\n");
}

// A reply that comes a byte at a time is incomplete until its last byte.
TEST(AtReply, ByteByByteNeverCompletesEarly) {
    // An information reply and two error shapes, each fed in one byte longer at a time.
    const std::string replies[] = {"\r\n+CSQ: 21,99\r\n\r\nOK\r\n", "\r\n+CME ERROR: 10\r\n",
                                   "\r\nERROR\r\n"};
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply);
        // Prefixes of length 0 up to size-2 are tried. The prefix missing only the last LF is left
        // out: a lone CR already ends a line ("OK ended by CR alone"), so that prefix may count as
        // complete.
        for (std::size_t n = 0; n + 1 < reply.size(); ++n)
            EXPECT_EQ(sms::at::recogniseReply(reply.substr(0, n), plain()).state, kIncomplete)
                << n << " bytes";
        // The whole reply must finish, as Done or Error.
        EXPECT_NE(sms::at::recogniseReply(reply, plain()).state, kIncomplete);
    }
}

// countFinalLines counts only final lines that have ended: ERROR and +CMS ERROR both count, but
// the unfinished last OK does not. RING and +CMTI are never finals.
TEST(AtReply, CountsFinalLinesOfLeftovers) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"\r\nOK\r\n", 1},
        {"\r\nOK\r\n\r\nOK\r\n\r\nRING\r\n", 2},
        {"\r\nERROR\r\n\r\n+CMS ERROR: 500\r\n\r\nOK", 2},  // the last OK has not ended yet
        {"\r\n+CMTI: \"SM\",3\r\n", 0},
    };
    for (const auto& [buffer, finals] : cases)
        EXPECT_EQ(sms::at::countFinalLines(buffer), finals) << buffer;
}

// isUnsolicited matches whole words, so "RDYX" and "RINGO 5" are not taken. Answer lines such as
// OK, +CSQ or a model name are not unsolicited either.
TEST(AtLines, UnsolicitedAndNoise) {
    const std::pair<const char*, bool> unsolicited[] = {
        {"RING", true},
        {"+CMTI: \"SM\",3", true},
        {"+CREG: 1", true},
        {"+CGREG: 1,\"00C3\"", true},
        {"+CDSI: \"SM\",2", true},
        {"NO CARRIER", true},
        {"+CMT: ,24", true},
        {"RDY", true},
        {"SMS Ready", true},
        {"Call Ready", true},
        {"^SYSSTART", true},
        {"+PBREADY", true},
        {"+QIND: SMS DONE", true},
        {"^SRVST: 2", true},
        {"RDYX", false},
        {"RINGO 5", false},
        {"OK", false},
        {"+CSQ: 1,2", false},
        {"MODEMSIM GSM 1.0", false},
    };
    for (const auto& [line, expected] : unsolicited)
        EXPECT_EQ(sms::at::isUnsolicited(line), expected) << line;

    // Control bytes (NUL, 0x01, DEL) and bad UTF-8 make a line noise: a cut-off sequence, an
    // overlong form, or an encoded surrogate. Valid multibyte text and a tab do not.
    const std::pair<std::string, bool> noise[] = {
        {"MODEM 3000", false}, {"型号 中文", false}, {"tab\tok", false},     {std::string("\0", 1), true},
        {"\x01\x02", true},    {"abc\x7F", true},    {"\x80\x81", true},     {"\xC3", true},
        {"\xE4\xB8", true},    {"\xC0\xAF", true},   {"\xED\xA0\x80", true},
    };
    for (const auto& [line, expected] : noise)
        EXPECT_EQ(sms::at::isNoise(line), expected) << line;
}

// rssi must be 0..31 or 99, and the second field 0..7 or 99, so "21,8" fails. Both fields and the
// "+CSQ:" prefix are required; the blank after the colon is optional.
TEST(AtParsers, Csq) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"+CSQ: 21,99", 21},
        {"+CSQ: 0,0", 0},
        {"+CSQ: 31,7", 31},
        {"+CSQ: 99,99", 99},
        {"+CSQ:5,3", 5},
        {"+CSQ: 32,99", std::nullopt},
        {"+CSQ: -1,99", std::nullopt},
        {"+CSQ: 21", std::nullopt},
        {"+CSQ: 21,8", std::nullopt},
        {"+CSQ: x,99", std::nullopt},
        {"CSQ: 21,99", std::nullopt},
        {"", std::nullopt},
    };
    // Presence is asserted first, so got is only dereferenced when a value is expected.
    for (const auto& [line, rssi] : cases) {
        const auto got = sms::at::parseCsqExec(line);
        ASSERT_EQ(got.has_value(), rssi.has_value()) << line;
        if (rssi) {
            EXPECT_EQ(got->rssi, *rssi) << line;
        }
    }
}

TEST(AtParsers, CpinAndCmgs) {
    // Quotes around the code are stripped and the blank is optional. An empty value, a missing
    // colon or a missing prefix all give nullopt.
    const std::pair<const char*, std::optional<std::string>> cpin[] = {
        {"+CPIN: READY", "READY"}, {"+CPIN: SIM PIN", "SIM PIN"}, {"+CPIN: \"READY\"", "READY"},
        {"+CPIN:READY", "READY"},  {"+CPIN: ", std::nullopt},     {"+CPIN", std::nullopt},
        {"READY", std::nullopt},
    };
    for (const auto& [line, code] : cpin)
        EXPECT_EQ(sms::at::parseCpinRead(line), code) << line;

    // <mr> is 0..255 (27.005 3.5.1, 23.040 9.2.3.6): anything else is no
    // reference at all, never a number a report could be matched to.
    const std::pair<const char*, std::optional<int>> cmgs[] = {
        {"+CMGS: 7", 7},
        {"+CMGS: 0", 0},
        {"+CMGS: 255", 255},
        {"+CMGS:42", 42},
        {"+CMGS: 007", 7},
        {"+CMGS: 12,\"0791\"", 12},
        {"+CMGS: 256", std::nullopt},
        {"+CMGS: 300", std::nullopt},
        {"+CMGS: -7", std::nullopt},
        {"+CMGS: -0", std::nullopt},
        {"+CMGS: +7", std::nullopt},
        {"+CMGS: abc", std::nullopt},
        {"+CMGS: 7abc", std::nullopt},
        {"+CMGS: 0x10", std::nullopt},
        {"+CMGS: 1.5", std::nullopt},
        {"+CMGS: \"7\"", std::nullopt},
        {"+CMGS: 99999999999999999999", std::nullopt},
        {"+CMGS: ,7", std::nullopt},
        {"+CMGS: ", std::nullopt},
        {"+CMGS: x", std::nullopt},
        {"+CMGW: 3", std::nullopt},
    };
    // Worked through the rows: leading zeros are fine ("007" gives 7), and fields after a comma
    // are ignored. A sign, hex, a decimal point, quotes, trailing letters, or a value too large
    // for 0..255 (overflowing ones included) give nullopt.
    for (const auto& [line, mr] : cmgs)
        EXPECT_EQ(sms::at::parseCmgsWrite(line), mr) << line;
}

// parseCgmmExec strips the "+CGMM:" prefix, quotes and outer blanks. A leading fragment like "+CM"
// is passed over for the next line, and no lines give an empty name.
TEST(AtParsers, ModelName) {
    using Lines = std::vector<std::string>;
    const std::pair<Lines, std::string> cases[] = {
        {{"MODEMSIM GSM 1.0"}, "MODEMSIM GSM 1.0"},
        {{"+CGMM: \"M35\""}, "M35"},
        {{"  SIM800  "}, "SIM800"},
        {{"+CM", "MODEMSIM GSM 1.0"}, "MODEMSIM GSM 1.0"},  // a broken line ahead of the answer
        {{}, ""},
    };
    for (const auto& [lines, model] : cases)
        EXPECT_EQ(sms::at::parseCgmmExec(lines), model);
    // With several lines, the first one is returned.
    EXPECT_EQ(sms::at::parseIdentification({"Quectel", "M35", "Revision: 1"}), "Quectel");
}

// The status report of the published +CDS example, with an empty service
// centre field in front as PDU mode shows it: 25 octets of TPDU.
constexpr const char* kReportPdu = "0006000B910221815716F2709021510121807090215101718000";

// The storage name may be quoted or bare. The index must be 0..65535, and there must be exactly
// two fields, so an empty storage, a third field or the +CDSI prefix fail.
TEST(AtParsers, StoredIndications) {
    using sms::at::StoredIndication;
    struct Case {
        const char* line;
        std::optional<std::pair<std::string, int>> cmti;
    };
    const Case cases[] = {
        {"+CMTI: \"SM\",3", std::pair<std::string, int>{"SM", 3}},
        {"+CMTI: \"ME\", 0", std::pair<std::string, int>{"ME", 0}},
        {"+CMTI: SM,65535", std::pair<std::string, int>{"SM", 65535}},
        {"+CMTI: \"SM\",65536", std::nullopt},
        {"+CMTI: \"SM\",-1", std::nullopt},
        {"+CMTI: \"SM\"", std::nullopt},
        {"+CMTI: ,4", std::nullopt},
        {"+CMTI: \"SM\",4,5", std::nullopt},
        {"+CDSI: \"SR\",4", std::nullopt},  // the other prefix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto got = sms::at::parseCmtiUnsolicited(c.line);
        ASSERT_EQ(got.has_value(), c.cmti.has_value());
        if (got) {
            EXPECT_EQ(got->storage, c.cmti->first);
            EXPECT_EQ(got->index, c.cmti->second);
        }
    }
    // +CDSI has its own parser, which in turn rejects a +CMTI line.
    const auto cdsi = sms::at::parseCdsiUnsolicited("+CDSI: \"SR\",12");
    ASSERT_TRUE(cdsi);
    EXPECT_EQ(cdsi->storage, "SR");
    EXPECT_EQ(cdsi->index, 12);
    EXPECT_FALSE(sms::at::parseCdsiUnsolicited("+CMTI: \"SM\",1"));
}

// The header's number counts TPDU octets, so a header of 24, a number that isn't one, or one extra
// hex digit all fail. Surrounding blanks are trimmed.
TEST(AtParsers, CdsHeaderAndPdu) {
    EXPECT_EQ(sms::at::parseCdsUnsolicited("+CDS: 25", kReportPdu), std::string(kReportPdu));
    EXPECT_EQ(sms::at::parseCdsUnsolicited("+CDS: 25", std::string(" ") + kReportPdu + " "),
              std::string(kReportPdu));
    EXPECT_FALSE(sms::at::parseCdsUnsolicited("+CDS: 24", kReportPdu));  // length does not match
    // Without the service centre field, as the published example shows the line.
    EXPECT_EQ(sms::at::parseCdsUnsolicited("+CDS: 25", std::string(kReportPdu).substr(2)),
              std::string(kReportPdu));
    EXPECT_FALSE(sms::at::parseCdsUnsolicited("+CDS: 25", std::string(kReportPdu) + "0"));
    // A non-hex digit anywhere in the PDU rejects the whole report.
    EXPECT_FALSE(sms::at::parseCdsUnsolicited("+CDS: 25", std::string(kReportPdu).replace(4, 1, "G")));
    EXPECT_FALSE(sms::at::parseCdsUnsolicited("+CDS: x", kReportPdu));
    // The service-centre length claims more octets than the line holds, which must fail rather
    // than read past the end.
    EXPECT_FALSE(sms::at::parseCdsUnsolicited("+CDS: 1", "05"));  // service centre field longer than the PDU
}

// In PDU mode each +CMGL header is followed by its PDU line. The header's <alpha> may be empty,
// quoted with a comma inside, or left out entirely.
TEST(AtParsers, CmglListInPduMode) {
    const std::string deliver = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    // Three entries are skipped: 4 (length 27 against a 28-octet PDU), 5 (the next line is another
    // header, not a PDU) and 6 (stat 9). That leaves 1, 2, 3 and 7.
    const std::vector<std::string> lines = {
        "+CMGL: 1,0,,28",
        deliver,  // <alpha> empty
        "+CMGL: 2,1,\"Bob, at home\",25",
        kReportPdu,  // <alpha> with a comma
        "+CMGL: 3,1,25",
        kReportPdu,  // <alpha> left out
        "+CMGL: 4,0,,27",
        deliver,           // length does not match: skipped
        "+CMGL: 5,0,,28",  // PDU line missing: skipped
        "+CMGL: 6,9,,25",
        kReportPdu,  // no such <stat>: skipped
        "+CMGL: 7,1,,25",
        kReportPdu,
    };
    // skipped is an optional out-count; the call at the end of this test leaves it out.
    std::size_t skipped = 0;
    const auto entries = sms::at::parseCmglExec(lines, &skipped);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(skipped, 3u);
    EXPECT_EQ(entries[0].index, 1);
    EXPECT_EQ(entries[0].stat, 0);
    EXPECT_EQ(entries[0].length, 28);
    EXPECT_EQ(entries[0].pdu, deliver);
    EXPECT_EQ(entries[1].index, 2);
    EXPECT_EQ(entries[1].pdu, kReportPdu);
    EXPECT_EQ(entries[2].index, 3);
    EXPECT_EQ(entries[3].index, 7);
    EXPECT_TRUE(sms::at::parseCmglExec({}).empty());

    // +CMGR does not name its index, so the caller passes it (9 here). A length mismatch or a
    // missing PDU line gives nullopt.
    const auto one = sms::at::parseCmgrExec({"+CMGR: 1,,25", kReportPdu}, 9);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->index, 9);
    EXPECT_EQ(one->stat, 1);
    EXPECT_FALSE(sms::at::parseCmgrExec({"+CMGR: 1,,24", kReportPdu}, 9));
    EXPECT_FALSE(sms::at::parseCmgrExec({"+CMGR: 1,,25"}, 9));
}

// The read form carries three storage/used/total triples; the write form carries the numbers
// without names.
TEST(AtParsers, Cpms) {
    const auto read = sms::at::parseCpmsRead("+CPMS: \"SM\",3,30,\"SM\",3,30,\"ME\",0,100");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ((*read)[0].storage, "SM");
    EXPECT_EQ((*read)[0].used, 3);
    EXPECT_EQ((*read)[0].total, 30);
    EXPECT_EQ((*read)[2].storage, "ME");
    EXPECT_EQ((*read)[2].total, 100);
    const auto write = sms::at::parseCpmsWrite("+CPMS: 3,30,3,30,0,100");
    ASSERT_TRUE(write);
    ASSERT_EQ(write->size(), 3u);
    EXPECT_EQ((*write)[2].used, 0);
    // Rejected: used over total (31 of 30), a missing total, nothing after the colon, an empty
    // storage name, or another prefix.
    for (const char* bad :
         {"+CPMS: \"SM\",31,30", "+CPMS: \"SM\",3", "+CPMS:", "+CPMS: \"\",1,2", "+CSQ: 1,2"})
        EXPECT_FALSE(sms::at::parseCpmsRead(bad)) << bad;
    // Three numbers are only one and a half pairs, so the write form is rejected.
    EXPECT_FALSE(sms::at::parseCpmsWrite("+CPMS: 1,2,3"));
}

// Unsolicited lines are taken out of the bytes wherever they stand, so that
// the reply left behind reads as if they had never been there.
TEST(AtUnsolicited, TakenOutOfRepliesWhateverTheSplit) {
    const std::string pdu = kReportPdu;
    // A +CMTI, a +CDS header with its PDU line, and RING come before the reply; a +CDSI sits
    // between +CMGS and OK.
    const std::string stream = "\r\n+CMTI: \"SM\",3\r\n\r\n+CDS: 25\r\n" + pdu + "\r\n\r\nRING\r\n" +
                               "\r\n+CMGS: 7\r\n\r\n+CDSI: \"SR\",2\r\n\r\nOK\r\n";
    // Every split of the stream into two reads gives the same events and reply.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        sms::at::UnsolicitedReader reader;
        std::vector<sms::at::UnsolicitedEvent> events;
        // take removes whole unsolicited lines from buffer and keeps an unfinished tail. The
        // reader's own state, such as a header still waiting for its PDU, carries over to the
        // second call, much as two serial reads would.
        std::string buffer = stream.substr(0, cut);
        reader.take(buffer, events);
        buffer += stream.substr(cut);
        reader.take(buffer, events);
        // RING yields no event; only the message, the report with its PDU, and the stored report
        // do.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0].kind, sms::at::UnsolicitedKind::NewMessage);
        EXPECT_EQ(events[0].line, "+CMTI: \"SM\",3");
        EXPECT_EQ(events[1].kind, sms::at::UnsolicitedKind::Report);
        EXPECT_EQ(events[1].line, "+CDS: 25");
        EXPECT_EQ(events[1].pdu, pdu);
        EXPECT_EQ(events[2].kind, sms::at::UnsolicitedKind::StoredReport);
        sms::at::Expect expect;
        expect.prefix = "+CMGS:";
        const sms::at::Reply reply = sms::at::recogniseReply(buffer, expect);
        EXPECT_EQ(reply.state, sms::at::ReplyState::Done);
        EXPECT_EQ(reply.lines, std::vector<std::string>{"+CMGS: 7"});
        // Both the +CDS header and its PDU line are gone, so the reply parser never sees them.
        EXPECT_EQ(buffer.find("CDS"), std::string::npos);
    }
}

// A +CDS header followed by a final result instead of a PDU: the reader gives up waiting, emits
// nothing, and leaves the OK for the reply.
TEST(AtUnsolicited, HeaderWithoutItsPduIsDropped) {
    sms::at::UnsolicitedReader reader;
    std::vector<sms::at::UnsolicitedEvent> events;
    std::string buffer = "\r\n+CDS: 25\r\n";
    reader.take(buffer, events);
    EXPECT_TRUE(reader.awaitingPdu());
    buffer += "\r\nOK\r\n";
    reader.take(buffer, events);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(reader.awaitingPdu());
    // The OK that came instead is still there for the reply.
    EXPECT_EQ(sms::at::recogniseReply(buffer, {}).state, sms::at::ReplyState::Done);
}

}  // namespace
