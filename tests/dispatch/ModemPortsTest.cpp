/*
 * Tests the port helpers of the dispatch layer. strictPort and lenientPort are checked side by
 * side over one parameter table: strict throws an Error on text it refuses, while lenient yields 1
 * for that same text. autoConnectOrder and reconnectOrder are checked for the order in which ports
 * are tried. sendMessage is run against a recording modem whose shared recorder is reset before
 * and after, so its captured calls belong to this test only.
 */
#include "core/Error.h"
#include "dispatch/ModemApi.h"
#include "dispatch/ModemPorts.h"
#include "tests/support/RecordingModem.h"

#include <gtest/gtest.h>

namespace smsdp {
namespace {

// One row of the port table: the text, the strict result or nullopt, and the lenient result.
struct PortText {
    const char* text;
    std::optional<int> strict;  // nullopt: the strict reading refuses it
    int lenient;
};

// gtest uses this to show the parameter in test names and failure output.
void PrintTo(const PortText& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class PortFieldTest : public ::testing::TestWithParam<PortText> {};

// Whatever strict reading refuses, lenient reading turns into 1. That covers empty text, letters,
// hex, a leading space, an overflowing number and a full-width digit. Strict reading must throw an
// Error whose text quotes the input.
TEST_P(PortFieldTest, StrictRefusesWhatLenientReadsAsOne) {
    const PortText& c = GetParam();
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(lenientPort(text), c.lenient);
    if (c.strict) {
        EXPECT_EQ(strictPort(text), *c.strict);
    } else {
        try {
            strictPort(text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), QStringLiteral("'%1' is not a valid integer value").arg(text));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, PortFieldTest,
                         ::testing::Values(PortText{"1", 1, 1}, PortText{"0", 0, 0}, PortText{"12", 12, 12},
                                           PortText{"007", 7, 7}, PortText{"-3", -3, -3},
                                           PortText{"abc", {}, 1}, PortText{"", {}, 1}, PortText{"3a", {}, 1},
                                           PortText{"0x3", {}, 1}, PortText{" 3", {}, 1},
                                           PortText{"99999999999", {}, 1}, PortText{"３", {}, 1}));

// The configured port comes first, then 1 to 8 without it. For example, 5 gives 5,1,2,3,4,6,7,8. A
// value outside 1 to 8 is simply followed by the whole scan. With scanning off, the order is the
// configured port alone.
TEST(AutoConnectOrder, ConfiguredPortFirstThenOneToEightWithoutIt) {
    struct Case {
        int configured;
        std::vector<int> order;
    } cases[] = {
        {5, {5, 1, 2, 3, 4, 6, 7, 8}},
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8}},  // infrared is never part of
                                           // the scan itself
        {12, {12, 1, 2, 3, 4, 5, 6, 7, 8}},
        {1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {8, {8, 1, 2, 3, 4, 5, 6, 7}},
        {-2, {-2, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(autoConnectOrder(c.configured), c.order) << "configured " << c.configured;
        EXPECT_EQ(autoConnectOrder(c.configured, false), std::vector<int>{c.configured})
            << "scan off, configured " << c.configured;
    }
}

// The last port comes first, then the [ports] keys in ascending order without it. For example,
// last 3 with keys {7,1,3} gives 3,1,7. Keys 0 or above 8 are kept.
TEST(ReconnectOrder, LastPortFirstThenThePortsSectionsWithoutIt) {
    const QString device = QStringLiteral("/dev/ttyUSB0");
    struct Case {
        const char* name;
        int last;
        std::map<int, QString> named;
        std::vector<int> order;
    } cases[] = {
        {"no [ports]: the last port alone", 5, {}, {5}},
        {"the last port named", 3, {{3, device}}, {3}},
        {"others ascending", 3, {{7, device}, {1, device}, {3, device}}, {3, 1, 7}},
        {"infrared named", 1, {{0, device}, {2, device}}, {1, 0, 2}},
        {"outside 1 to 8", 12, {{16, device}, {9, device}}, {12, 9, 16}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reconnectOrder(c.last, c.named), c.order) << c.name;
}

// sendMessage must return the modem's result unchanged (7 here). Null QStrings reach the modem as
// null pointers, and text reaches it as UTF-8.
TEST(SendMessage, EmptyTextsGoAsNullPointersAndTextAsUtf8) {
    test::resetModem();
    test::modemRecorder().forcedSendResult = 7;
    const ModemApi modem = test::recordingModem();

    EXPECT_EQ(sendMessage(modem, {}, {}), 7);
    EXPECT_EQ(sendMessage(modem, QStringLiteral("+8613800000000"), QStringLiteral("你好")), 7);

    const auto& sends = test::modemRecorder().sends;
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_TRUE(sends[0].numberNull);
    EXPECT_TRUE(sends[0].textNull);
    EXPECT_FALSE(sends[1].numberNull);
    EXPECT_EQ(sends[1].number, "+8613800000000");
    EXPECT_EQ(sends[1].text, "你好");
    test::resetModem();
}

}  // namespace
}  // namespace smsdp
