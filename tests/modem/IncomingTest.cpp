// libsms.so's status reports and incoming messages through its C functions,
// against the modem simulator: reports matched to the parts they answer,
// reports that come in the middle of a send, messages of every coding and in
// pieces, the store emptied, modems that take less of AT+CNMI. Every wait is
// a bounded poll; speed is measured by the benchmark.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "modem/sms.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kPort = 5;
constexpr auto kBound = 15s;  // far beyond any delay the simulator is given

class Incoming : public ::testing::Test {
protected:
    void TearDown() override {
        Sms_Disconnection();
        Sms_SetStatusReports(0);
        Sms_SetPortDevice(kPort, nullptr);
        SmsEvent rest[16];
        while (Sms_Poll(rest, 16) > 0) {
        }
    }

    static int32_t connect(const modemsim::ModemSim& sim) {
        Sms_SetPortDevice(kPort, sim.devicePath().c_str());
        return Sms_Connection(SMS_VENDOR_TEXT, kPort, 9600, nullptr, nullptr);
    }

    // Polls until `n` events have come or the bound passes.
    static std::vector<SmsEvent> pollFor(std::size_t n) {
        std::vector<SmsEvent> all;
        const auto end = Clock::now() + kBound;
        while (all.size() < n && Clock::now() < end) {
            SmsEvent batch[8];
            const int32_t got = Sms_Poll(batch, 8);
            if (got < 0)
                break;
            all.insert(all.end(), batch, batch + got);
            if (got == 0)
                std::this_thread::sleep_for(10ms);
        }
        return all;
    }

    static std::vector<int32_t> lastReferences() {
        std::vector<int32_t> refs(300);
        const int32_t n = Sms_LastReferences(refs.data(), static_cast<int32_t>(refs.size()));
        refs.resize(static_cast<std::size_t>(std::max(0, n)));
        return refs;
    }

    static std::vector<SmsStored> list() {
        std::vector<SmsStored> entries(300);
        const int32_t n = Sms_ListMessages(entries.data(), static_cast<int32_t>(entries.size()));
        EXPECT_GE(n, 0);
        entries.resize(static_cast<std::size_t>(std::max(0, n)));
        return entries;
    }
};

TEST_F(Incoming, ReferencesOfTheLastSend) {
    modemsim::ModemSim sim;
    EXPECT_EQ(Sms_LastReferences(nullptr, 0), 0);
    ASSERT_EQ(connect(sim), 1);
    ASSERT_EQ(Sms_Send("+8613800138000", std::string(400, 'a').c_str()), SMS_SENT);  // three parts
    const auto three = lastReferences();
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[1], (three[0] + 1) % 256);
    EXPECT_EQ(three[2], (three[1] + 1) % 256);
    int32_t one = -1;
    EXPECT_EQ(Sms_LastReferences(&one, 1), 3);  // the count, and only the first written
    EXPECT_EQ(one, three[0]);
    EXPECT_EQ(Sms_Send("+1", "x"), SMS_SENT);
    EXPECT_EQ(lastReferences(), std::vector<int32_t>{(three[2] + 1) % 256});
    EXPECT_EQ(Sms_Send("abc", "x"), SMS_BAD_NUMBER);
    EXPECT_EQ(Sms_LastReferences(nullptr, 0), 0);

    modemsim::Behaviour refuseSecond;
    refuseSecond.failSend = static_cast<int>(sim.sendCommands()) + 2;
    sim.setBehaviour(refuseSecond);
    EXPECT_EQ(Sms_Send("+1", std::string(200, 'b').c_str()), SMS_FAILED);
    EXPECT_EQ(lastReferences().size(), 1u);  // the part before the refusal
}

// Several sends, one of several parts, with reports that come after all of
// them: each report names a part by the reference its send gave, whatever
// the order in between.
TEST_F(Incoming, ReportsMatchedByReferenceAfterInterleavedSends) {
    modemsim::Behaviour b;
    b.reportDelayMs = 400;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Indications(), 1 | 2);

    Sms_SetStatusReports(0);
    ASSERT_EQ(Sms_Send("+8613800000000", "no report wanted"), SMS_SENT);
    Sms_SetStatusReports(1);
    std::map<int32_t, std::string> sentTo;  // reference -> number
    const std::tuple<const char*, std::string, int> sends[] = {
        {"+8613800000001", "first", 0x00},
        {"+8613800000002", std::string(300, 'x'), 0x41},  // two parts, both failed for good
        {"+8613800000003", "third", 0x00},
    };
    for (const auto& [number, text, status] : sends) {
        modemsim::Behaviour now = b;
        now.reportStatuses = {status};
        sim.setBehaviour(now);
        ASSERT_EQ(Sms_Send(number, text.c_str()), SMS_SENT);
        for (int32_t ref : lastReferences())
            sentTo[ref] = number;
    }
    ASSERT_EQ(sentTo.size(), 4u);
    const auto events = pollFor(4);
    ASSERT_EQ(events.size(), 4u);
    for (const SmsEvent& e : events) {
        ASSERT_EQ(e.kind, SMS_EVENT_REPORT);
        ASSERT_TRUE(sentTo.count(e.reference)) << e.reference;
        EXPECT_STREQ(e.recipient, sentTo[e.reference].c_str());
        const bool failed = sentTo[e.reference] == "+8613800000002";
        EXPECT_EQ(e.status, failed ? 0x41 : 0x00);
        EXPECT_EQ(e.outcome, failed ? SMS_REPORT_FAILED : SMS_REPORT_DELIVERED);
        EXPECT_EQ(std::string(e.serviceCentreTime).size(), 25u);
        EXPECT_EQ(std::string(e.dischargeTime).size(), 25u);
        EXPECT_EQ(e.index, -1);
        sentTo.erase(e.reference);
    }
    EXPECT_EQ(sim.reports().size(), 4u);  // none for the send that wanted none
    SmsEvent more;
    EXPECT_EQ(Sms_Poll(&more, 1), 0);
}

// A report that comes while a send waits for its prompt is taken out of the
// answer and kept: the send still succeeds, and the next poll has it at once.
// Kept also when the modem is closed before anyone polls.
TEST_F(Incoming, ReportsArrivingDuringASendAreKept) {
    modemsim::Behaviour b;
    b.reportDelayMs = 100;
    b.reportStatuses = {0x21, 0x00};  // temporary, then delivered
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    Sms_SetStatusReports(1);
    ASSERT_EQ(Sms_Send("+8613800000001", "first"), SMS_SENT);
    const auto first = lastReferences();
    modemsim::Behaviour slow = b;
    slow.answerDelayMs = 700;  // both reports come before the next prompt
    sim.setBehaviour(slow);
    ASSERT_EQ(Sms_Send("+8613800000002", "second"), SMS_SENT);
    ASSERT_GE(sim.reports().size(), 2u);

    SmsEvent events[4];
    ASSERT_EQ(Sms_Poll(events, 1), 1);  // one at a time: the other stays
    ASSERT_EQ(Sms_Poll(events + 1, 1), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].kind, SMS_EVENT_REPORT);
        EXPECT_EQ(events[i].reference, first.at(0));
    }
    EXPECT_EQ(events[0].outcome, SMS_REPORT_TRYING);
    EXPECT_EQ(events[1].outcome, SMS_REPORT_DELIVERED);

    // The second send's reports come during a third send; the modem is then closed.
    ASSERT_EQ(Sms_Send("+8613800000003", "third"), SMS_SENT);
    Sms_Disconnection();
    const auto left = pollFor(2);
    ASSERT_GE(left.size(), 2u);
    EXPECT_EQ(left[0].recipient, std::string("+8613800000002"));
    SmsEvent none;
    while (Sms_Poll(&none, 1) > 0) {
    }
    EXPECT_EQ(Sms_Poll(&none, 1), SMS_NOT_CONNECTED);
}

// A modem that only stores reports says +CDSI; the report is read from the store.
TEST_F(Incoming, StoredReportIsListedAndDeleted) {
    modemsim::Behaviour b;
    b.cnmi = modemsim::CnmiSupport::StoredReports;
    b.reportStatuses = {0x60};
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Indications(), 1 | 4);
    Sms_SetStatusReports(1);
    ASSERT_EQ(Sms_Send("+8613800138000", "hi"), SMS_SENT);
    const int32_t ref = lastReferences().at(0);
    const auto events = pollFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, SMS_EVENT_STORED_REPORT);
    EXPECT_STREQ(events[0].storage, "SM");
    const auto entries = list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].index, events[0].index);
    EXPECT_EQ(entries[0].kind, SMS_STORED_REPORT);
    EXPECT_EQ(entries[0].reference, ref);
    EXPECT_EQ(entries[0].status, 0x60);
    EXPECT_EQ(entries[0].outcome, SMS_REPORT_GAVE_UP);
    EXPECT_STREQ(entries[0].sender, "+8613800138000");
    EXPECT_EQ(Sms_DeleteMessage(entries[0].index), 1);
    EXPECT_EQ(sim.stored(), 0u);
}

TEST_F(Incoming, MessagesOfEveryCoding) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    modemsim::DeliverOptions ucs2;
    ucs2.coding = modemsim::Coding::Ucs2;
    modemsim::DeliverOptions eight;
    eight.coding = modemsim::Coding::Eight;
    modemsim::DeliverOptions west;
    west.zoneMinutes = -5 * 60;
    struct Case {
        const char* sender;
        std::string text;
        modemsim::DeliverOptions options;
        const char* shown;
        int isHex;
        int isName;
        const char* time;
        int nuls = 0;
    };
    const Case cases[] = {
        {"+8613800138000",
         "Hello {world} ~ \u20AC",
         {},
         "Hello {world} ~ \u20AC",
         0,
         0,
         "2026-01-16 12:00:00+08:00"},
        {"10086",
         "\u77ED\u4FE1 \U0001F600",
         {},
         "\u77ED\u4FE1 \U0001F600",
         0,
         0,
         "2026-01-16 12:00:00+08:00"},
        {"+1", "plain but UCS-2", ucs2, "plain but UCS-2", 0, 0, "2026-01-16 12:00:00+08:00"},
        {"+1", std::string("\x00\x7F\xFF", 3), eight, "007FFF", 1, 0, "2026-01-16 12:00:00+08:00"},
        {"MyBank", "code 1234", west, "code 1234", 0, 1, "2026-01-16 12:00:00-05:00"},
        // A zero-terminated text cannot hold U+0000: each is U+FFFD, counted.
        {"+2", std::string("\0up to\0 and after\0", 18), ucs2, "\uFFFDup to\uFFFD and after\uFFFD", 0, 0,
         "2026-01-16 12:00:00+08:00", 3},
    };
    constexpr std::size_t n = std::size(cases);
    for (const Case& c : cases)
        ASSERT_EQ(sim.deliver(c.sender, c.text, c.options), 1) << c.sender;
    const auto events = pollFor(n);
    ASSERT_EQ(events.size(), n);
    for (const SmsEvent& e : events) {
        EXPECT_EQ(e.kind, SMS_EVENT_NEW_MESSAGE);
        EXPECT_STREQ(e.storage, "SM");
    }
    const auto entries = list();
    ASSERT_EQ(entries.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const SmsStored& s = entries[i];
        EXPECT_EQ(s.index, events[i].index);
        EXPECT_EQ(s.kind, SMS_STORED_MESSAGE);
        EXPECT_EQ(s.stat, 0);  // unread until this listing
        EXPECT_STREQ(s.sender, cases[i].sender);
        EXPECT_STREQ(s.text, cases[i].shown);
        EXPECT_EQ(s.isHex, cases[i].isHex);
        EXPECT_EQ(s.nulsReplaced, cases[i].nuls);
        EXPECT_EQ(s.senderIsName, cases[i].isName);
        EXPECT_STREQ(s.serviceCentreTime, cases[i].time);
        EXPECT_EQ(s.concatTotal, 0);
        EXPECT_EQ(s.reference, -1);
    }
    EXPECT_EQ(list().at(0).stat, 1);  // listed once: read
}

// Concatenated messages in pieces: parts out of order, over several
// listings, with 8- and 16-bit references; joined by sender, reference and
// total, in sequence order.
TEST_F(Incoming, ConcatenatedInPiecesAndOutOfOrder) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    std::string latin;
    for (int i = 0; i < 40; ++i)
        latin += "part " + std::to_string(100 + i) + "; ";  // 400 characters: three parts
    std::string chinese;
    for (int i = 0; i < 50; ++i)
        chinese += "\u5206\u6BB5";
    modemsim::DeliverOptions first;
    first.reference = 200;
    first.order = {3, 1};  // part 2 comes later
    modemsim::DeliverOptions second;
    second.reference16 = true;
    second.reference = 0xABCD;
    second.order = {2, 1};
    second.gapMs = 50;
    ASSERT_EQ(sim.deliver("+8613800000001", latin, first), 2);
    ASSERT_EQ(sim.deliver("+8613800000002", chinese, second), 2);
    ASSERT_TRUE(sim.waitForDelivered(4, kBound));

    struct Key {
        std::string sender;
        int reference;
        int total;
        bool operator<(const Key& o) const {
            return std::tie(sender, reference, total) < std::tie(o.sender, o.reference, o.total);
        }
    };
    auto join = [](const std::vector<SmsStored>& entries) {
        std::map<Key, std::map<int, std::string>> parts;
        for (const SmsStored& s : entries)
            parts[{s.sender, s.concatReference, s.concatTotal}][s.concatSequence] = s.text;
        return parts;
    };
    auto parts = join(list());
    const Key latinKey{"+8613800000001", 200, 3};
    const Key chineseKey{"+8613800000002", 0xABCD, 2};
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[latinKey].size(), 2u);
    ASSERT_EQ(parts[chineseKey].size(), 2u);
    EXPECT_EQ(parts[chineseKey][1] + parts[chineseKey][2], chinese);

    modemsim::DeliverOptions rest = first;
    rest.order = {2};
    ASSERT_EQ(sim.deliver("+8613800000001", latin, rest), 1);
    ASSERT_TRUE(sim.waitForDelivered(5, kBound));
    parts = join(list());
    ASSERT_EQ(parts[latinKey].size(), 3u);
    EXPECT_EQ(parts[latinKey][1] + parts[latinKey][2] + parts[latinKey][3], latin);
}

// Deleting every entry empties the store; a full store holds the network
// back until there is room again; odd entries can be deleted too.
TEST_F(Incoming, DeleteEmptiesTheStore) {
    modemsim::Behaviour b;
    b.storeCapacity = 3;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(sim.deliver("+1", "message " + std::to_string(i)), 1);
    ASSERT_TRUE(sim.waitForStored(3, kBound));
    EXPECT_EQ(sim.waiting(), 2u);

    std::vector<std::string> texts;
    std::vector<int> deleted;
    for (int round = 0; round < 3 && texts.size() < 5; ++round) {
        for (const SmsStored& s : list()) {
            texts.push_back(s.text);
            ASSERT_EQ(Sms_DeleteMessage(s.index), 1);
            deleted.push_back(s.index);
        }
        sim.waitForDelivered(5, 2s);
        std::this_thread::sleep_for(200ms);  // the network's retry
    }
    ASSERT_TRUE(sim.waitForStored(0, kBound));
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(sim.waiting(), 0u);
    ASSERT_EQ(texts.size(), 5u);
    std::sort(texts.begin(), texts.end());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(texts[static_cast<std::size_t>(i)], "message " + std::to_string(i));
    EXPECT_EQ(sim.deleted(), deleted);

    // An entry that is no message is listed so that it can go too.
    ASSERT_TRUE(sim.storeRaw("00FFFF"));
    const auto odd = list();
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].kind, SMS_STORED_OTHER);
    EXPECT_STREQ(odd[0].text, "00FFFF");
    EXPECT_EQ(Sms_DeleteMessage(odd[0].index), 1);
    EXPECT_EQ(sim.stored(), 0u);

    EXPECT_EQ(Sms_DeleteMessage(99), SMS_REFUSED);  // beyond the store: the modem says no
    EXPECT_EQ(Sms_DeleteMessage(-1), SMS_REFUSED);
    EXPECT_EQ(Sms_Send("+1", "still open"), SMS_SENT);
}

// Modems that take less of AT+CNMI, or none of it, still connect and send,
// with reports asked for; nothing comes unasked from one that takes nothing.
TEST_F(Incoming, ModemsWithLessOrNoCnmiStillSend) {
    const std::pair<modemsim::CnmiSupport, int32_t> cases[] = {
        {modemsim::CnmiSupport::Full, 1 | 2},
        {modemsim::CnmiSupport::StoredReports, 1 | 4},
        {modemsim::CnmiSupport::MessagesOnly, 1},
        {modemsim::CnmiSupport::None, 0},
    };
    Sms_SetStatusReports(1);
    for (const auto& [support, indications] : cases) {
        SCOPED_TRACE(indications);
        modemsim::Behaviour b;
        b.cnmi = support;
        modemsim::ModemSim sim(b);
        ASSERT_EQ(connect(sim), 1);
        EXPECT_EQ(Sms_Indications(), indications);
        ASSERT_EQ(Sms_Send("+8613800138000", "sent all the same"), SMS_SENT);
        ASSERT_EQ(sim.received().size(), 1u);
        ASSERT_TRUE(sim.waitForReports(1, kBound));
        if (support == modemsim::CnmiSupport::None || support == modemsim::CnmiSupport::MessagesOnly) {
            EXPECT_EQ(sim.reports()[0].route, modemsim::ReportRoute::NotRouted);
            ASSERT_EQ(sim.deliver("+1", "in the store"), 1);
            ASSERT_TRUE(sim.waitForStored(1, kBound));
            const bool indicated = support != modemsim::CnmiSupport::None;
            const auto events = pollFor(indicated ? 1 : 0);
            EXPECT_EQ(events.size(), indicated ? 1u : 0u);
            EXPECT_EQ(list().size(), 1u);  // read anyway
        }
        Sms_Disconnection();
        SmsEvent left[8];
        while (Sms_Poll(left, 8) > 0) {
        }
    }
    EXPECT_EQ(Sms_Indications(), 0);
}

TEST_F(Incoming, StoreCallsWithoutAModem) {
    SmsStored one;
    EXPECT_EQ(Sms_ListMessages(&one, 1), SMS_NOT_CONNECTED);
    EXPECT_EQ(Sms_DeleteMessage(1), SMS_NOT_CONNECTED);
    EXPECT_EQ(Sms_Poll(nullptr, 0), SMS_NOT_CONNECTED);
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Poll(nullptr, 0), 0);
    EXPECT_EQ(Sms_ListMessages(nullptr, 0), 0);
    ASSERT_EQ(sim.deliver("+1", "counted, not written"), 1);
    ASSERT_TRUE(sim.waitForStored(1, kBound));
    EXPECT_EQ(Sms_ListMessages(nullptr, 0), 1);
    sim.unplug();
    EXPECT_EQ(Sms_ListMessages(&one, 1), SMS_NOT_CONNECTED);
    EXPECT_EQ(Sms_Send("+1", "x"), SMS_NOT_CONNECTED);
}

}  // namespace
