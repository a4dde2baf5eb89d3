// The classification of the modem's refusals, row by row: each code group of
// the standards (TS 24.011 Annex E, TS 23.040 9.2.3.22, TS 27.005 3.2.5,
// TS 27.007 9.2), every code that stops the line, unknown and manufacturer
// codes, plain ERROR and errors given in words.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <utility>

#include "modem/cause_table.h"

namespace {

using sms::CauseKind;
using sms::ErrorFamily;

// These short aliases keep each row of the case table on one line.
constexpr auto kMessage = CauseKind::Message;
constexpr auto kTemporary = CauseKind::Temporary;
constexpr auto kLine = CauseKind::Line;
constexpr auto kCms = ErrorFamily::Cms;
constexpr auto kCme = ErrorFamily::Cme;

// A CauseCase holds what is passed to causeOf (family, code, words) and what must come back (kind,
// text).
struct CauseCase {
    ErrorFamily family;
    int code;  // -1: given in words, or none
    // These words are empty for numeric codes. Where given, they are matched against the table's
    // words ignoring case, surrounding and repeated whitespace, and anything in parentheses, as
    // the last rows show. For example, " Network Out Of Order " and "no  network\tservice" both
    // find their rows.
    const char* words;
    // Line is the kind that stops the queue, as the second test's comment puts it; the second test
    // requires every such code to appear here by name.
    CauseKind kind;
    // This is the expected text: the family prefix, then the code and the table's words. A code
    // with no words of its own shows only its number, as 11 becomes "+CMS ERROR: 11". Words given
    // by the modem appear trimmed, in the modem's own spelling.
    const char* text;
};

// Rows follow the standards' groups. Codes that fall in gaps or reserved spans expect Temporary
// with a bare number. Examples are CMS 11 between rows 10 and 17, CMS 0, 512, INT_MAX, and CME 8
// between 7 and 10.
const CauseCase kCases[] = {
    // TS 24.011 Annex E: RP-causes of a mobile originating transfer, and CP-causes.
    {kCms, 1, "", kMessage, "+CMS ERROR: 1 unassigned number"},
    {kCms, 8, "", kMessage, "+CMS ERROR: 8 operator determined barring"},
    {kCms, 10, "", kMessage, "+CMS ERROR: 10 call barred"},
    {kCms, 11, "", kTemporary, "+CMS ERROR: 11"},  // reserved
    {kCms, 17, "", kLine, "+CMS ERROR: 17 network failure"},
    {kCms, 21, "", kMessage, "+CMS ERROR: 21 short message transfer rejected"},
    {kCms, 22, "", kTemporary, "+CMS ERROR: 22 congestion"},
    {kCms, 27, "", kTemporary, "+CMS ERROR: 27 destination out of order"},
    {kCms, 28, "", kLine, "+CMS ERROR: 28 unidentified subscriber"},
    {kCms, 29, "", kMessage, "+CMS ERROR: 29 facility rejected"},
    {kCms, 30, "", kMessage, "+CMS ERROR: 30 unknown subscriber"},
    {kCms, 38, "", kLine, "+CMS ERROR: 38 network out of order"},
    {kCms, 41, "", kTemporary, "+CMS ERROR: 41 temporary failure"},
    {kCms, 42, "", kTemporary, "+CMS ERROR: 42 congestion"},
    {kCms, 47, "", kTemporary, "+CMS ERROR: 47 resources unavailable, unspecified"},
    {kCms, 50, "", kLine, "+CMS ERROR: 50 requested facility not subscribed"},
    {kCms, 69, "", kMessage, "+CMS ERROR: 69 requested facility not implemented"},
    {kCms, 81, "", kTemporary, "+CMS ERROR: 81 invalid short message transfer reference value"},
    {kCms, 95, "", kTemporary, "+CMS ERROR: 95 semantically incorrect message"},
    {kCms, 96, "", kTemporary, "+CMS ERROR: 96 invalid mandatory information"},
    {kCms, 97, "", kTemporary, "+CMS ERROR: 97 message type non-existent or not implemented"},
    {kCms, 98, "", kTemporary, "+CMS ERROR: 98 message not compatible with short message protocol state"},
    {kCms, 99, "", kTemporary, "+CMS ERROR: 99 information element non-existent or not implemented"},
    {kCms, 111, "", kTemporary, "+CMS ERROR: 111 protocol error, unspecified"},
    {kCms, 127, "", kTemporary, "+CMS ERROR: 127 interworking, unspecified"},
    {kCms, 0, "", kTemporary, "+CMS ERROR: 0"},

    // TS 23.040 9.2.3.22: TP-FCS.
    {kCms, 128, "", kMessage, "+CMS ERROR: 128 telematic interworking not supported"},
    {kCms, 129, "", kMessage, "+CMS ERROR: 129 short message type 0 not supported"},
    {kCms, 130, "", kMessage, "+CMS ERROR: 130 cannot replace short message"},
    {kCms, 131, "", kTemporary, "+CMS ERROR: 131"},  // reserved
    {kCms, 143, "", kMessage, "+CMS ERROR: 143 unspecified TP-PID error"},
    {kCms, 144, "", kMessage, "+CMS ERROR: 144 data coding scheme not supported"},
    {kCms, 145, "", kMessage, "+CMS ERROR: 145 message class not supported"},
    {kCms, 159, "", kMessage, "+CMS ERROR: 159 unspecified TP-DCS error"},
    {kCms, 160, "", kMessage, "+CMS ERROR: 160 command cannot be actioned"},
    {kCms, 161, "", kMessage, "+CMS ERROR: 161 command unsupported"},
    {kCms, 175, "", kMessage, "+CMS ERROR: 175 unspecified TP-Command error"},
    {kCms, 176, "", kMessage, "+CMS ERROR: 176 TPDU not supported"},
    {kCms, 192, "", kTemporary, "+CMS ERROR: 192 SC busy"},
    {kCms, 193, "", kLine, "+CMS ERROR: 193 no SC subscription"},
    {kCms, 194, "", kLine, "+CMS ERROR: 194 SC system failure"},
    {kCms, 195, "", kMessage, "+CMS ERROR: 195 invalid SME address"},
    {kCms, 196, "", kMessage, "+CMS ERROR: 196 destination SME barred"},
    {kCms, 197, "", kMessage, "+CMS ERROR: 197 SM rejected-duplicate SM"},
    {kCms, 198, "", kMessage, "+CMS ERROR: 198 TP-VPF not supported"},
    {kCms, 199, "", kMessage, "+CMS ERROR: 199 TP-VP not supported"},
    {kCms, 208, "", kLine, "+CMS ERROR: 208 SIM SMS storage full"},
    {kCms, 209, "", kLine, "+CMS ERROR: 209 no SMS storage capability in SIM"},
    {kCms, 210, "", kLine, "+CMS ERROR: 210 error in MS"},
    {kCms, 211, "", kLine, "+CMS ERROR: 211 memory capacity exceeded"},
    {kCms, 212, "", kLine, "+CMS ERROR: 212 SIM application toolkit busy"},
    {kCms, 213, "", kLine, "+CMS ERROR: 213 SIM data download error"},
    {kCms, 224, "", kTemporary, "+CMS ERROR: 224"},  // specific to an application
    {kCms, 254, "", kTemporary, "+CMS ERROR: 254"},
    {kCms, 255, "", kTemporary, "+CMS ERROR: 255 unspecified error cause"},

    // TS 27.005 3.2.5: the modem's own.
    {kCms, 300, "", kLine, "+CMS ERROR: 300 ME failure"},
    {kCms, 301, "", kLine, "+CMS ERROR: 301 SMS service of ME reserved"},
    {kCms, 302, "", kLine, "+CMS ERROR: 302 operation not allowed"},
    {kCms, 303, "", kLine, "+CMS ERROR: 303 operation not supported"},
    {kCms, 304, "", kMessage, "+CMS ERROR: 304 invalid PDU mode parameter"},
    {kCms, 305, "", kMessage, "+CMS ERROR: 305 invalid text mode parameter"},
    {kCms, 310, "", kLine, "+CMS ERROR: 310 SIM not inserted"},
    {kCms, 311, "", kLine, "+CMS ERROR: 311 SIM PIN required"},
    {kCms, 312, "", kLine, "+CMS ERROR: 312 PH-SIM PIN required"},
    {kCms, 313, "", kLine, "+CMS ERROR: 313 SIM failure"},
    {kCms, 314, "", kLine, "+CMS ERROR: 314 SIM busy"},
    {kCms, 315, "", kLine, "+CMS ERROR: 315 SIM wrong"},
    {kCms, 316, "", kLine, "+CMS ERROR: 316 SIM PUK required"},
    {kCms, 317, "", kLine, "+CMS ERROR: 317 SIM PIN2 required"},
    {kCms, 318, "", kLine, "+CMS ERROR: 318 SIM PUK2 required"},
    {kCms, 320, "", kLine, "+CMS ERROR: 320 memory failure"},
    {kCms, 321, "", kTemporary, "+CMS ERROR: 321 invalid memory index"},
    {kCms, 322, "", kLine, "+CMS ERROR: 322 memory full"},
    {kCms, 330, "", kLine, "+CMS ERROR: 330 SMSC address unknown"},
    {kCms, 331, "", kLine, "+CMS ERROR: 331 no network service"},
    {kCms, 332, "", kLine, "+CMS ERROR: 332 network timeout"},
    {kCms, 340, "", kTemporary, "+CMS ERROR: 340 no +CNMA acknowledgement expected"},
    {kCms, 341, "", kTemporary, "+CMS ERROR: 341"},  // reserved
    {kCms, 500, "", kTemporary, "+CMS ERROR: 500 unknown error"},
    {kCms, 512, "", kTemporary, "+CMS ERROR: 512"},  // manufacturer specific
    {kCms, 777, "", kTemporary, "+CMS ERROR: 777"},
    {kCms, INT_MAX, "", kTemporary, "+CMS ERROR: 2147483647"},

    // TS 27.007 9.2.
    {kCme, 0, "", kLine, "+CME ERROR: 0 phone failure"},
    {kCme, 1, "", kLine, "+CME ERROR: 1 no connection to phone"},
    {kCme, 2, "", kLine, "+CME ERROR: 2 phone-adaptor link reserved"},
    {kCme, 3, "", kLine, "+CME ERROR: 3 operation not allowed"},
    {kCme, 4, "", kLine, "+CME ERROR: 4 operation not supported"},
    {kCme, 5, "", kLine, "+CME ERROR: 5 PH-SIM PIN required"},
    {kCme, 6, "", kLine, "+CME ERROR: 6 PH-FSIM PIN required"},
    {kCme, 7, "", kLine, "+CME ERROR: 7 PH-FSIM PUK required"},
    {kCme, 10, "", kLine, "+CME ERROR: 10 SIM not inserted"},
    {kCme, 11, "", kLine, "+CME ERROR: 11 SIM PIN required"},
    {kCme, 12, "", kLine, "+CME ERROR: 12 SIM PUK required"},
    {kCme, 13, "", kLine, "+CME ERROR: 13 SIM failure"},
    {kCme, 14, "", kLine, "+CME ERROR: 14 SIM busy"},
    {kCme, 15, "", kLine, "+CME ERROR: 15 SIM wrong"},
    {kCme, 16, "", kLine, "+CME ERROR: 16 incorrect password"},
    {kCme, 17, "", kLine, "+CME ERROR: 17 SIM PIN2 required"},
    {kCme, 18, "", kLine, "+CME ERROR: 18 SIM PUK2 required"},
    {kCme, 20, "", kLine, "+CME ERROR: 20 memory full"},
    {kCme, 21, "", kTemporary, "+CME ERROR: 21 invalid index"},
    {kCme, 22, "", kTemporary, "+CME ERROR: 22 not found"},
    {kCme, 23, "", kLine, "+CME ERROR: 23 memory failure"},
    {kCme, 24, "", kMessage, "+CME ERROR: 24 text string too long"},
    {kCme, 25, "", kMessage, "+CME ERROR: 25 invalid characters in text string"},
    {kCme, 26, "", kMessage, "+CME ERROR: 26 dial string too long"},
    {kCme, 27, "", kMessage, "+CME ERROR: 27 invalid characters in dial string"},
    {kCme, 30, "", kLine, "+CME ERROR: 30 no network service"},
    {kCme, 31, "", kLine, "+CME ERROR: 31 network timeout"},
    {kCme, 32, "", kLine, "+CME ERROR: 32 network not allowed - emergency calls only"},
    {kCme, 40, "", kLine, "+CME ERROR: 40 network personalization PIN required"},
    {kCme, 41, "", kLine, "+CME ERROR: 41 network personalization PUK required"},
    {kCme, 42, "", kLine, "+CME ERROR: 42 network subset personalization PIN required"},
    {kCme, 43, "", kLine, "+CME ERROR: 43 network subset personalization PUK required"},
    {kCme, 44, "", kLine, "+CME ERROR: 44 service provider personalization PIN required"},
    {kCme, 45, "", kLine, "+CME ERROR: 45 service provider personalization PUK required"},
    {kCme, 46, "", kLine, "+CME ERROR: 46 corporate personalization PIN required"},
    {kCme, 47, "", kLine, "+CME ERROR: 47 corporate personalization PUK required"},
    {kCme, 48, "", kLine, "+CME ERROR: 48 hidden key required"},
    {kCme, 49, "", kTemporary, "+CME ERROR: 49 EAP method not supported"},
    {kCme, 50, "", kMessage, "+CME ERROR: 50 incorrect parameters"},
    {kCme, 51, "", kLine, "+CME ERROR: 51 command implemented but currently disabled"},
    {kCme, 52, "", kTemporary, "+CME ERROR: 52 command aborted by user"},
    {kCme, 53, "", kLine, "+CME ERROR: 53 not attached to network due to MT functionality restrictions"},
    {kCme, 54, "", kLine, "+CME ERROR: 54 modem not allowed - MT restricted to emergency calls only"},
    {kCme, 55, "", kLine, "+CME ERROR: 55 operation not allowed because of MT functionality restrictions"},
    {kCme, 56, "", kMessage,
     "+CME ERROR: 56 fixed dial number only allowed - called number is not a fixed dial number"},
    {kCme, 57, "", kLine, "+CME ERROR: 57 temporarily out of service due to other MT usage"},
    {kCme, 58, "", kMessage, "+CME ERROR: 58 language/alphabet not supported"},
    {kCme, 59, "", kMessage, "+CME ERROR: 59 unexpected data value"},
    {kCme, 60, "", kLine, "+CME ERROR: 60 system failure"},
    {kCme, 61, "", kTemporary, "+CME ERROR: 61 data missing"},
    {kCme, 62, "", kMessage, "+CME ERROR: 62 call barred"},
    {kCme, 63, "", kTemporary, "+CME ERROR: 63 message waiting indication subscription failure"},
    {kCme, 100, "", kTemporary, "+CME ERROR: 100 unknown"},
    {kCme, 103, "", kLine, "+CME ERROR: 103 illegal MS"},
    {kCme, 106, "", kLine, "+CME ERROR: 106 illegal ME"},
    {kCme, 107, "", kLine, "+CME ERROR: 107 GPRS services not allowed"},
    {kCme, 111, "", kLine, "+CME ERROR: 111 PLMN not allowed"},
    {kCme, 112, "", kLine, "+CME ERROR: 112 location area not allowed"},
    {kCme, 113, "", kLine, "+CME ERROR: 113 roaming not allowed in this location area"},
    {kCme, 8, "", kTemporary, "+CME ERROR: 8"},  // not defined
    {kCme, 777, "", kTemporary, "+CME ERROR: 777"},

    // Plain ERROR, and errors in words (AT+CMEE=2): the words are the modem's.
    {ErrorFamily::Plain, -1, "", kTemporary, "ERROR"},
    {kCms, -1, "network out of order", kLine, "+CMS ERROR: network out of order"},
    {kCms, -1, " Network Out Of Order ", kLine, "+CMS ERROR: Network Out Of Order"},
    {kCms, -1, "unassigned number", kMessage, "+CMS ERROR: unassigned number"},
    {kCms, -1, "something odd", kTemporary, "+CMS ERROR: something odd"},
    {kCms, -1, "", kTemporary, "+CMS ERROR"},
    {kCme, -1, "SIM not inserted", kLine, "+CME ERROR: SIM not inserted"},
    {kCme, -1, "text string too long", kMessage, "+CME ERROR: text string too long"},
    // The standards' long forms and newer names: what stands in parentheses is no part of the match.
    {kCms, -1, "Unassigned (unallocated) number", kMessage, "+CMS ERROR: Unassigned (unallocated) number"},
    {kCms, -1, "(U)SIM not inserted", kLine, "+CMS ERROR: (U)SIM not inserted"},
    {kCms, -1, "PH-(U)SIM PIN required", kLine, "+CMS ERROR: PH-(U)SIM PIN required"},
    {kCms, -1, "Data coding scheme (alphabet) not supported", kMessage,
     "+CMS ERROR: Data coding scheme (alphabet) not supported"},
    {kCms, -1, "(U)SIM SMS storage full", kLine, "+CMS ERROR: (U)SIM SMS storage full"},
    {kCms, -1, "no  network\tservice", kLine, "+CMS ERROR: no  network\tservice"},
    {kCms, -1, "(unallocated)", kTemporary, "+CMS ERROR: (unallocated)"},
};

// This test runs every row through causeOf and checks all four fields of the result, so a change
// to any single row's classification or wording fails here.
TEST(CauseTable, ClassifiesEachRefusal) {
    for (const CauseCase& c : kCases) {
        // The trace labels each failure with the expected text, so a failing row can be found
        // among the many checked in one test.
        SCOPED_TRACE(c.text);
        // Plain ERROR and word rows pass code -1 rather than a real number.
        const sms::ModemCause cause = sms::causeOf(c.family, c.code, c.words);
        EXPECT_EQ(cause.kind, c.kind);
        EXPECT_EQ(cause.text, c.text);
        // The code comes back as passed, -1 included, even when the words alone chose the row.
        EXPECT_EQ(cause.code, c.code);
        // The cme flag is true only for the Cme family. Plain and Cms both give false.
        EXPECT_EQ(cause.cme, c.family == kCme);
    }
}

// Every code that stops the queue is one the cases above name on purpose:
// a row that turns a code into the line's cannot come in unseen.
TEST(CauseTable, EveryLineCodeIsCheckedByName) {
    // This collects every (family, code) that the cases expect to be Line. Word rows add (family,
    // -1), which no table row can match, because the third test keeps every row's first code above
    // -1.
    std::set<std::pair<ErrorFamily, int>> checked;
    for (const CauseCase& c : kCases)
        if (c.kind == kLine)
            checked.insert({c.family, c.code});
    // Plain is left out here because it has no table rows, as the third test checks at its end.
    for (const ErrorFamily family : {kCms, kCme}) {
        // causeRows exposes the table itself, so this loop sees rows that the case list might not
        // mention.
        for (const sms::CauseRow& row : sms::causeRows(family)) {
            // Only Line rows need a named case. Message and Temporary rows may be covered by
            // ranges or left untested.
            if (row.kind != kLine)
                continue;
            // A Line row must cover a single code. A range could make many codes Line while only
            // its first code appears in the case list.
            EXPECT_EQ(row.first, row.last) << "a range of line codes: " << row.words;
            // A Line code missing from the cases fails here, naming the code and its words.
            EXPECT_TRUE(checked.count({family, row.first})) << row.first << " " << row.words;
        }
    }
}

// This test checks the table's shape, per family: ascending order, no overlap, a kind on every
// row, words exactly on single codes, and no words used twice.
TEST(CauseTable, RowsAscendWithoutOverlapAndNameTheirCause) {
    for (const ErrorFamily family : {kCms, kCme}) {
        // Starting at -1 lets a row begin at code 0, as both CMS 0 and CME 0 need.
        int previous = -1;
        // Words are collected per family, so the same words may appear once in CMS and once in
        // CME, such as "memory full".
        std::set<std::string_view> words;
        for (const sms::CauseRow& row : sms::causeRows(family)) {
            // Each row must start past the previous row's last code. After a row 17..17, for
            // example, the next row may begin at 18 at the earliest, which rules out both disorder
            // and overlap.
            EXPECT_GT(row.first, previous) << row.words;
            EXPECT_LE(row.first, row.last) << row.words;
            // None is never a valid kind in the table.
            EXPECT_NE(row.kind, CauseKind::None) << row.first;
            // A single code has its words; only ranges go without.
            EXPECT_EQ(row.words.empty(), row.first != row.last) << row.first;
            // This exemption is by code alone, so in each family a row at code 22 is left out of
            // the duplicate check. Code 42's words still enter the set.
            if (!row.words.empty() && row.first != 22) {  // 22 and 42 are both congestion
                // insert returns false in second when the same words were already seen in this
                // family.
                EXPECT_TRUE(words.insert(row.words).second) << "words twice: " << row.words;
            }
            // The next row is compared against the end of this whole range, not its start.
            previous = row.last;
        }
    }
    // Plain ERROR is classified without any table rows; the cases expect it to be Temporary with
    // the text "ERROR".
    EXPECT_TRUE(sms::causeRows(ErrorFamily::Plain).empty());
}

}  // namespace
