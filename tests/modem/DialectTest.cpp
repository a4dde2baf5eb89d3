// libsms.so on each dialect of real modems the simulator speaks, with a SIM
// that is ready and with one that asks for its PIN: connect, a message of
// one part and one of two, their status reports, an incoming message read
// and deleted; a modem that restarts between sends or under a
// send, refusals in words, a SIM without a service centre. What the
// simulator received is checked against every result. Bounds are asserted
// with room to spare; speed is the benchmark's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modem/sms.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using modemsim::Dialect;

constexpr int32_t kPort = 6;
constexpr auto kWait = 15s;  // for the simulator's records: far beyond any of its delays

class Elapsed {
public:
    std::chrono::milliseconds operator()() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    }

private:
    Clock::time_point start_ = Clock::now();
};

class Dialects : public ::testing::Test {
protected:
    void TearDown() override {
        Sms_Disconnection();
        Sms_SetPin(nullptr);
        Sms_SetStatusReports(0);
        Sms_SetPortDevice(kPort, nullptr);
        SmsEvent rest[16];
        while (Sms_Poll(rest, 16) > 0) {
        }
    }

    static int32_t connect(const modemsim::ModemSim& sim, char** chip = nullptr, int32_t* extra = nullptr) {
        Sms_SetPortDevice(kPort, sim.devicePath().c_str());
        return Sms_Connection(SMS_VENDOR_TEXT, kPort, 9600, chip, extra);
    }

    static std::string lastError() {
        char buf[SMS_ERROR_BYTES];
        Sms_LastError(buf, sizeof buf);
        return buf;
    }

    static std::vector<int32_t> lastReferences() {
        std::vector<int32_t> refs(16);
        const int32_t n = Sms_LastReferences(refs.data(), static_cast<int32_t>(refs.size()));
        refs.resize(static_cast<std::size_t>(std::max(0, n)));
        return refs;
    }

    // Polls until `n` events of `kind` have come or the wait is over.
    static std::vector<SmsEvent> pollFor(int32_t kind, std::size_t n) {
        std::vector<SmsEvent> found;
        const auto end = Clock::now() + kWait;
        while (found.size() < n && Clock::now() < end) {
            SmsEvent batch[8];
            const int32_t got = Sms_Poll(batch, 8);
            if (got < 0)
                break;
            for (int32_t i = 0; i < got; ++i)
                if (batch[i].kind == kind)
                    found.push_back(batch[i]);
            if (got == 0)
                std::this_thread::sleep_for(10ms);
        }
        return found;
    }

    static std::vector<SmsStored> list() {
        std::vector<SmsStored> entries(64);
        const int32_t n = Sms_ListMessages(entries.data(), static_cast<int32_t>(entries.size()));
        EXPECT_GE(n, 0) << lastError();
        entries.resize(static_cast<std::size_t>(std::clamp(n, 0, 64)));
        return entries;
    }
};

struct DialectCase {
    std::string name;
    std::vector<Dialect> dialects;
    bool pinSim = false;  // the SIM asks for its PIN, at power-on and after each restart
};

std::vector<DialectCase> everyCase() {
    std::vector<DialectCase> cases;
    std::vector<Dialect> together;
    for (const Dialect d : modemsim::everyDialect()) {
        if (d == Dialect::EmptyCsca)
            continue;  // nothing can be sent: a test of its own below
        cases.push_back({std::string(modemsim::dialectName(d)), {d}});
        together.push_back(d);
    }
    cases.push_back({"all of them", together});
    const std::size_t ready = cases.size();
    for (std::size_t i = 0; i < ready; ++i)
        cases.push_back({cases[i].name + " with a PIN SIM", cases[i].dialects, true});
    return cases;
}

void PrintTo(const DialectCase& c, std::ostream* os) {
    *os << c.name;
}

class OnEachDialect : public Dialects, public ::testing::WithParamInterface<DialectCase> {};

TEST_P(OnEachDialect, SendsAndReceives) {
    modemsim::Behaviour b;
    b.dialects = GetParam().dialects;
    b.model = "DIALECT 7";
    b.signal = 17;
    b.restartQuietMs = 150;
    b.restartSilenceMs = 300;
    const bool restarts = b.speaks(Dialect::Reboot);
    if (GetParam().pinSim) {
        b.simPin = "1357";
        Sms_SetPin("1357");
    }
    modemsim::ModemSim sim(b);

    char* chip = nullptr;
    int32_t extra = -1;
    const Elapsed connecting;
    ASSERT_EQ(connect(sim, &chip, &extra), 1) << lastError();
    EXPECT_LT(connecting(), 10s);
    ASSERT_NE(chip, nullptr);
    EXPECT_STREQ(chip, "DIALECT 7");
    EXPECT_EQ(extra, 17);
    EXPECT_EQ(Sms_Indications(), 1 | 2);

    // With a restart after each message: the next call finds it set up anew.
    std::size_t restarted = 0;
    auto settled = [&] {
        if (restarts)
            ASSERT_TRUE(sim.waitForRestarts(++restarted, kWait));
    };

    Sms_SetStatusReports(1);
    struct Send {
        const char* number;
        std::string text;
        std::size_t parts;
    };
    const Send sends[] = {
        {"+8613800000001", "one part 一", 1},
        {"+8613800000002", std::string(70, 'a') + "两部分", 2},
    };
    std::vector<std::pair<int32_t, std::string>> references;  // reference, number
    for (const Send& s : sends) {
        SCOPED_TRACE(s.number);
        const Elapsed sending;
        ASSERT_EQ(Sms_Send(s.number, s.text.c_str()), SMS_SENT) << lastError();
        // Each part's bounds are 5 s for the prompt and 60 s for the network.
        EXPECT_LT(sending(), 20s);
        const auto refs = lastReferences();
        ASSERT_EQ(refs.size(), s.parts);
        for (int32_t r : refs)
            references.emplace_back(r, s.number);
        settled();
    }
    ASSERT_TRUE(sim.waitForMessages(2, kWait));
    const auto got = sim.received();
    ASSERT_EQ(got.size(), 2u) << "nothing else, and nothing to another number";
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].number, sends[i].number);
        EXPECT_EQ(got[i].text, sends[i].text);
        EXPECT_EQ(got[i].parts, static_cast<int>(sends[i].parts));
    }

    // A report on each part, matched by its reference.
    const auto reports = pollFor(SMS_EVENT_REPORT, references.size());
    ASSERT_EQ(reports.size(), references.size());
    for (const SmsEvent& e : reports) {
        const auto it = std::find_if(references.begin(), references.end(),
                                     [&](const auto& r) { return r.first == e.reference; });
        ASSERT_NE(it, references.end()) << e.reference;
        EXPECT_STREQ(e.recipient, it->second.c_str());
        EXPECT_EQ(e.outcome, SMS_REPORT_DELIVERED);
        references.erase(it);
    }

    // A message comes in: indicated if the modem was told to, read, deleted.
    ASSERT_EQ(sim.deliver("+8613900000009", "incoming 来信"), 1);
    ASSERT_TRUE(sim.waitForDelivered(1, kWait));
    const modemsim::Delivered in = sim.delivered()[0];
    if (in.indicated) {
        const auto news = pollFor(SMS_EVENT_NEW_MESSAGE, 1);
        ASSERT_EQ(news.size(), 1u);
        EXPECT_EQ(news[0].index, in.index);
        EXPECT_STREQ(news[0].storage, "SM");
    }
    EXPECT_TRUE(in.indicated || restarts) << "only a modem that restarted forgot AT+CNMI";
    const Elapsed listing;
    auto entries = list();
    EXPECT_LT(listing(), 20s);
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [](const SmsStored& e) { return e.kind == SMS_STORED_MESSAGE; });
    ASSERT_NE(entry, entries.end());
    EXPECT_EQ(entry->index, in.index);
    EXPECT_STREQ(entry->sender, "+8613900000009");
    EXPECT_STREQ(entry->text, "incoming 来信");
    EXPECT_EQ(Sms_DeleteMessage(entry->index), 1) << lastError();
    EXPECT_EQ(sim.deleted(), std::vector<int>{in.index});
    EXPECT_TRUE(list().empty());

    // And it still sends, as often as it restarts.
    ASSERT_EQ(Sms_Send("+8613800000003", "last"), SMS_SENT) << lastError();
    ASSERT_TRUE(sim.waitForMessages(3, kWait));
    EXPECT_EQ(sim.received().back().number, "+8613800000003");
    EXPECT_TRUE(sim.unconfirmed().empty());
    EXPECT_TRUE(sim.refused().empty());
    // The PIN at connect, and again after each restart the library met
    // (the last may come after the last call); never a wrong one.
    const auto pins = sim.pinEntries();
    if (GetParam().pinSim) {
        EXPECT_GE(pins.size(), restarts ? 2u : 1u);
        EXPECT_LE(pins.size(), 1 + sim.restarts());
    } else {
        EXPECT_TRUE(pins.empty());
    }
    for (const auto& e : pins)
        EXPECT_TRUE(e.kind == modemsim::PinEntry::Kind::PinAccepted);
}

INSTANTIATE_TEST_SUITE_P(Dialect, OnEachDialect, ::testing::ValuesIn(everyCase()), [](const auto& info) {
    std::string name = info.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
});

// Refusals in words are classified as their numbers are, and keep their words.
TEST_F(Dialects, RefusalsInWordsAsTheirNumbers) {
    struct Case {
        modemsim::Refusal refusal;
        const char* words;  // what Sms_LastCause says of the refusal in words
    };
    const Case cases[] = {
        {{331, false, false, 1, {}}, "+CMS ERROR: no network service"},
        {{1, false, false, 1, {}}, "+CMS ERROR: Unassigned (unallocated) number"},
        {{42, false, false, 1, {}}, "+CMS ERROR: Congestion"},
        {{144, false, false, 1, {}}, "+CMS ERROR: Data coding scheme (alphabet) not supported"},
        {{310, false, false, 1, {}}, "+CMS ERROR: (U)SIM not inserted"},
        {{330, false, true, 1, {}}, "+CMS ERROR: SMSC address unknown"},
        {{10, true, true, 1, {}}, "+CME ERROR: SIM not inserted"},
        {{30, true, true, 1, {}}, "+CME ERROR: no network service"},
        {{777, false, false, 1, {}}, "+CMS ERROR: 777"},
    };
    modemsim::Behaviour words;
    words.dialects = {Dialect::WordErrors};
    modemsim::ModemSim numbers;
    modemsim::ModemSim inWords(words);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        SmsCause byNumber{};
        ASSERT_EQ(connect(numbers), 1);
        numbers.refuse(c.refusal);
        ASSERT_EQ(Sms_Send("+8613800000001", "x"), SMS_FAILED);
        Sms_LastCause(&byNumber);

        SmsCause byWords{};
        ASSERT_EQ(connect(inWords), 1);
        inWords.refuse(c.refusal);
        ASSERT_EQ(Sms_Send("+8613800000001", "x"), SMS_FAILED);
        EXPECT_EQ(Sms_LastCause(&byWords), byNumber.kind);
        EXPECT_STREQ(byWords.text, c.words);
        EXPECT_EQ(byWords.code, c.refusal.code == 777 ? 777 : -1);
        EXPECT_EQ(byWords.cme, c.refusal.cme ? 1 : 0);
        EXPECT_NE(lastError().find(c.words), std::string::npos) << lastError();
        EXPECT_EQ(Sms_Send("+8613800000001", "after"), SMS_SENT) << "the modem stays open";
    }
    EXPECT_EQ(inWords.refused().size(), std::size(cases));
    EXPECT_EQ(inWords.received().size(), std::size(cases));
}

// A SIM with no service centre: every send is the line's fault, nothing
// goes, the modem stays open, and what comes in is read and deleted.
TEST_F(Dialects, EmptyServiceCentre) {
    modemsim::Behaviour b;
    b.dialects = {Dialect::EmptyCsca};
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1) << lastError();
    Sms_SetStatusReports(1);
    for (const std::string text : {std::string("one part"), std::string(200, 'x')}) {
        ASSERT_EQ(Sms_Send("+8613800000001", text.c_str()), SMS_FAILED);
        SmsCause cause{};
        EXPECT_EQ(Sms_LastCause(&cause), SMS_CAUSE_LINE);
        EXPECT_EQ(cause.code, 330);
        EXPECT_STREQ(cause.text, "+CMS ERROR: 330 SMSC address unknown");
        EXPECT_EQ(cause.partsAccepted, 0);
        EXPECT_EQ(Sms_LastReferences(nullptr, 0), 0);
    }
    EXPECT_TRUE(sim.received().empty());
    EXPECT_EQ(sim.refused().size(), 2u);
    ASSERT_EQ(sim.deliver("+8613900000009", "still arrives"), 1);
    ASSERT_EQ(pollFor(SMS_EVENT_NEW_MESSAGE, 1).size(), 1u);
    const auto entries = list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].text, "still arrives");
    EXPECT_EQ(Sms_DeleteMessage(entries[0].index), 1);
    EXPECT_TRUE(sim.reports().empty());
}

// A send while the modem restarts: its AT+CMGS is lost in the silence, so
// nothing of the message reached the modem; connected again, it goes once.
TEST_F(Dialects, SendWhileTheModemRestarts) {
    modemsim::Behaviour b;
    b.dialects = {Dialect::Reboot};
    b.restartQuietMs = 600000;  // only when told
    b.restartSilenceMs = 1000;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1) << lastError();
    sim.restart();
    const Elapsed sending;
    EXPECT_EQ(Sms_Send("+8613800000001", "in the silence"), SMS_NOT_CONNECTED);
    EXPECT_LT(sending(), 10s) << "the prompt's bound is 5 s";
    EXPECT_NE(lastError().find("no prompt"), std::string::npos) << lastError();
    ASSERT_TRUE(sim.waitForRestarts(1, kWait));
    ASSERT_EQ(connect(sim), 1) << lastError();
    ASSERT_EQ(Sms_Send("+8613800000001", "in the silence"), SMS_SENT) << lastError();
    ASSERT_TRUE(sim.waitForMessages(1, kWait));
    EXPECT_EQ(sim.received().size(), 1u);
    EXPECT_EQ(sim.received()[0].number, "+8613800000001");
    EXPECT_TRUE(sim.unconfirmed().empty());
}

// A modem that restarts without a word comes back with echo on and in text
// mode, where AT+CMGS=<length> names a number: its echo with the prompt
// gives it away, the prompt is cancelled and nothing goes to that number.
TEST_F(Dialects, RestartWithoutAWordIsCaughtAtThePrompt) {
    modemsim::Behaviour b;
    b.dialects = {Dialect::Reboot};
    b.restartQuietMs = 600000;
    b.restartSilenceMs = 100;
    b.restartBanners = false;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1) << lastError();
    ASSERT_EQ(Sms_Send("+8613800000001", "before"), SMS_SENT) << lastError();
    sim.restart();
    ASSERT_TRUE(sim.waitForRestarts(1, kWait));
    std::size_t restarts = 1;
    for (const std::string text : {std::string("one part"), std::string(200, 'y')}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Sms_Send("+8613800000001", text.c_str()), SMS_NOT_CONNECTED);
        EXPECT_NE(lastError().find("echo"), std::string::npos) << lastError();
        ASSERT_EQ(connect(sim), 1) << lastError();
        ASSERT_EQ(Sms_Send("+8613800000001", text.c_str()), SMS_SENT) << lastError();
        sim.restart();
        ASSERT_TRUE(sim.waitForRestarts(++restarts, kWait));
    }
    const auto got = sim.received();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& m : got)
        EXPECT_EQ(m.number, "+8613800000001") << m.text;
    EXPECT_TRUE(sim.unconfirmed().empty());
}

// A modem that restarted and then refuses to be set up (its SIM wants the
// PIN again) is gone before anything of the message is written, for a send
// as for a listing.
TEST_F(Dialects, RestartedModemThatCannotBeSetUpIsGone) {
    modemsim::Behaviour b;
    b.dialects = {Dialect::Reboot};
    b.restartQuietMs = 600000;
    b.restartSilenceMs = 100;
    modemsim::ModemSim sim(b);
    for (const bool listing : {false, true}) {
        SCOPED_TRACE(listing ? "listing" : "sending");
        sim.setBehaviour(b);
        ASSERT_EQ(connect(sim), 1) << lastError();
        modemsim::Behaviour locked = b;
        locked.requirePin = true;
        sim.setBehaviour(locked);
        const std::size_t before = sim.restarts();
        sim.restart();
        ASSERT_TRUE(sim.waitForRestarts(before + 1, kWait));
        const std::size_t commands = sim.sendCommands();
        const Elapsed calling;
        if (listing)
            EXPECT_EQ(Sms_ListMessages(nullptr, 0), SMS_NOT_CONNECTED);
        else
            EXPECT_EQ(Sms_Send("+8613800000001", "x"), SMS_NOT_CONNECTED);
        EXPECT_LT(calling(), 10s) << "the set-up's 7 s";
        EXPECT_NE(lastError().find("restarted"), std::string::npos) << lastError();
        EXPECT_NE(lastError().find("SIM PIN"), std::string::npos) << lastError();
        EXPECT_EQ(sim.sendCommands(), commands);
        EXPECT_EQ(Sms_Send("+8613800000001", "x"), SMS_NOT_CONNECTED) << "closed";
    }
    EXPECT_TRUE(sim.received().empty());
}

}  // namespace
