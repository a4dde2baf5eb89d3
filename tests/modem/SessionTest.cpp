// The connect and send steps against modems the simulator does not play
// (tests/modem/ScriptedModem.h): older or odd firmware, a modem that goes
// away, falls silent or chatters at each step of a send.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "modem/modem_session.h"
#include "tests/modem/ScriptedModem.h"

namespace sms {
// Failures name the result, not its bytes.
inline void PrintTo(SendResult r, std::ostream* os) {
    *os << "SendResult(" << static_cast<int>(r) << ")";
}
}  // namespace sms

namespace {

using namespace std::chrono_literals;

using scripted::baseScript;
using scripted::framed;
using scripted::ScriptedModem;
using scripted::SendFault;

TEST(ModemSession, ConnectSequence) {
    ScriptedModem modem(baseScript());
    sms::ConnectInfo info;
    std::string error;
    const auto session = sms::ModemSession::open(modem.path(), 9600, info, error);
    ASSERT_TRUE(session) << error;
    EXPECT_EQ(info.chip, "Model 5");
    EXPECT_EQ(info.rssi, 12);
    // A modem whose AT+CRSM and AT+CCID say OK and nothing: the ICCID is not known.
    const std::vector<std::string> expected = {"AT",
                                               "AT+CSQ",
                                               "ATE0",
                                               "AT+CMEE=1",
                                               "AT+CGSN",
                                               "AT+CPIN?",
                                               "AT+CRSM=176,12258,0,0,10",
                                               "AT+CCID",
                                               "AT+CMGF=0",
                                               "AT+CPMS=\"SM\",\"SM\",\"SM\"",
                                               "AT+CNMI=2,1,0,1,0",
                                               "AT+CEREG?",
                                               "AT+CGMM"};
    EXPECT_EQ(modem.commands(), expected);
    EXPECT_EQ(info.sim.outcome, sms::ConnectOutcome::Ok);
    EXPECT_EQ(info.sim.iccid, "");
    EXPECT_FALSE(info.sim.pinEntered);
}

// Firmware of many kinds: each still connects, with the right name.
TEST(ModemSession, OlderFirmware) {
    struct Case {
        const char* name;
        ScriptedModem::Script script;
        const char* chip;
        int rssi;
    };
    auto with = [](auto change) {
        ScriptedModem::Script s = baseScript();
        change(s);
        return s;
    };
    const Case cases[] = {
        {"no numeric errors", with([](auto& s) { s.answers["AT+CMEE=1"] = framed("ERROR"); }), "Model 5", 12},
        {"no +CGMM: ATI names it", with([](auto& s) {
             s.answers["AT+CGMM"] = framed("ERROR");
             s.answers["ATI"] = framed("Acme Wireless") + framed("Model 7") + framed("OK");
         }),
         "Acme Wireless", 12},
        {"neither +CGMM nor ATI", with([](auto& s) {
             s.answers["AT+CGMM"] = framed("+CME ERROR: 4");
             s.answers["ATI"] = framed("ERROR");
         }),
         "unknown", 12},
        {"+CGMM with its prefix",
         with([](auto& s) { s.answers["AT+CGMM"] = framed("+CGMM: \"TC35i\"") + framed("OK"); }), "TC35i",
         12},
        {"LF-only line ends", with([](auto& s) {
             s.eol = "\n";
             for (auto& [command, answer] : s.answers) {
                 std::string lf;
                 for (char c : answer)
                     if (c != '\r')
                         lf += c;
                 answer = lf;
             }
         }),
         "Model 5", 12},
        {"signal not known",
         with([](auto& s) { s.answers["AT+CSQ"] = framed("+CSQ: 99,99") + framed("OK"); }), "Model 5", 99},
        {"prompt left open by an earlier client", with([](auto& s) { s.startInPrompt = true; }), "Model 5",
         12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem modem(c.script);
        sms::ConnectInfo info;
        std::string error;
        const auto session = sms::ModemSession::open(modem.path(), 9600, info, error);
        ASSERT_TRUE(session) << error;
        EXPECT_EQ(info.chip, c.chip);
        EXPECT_EQ(info.rssi, c.rssi);
        EXPECT_EQ(session->send("+1", "hi"), sms::SendResult::Sent);
        ASSERT_EQ(modem.pdus().size(), 1u);
        EXPECT_EQ(modem.pdus()[0], "0011000191F10000A702E834");
    }
}

// The message store and AT+CNMI at connect: each form the modem refuses
// leads to the next; a modem that takes none still connects and sends, with
// reports asked for; one that falls silent there does not connect.
TEST(ModemSession, StoreAndIndicationsAtConnect) {
    const std::string refused = framed("+CMS ERROR: 303");
    const std::vector<std::string> forms = {"AT+CNMI=2,1,0,1,0", "AT+CNMI=2,1,0,2,0", "AT+CNMI=1,1,0,1,0",
                                            "AT+CNMI=1,1,0,2,0", "AT+CNMI=2,1",       "AT+CNMI=1,1"};
    struct Case {
        const char* name;
        std::size_t refusedForms;  // the first this many are refused
        bool storeRefused;
        int indications;
    };
    const Case cases[] = {
        {"every form taken", 0, false, sms::IndicatesNewMessages | sms::IndicatesReports},
        {"no SIM store selection", 0, true, sms::IndicatesNewMessages | sms::IndicatesReports},
        {"reports only stored", 1, false, sms::IndicatesNewMessages | sms::IndicatesStoredReports},
        {"no mode 2", 2, false, sms::IndicatesNewMessages | sms::IndicatesReports},
        {"no reports at all", 4, false, sms::IndicatesNewMessages},
        {"no AT+CNMI", 6, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem::Script script = baseScript();
        for (std::size_t i = 0; i < c.refusedForms; ++i)
            script.answers[forms[i]] = refused;
        if (c.storeRefused)
            script.answers["AT+CPMS=\"SM\",\"SM\",\"SM\""] = framed("+CMS ERROR: 302");
        ScriptedModem modem(script);
        sms::ConnectInfo info;
        std::string error;
        const auto session = sms::ModemSession::open(modem.path(), 9600, info, error);
        ASSERT_TRUE(session) << error;
        EXPECT_EQ(info.indications, c.indications);
        EXPECT_EQ(session->indications(), c.indications);
        std::vector<std::string> tried;
        for (const std::string& command : modem.commands())
            if (command.rfind("AT+CNMI", 0) == 0)
                tried.push_back(command);
        const std::size_t expected = std::min(forms.size(), c.refusedForms + 1);
        EXPECT_EQ(tried,
                  std::vector<std::string>(forms.begin(), forms.begin() + static_cast<long>(expected)));
        session->setStatusReports(true);
        EXPECT_EQ(session->send("+1", "hi"), sms::SendResult::Sent);
        ASSERT_EQ(modem.pdus().size(), 1u);
        EXPECT_EQ(modem.pdus()[0], "0031000191F10000A702E834");  // TP-SRR set
        EXPECT_EQ(session->lastReferences(), std::vector<int>{9});
    }

    for (const char* silentAt : {"AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CNMI=2,1,0,2,0"}) {
        SCOPED_TRACE(silentAt);
        ScriptedModem::Script script = baseScript();
        script.answers["AT+CNMI=2,1,0,1,0"] = refused;
        script.answers[silentAt] = "";
        ScriptedModem modem(script);
        sms::AtTimeouts bounds;
        bounds.store = std::chrono::milliseconds(300);
        sms::ConnectInfo info;
        std::string error;
        EXPECT_FALSE(sms::ModemSession::open(modem.path(), 9600, info, error, bounds));
        EXPECT_NE(error.find(silentAt), std::string::npos) << error;
    }
}

// Firmware that must not connect, and what the error names.
TEST(ModemSession, RefusedConnects) {
    using sms::ConnectOutcome;
    struct Case {
        const char* name;
        std::string command;
        std::string answer;
        const char* errorMentions;
        ConnectOutcome outcome;
    };
    const Case cases[] = {
        {"SIM asks for its PUK", "AT+CPIN?", framed("+CPIN: SIM PUK") + framed("OK"), "SIM wants its PUK",
         ConnectOutcome::PukNeeded},
        {"no SIM", "AT+CPIN?", framed("+CME ERROR: 10"), "no SIM", ConnectOutcome::SimMissing},
        {"no SIM in words", "AT+CPIN?", framed("+CME ERROR: SIM not inserted"), "no SIM",
         ConnectOutcome::SimMissing},
        {"SIM failure", "AT+CPIN?", framed("+CME ERROR: 13"), "+CME ERROR: 13 SIM failure",
         ConnectOutcome::SimFailed},
        {"SIM wrong", "AT+CPIN?", framed("+CME ERROR: 15"), "SIM wrong", ConnectOutcome::SimFailed},
        {"PH-SIM PIN", "AT+CPIN?", framed("+CPIN: PH-SIM PIN") + framed("OK"), "SIM not ready (PH-SIM PIN)",
         ConnectOutcome::SimFailed},
        {"+CPIN? without its line", "AT+CPIN?", framed("OK"), "no +CPIN answer", ConnectOutcome::SimFailed},
        {"text mode only", "AT+CMGF=0", framed("+CMS ERROR: 303"), "AT+CMGF=0", ConnectOutcome::NoModem},
        {"echo cannot be turned off", "ATE0", framed("ERROR"), "ATE0", ConnectOutcome::NoModem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem::Script script = baseScript();
        script.answers[c.command] = c.answer;
        ScriptedModem modem(script);
        sms::ConnectInfo info;
        std::string error;
        EXPECT_FALSE(sms::ModemSession::open(modem.path(), 9600, info, error));
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
        EXPECT_NE(error.find(modem.path()), std::string::npos) << error;
        EXPECT_EQ(info.sim.outcome, c.outcome);
        EXPECT_TRUE(info.sim.answered);
        for (const std::string& command : modem.commands())
            EXPECT_NE(command.rfind("AT+CPIN=", 0), 0u) << "nothing is entered: " << command;
    }
}

// What a send answers when the modem goes away, falls silent or refuses
// at each step, for single and concatenated messages: whether any of the
// message can have reached the network decides between NotConnected and
// Unconfirmed, and a modem that went away or let a deadline pass is of no
// use afterwards, while one that refused is.
TEST(ModemSession, SendOutcomeAtEachStep) {
    using sms::SendResult;
    const std::string longText(400, 'p');  // three parts
    struct Case {
        const char* name;
        std::map<int, SendFault> faults;
        bool longMessage;
        SendResult expected;
        std::size_t pdusSeen;  // PDUs the modem took for this message
        bool usableAfter;
    };
    const Case cases[] = {
        {"hang-up instead of the prompt",
         {{1, SendFault::HangupForPrompt}},
         false,
         SendResult::NotConnected,
         0,
         false},
        {"silence instead of the prompt",
         {{1, SendFault::SilentForPrompt}},
         false,
         SendResult::NotConnected,
         0,
         false},
        {"prompt refused", {{1, SendFault::RefusePrompt}}, false, SendResult::Failed, 0, true},
        {"hang-up after the PDU", {{1, SendFault::HangupAfterPdu}}, false, SendResult::Unconfirmed, 1, false},
        {"silence after the PDU", {{1, SendFault::SilentAfterPdu}}, false, SendResult::Unconfirmed, 1, false},
        {"PDU refused", {{1, SendFault::RefusePdu}}, false, SendResult::Failed, 1, true},
        // A bare OK may be the late answer to something else: not a sent message.
        {"bare OK after the PDU", {{1, SendFault::BareOkAfterPdu}}, false, SendResult::Unconfirmed, 1, false},
        {"long: hang-up instead of the first prompt",
         {{1, SendFault::HangupForPrompt}},
         true,
         SendResult::NotConnected,
         0,
         false},
        {"long: hang-up instead of the second prompt",
         {{2, SendFault::HangupForPrompt}},
         true,
         SendResult::Unconfirmed,
         1,
         false},
        {"long: silence instead of the third prompt",
         {{3, SendFault::SilentForPrompt}},
         true,
         SendResult::Unconfirmed,
         2,
         false},
        {"long: hang-up after the second PDU",
         {{2, SendFault::HangupAfterPdu}},
         true,
         SendResult::Unconfirmed,
         2,
         false},
        {"long: silence after the first PDU",
         {{1, SendFault::SilentAfterPdu}},
         true,
         SendResult::Unconfirmed,
         1,
         false},
        {"long: second PDU refused", {{2, SendFault::RefusePdu}}, true, SendResult::Failed, 2, true},
        {"long: third prompt refused", {{3, SendFault::RefusePrompt}}, true, SendResult::Failed, 2, true},
    };
    sms::AtTimeouts timeouts;
    timeouts.prompt = 300ms;
    timeouts.network = 500ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem::Script script = baseScript();
        // The first send goes through; the faults are counted from the second.
        for (const auto& [send, fault] : c.faults)
            script.faults[send + 1] = fault;
        ScriptedModem modem(script);
        sms::ConnectInfo info;
        std::string error;
        const auto session = sms::ModemSession::open(modem.path(), 9600, info, error, timeouts);
        ASSERT_TRUE(session) << error;
        ASSERT_EQ(session->send("+1", "first"), SendResult::Sent);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(session->send("+1", c.longMessage ? longText : "second"), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // against a hang only
        EXPECT_EQ(modem.pdus().size(), 1 + c.pdusSeen);
        EXPECT_EQ(session->alive(), c.usableAfter);
        const std::size_t commands = modem.commands().size();
        const SendResult next = session->send("+1", "third");
        if (c.usableAfter) {
            EXPECT_EQ(next, SendResult::Sent);
        } else {
            EXPECT_EQ(next, SendResult::NotConnected);
            EXPECT_EQ(modem.commands().size(), commands);  // the line was not touched
        }
    }
}

// "+CMGS:" and OK with a reference that cannot be read: the network took
// the part, so the message is sent, but no report can be matched to it, so
// none of the message's references are given (a report on the others would
// speak for the message while one part is not known).
TEST(ModemSession, UnreadableReferencesAreNoReferences) {
    using sms::SendResult;
    struct Case {
        const char* name;
        bool longMessage;                    // three parts
        std::map<int, std::string> answers;  // by AT+CMGS, after the PDU
        std::map<int, SendFault> faults;
        SendResult expected;
        std::vector<int> references;
    };
    const Case cases[] = {
        {"letters", false, {{1, "+CMGS: abc"}}, {}, SendResult::Sent, {}},
        {"beyond 255", false, {{1, "+CMGS: 300"}}, {}, SendResult::Sent, {}},
        {"negative", false, {{1, "+CMGS: -7"}}, {}, SendResult::Sent, {}},
        {"a minus zero", false, {{1, "+CMGS: -0"}}, {}, SendResult::Sent, {}},
        {"every part readable",
         true,
         {{1, "+CMGS: 4"}, {2, "+CMGS: 5"}, {3, "+CMGS: 6"}},
         {},
         SendResult::Sent,
         {4, 5, 6}},
        {"the second of three unreadable",
         true,
         {{1, "+CMGS: 4"}, {2, "+CMGS: abc"}, {3, "+CMGS: 6"}},
         {},
         SendResult::Sent,
         {}},
        {"the first unreadable, the second refused",
         true,
         {{1, "+CMGS: 300"}},
         {{2, SendFault::RefusePdu}},
         SendResult::Failed,
         {}},
        {"the first readable, the second refused",
         true,
         {{1, "+CMGS: 4"}},
         {{2, SendFault::RefusePdu}},
         SendResult::Failed,
         {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem::Script script = baseScript();
        script.pduAnswers = c.answers;
        script.faults = c.faults;
        ScriptedModem modem(script);
        sms::ConnectInfo info;
        std::string error;
        const auto session = sms::ModemSession::open(modem.path(), 9600, info, error);
        ASSERT_TRUE(session) << error;
        EXPECT_EQ(session->send("+1", c.longMessage ? std::string(400, 'r') : "hi"), c.expected);
        EXPECT_EQ(session->lastReferences(), c.references);
        EXPECT_TRUE(session->alive());
    }
}

// A modem that streams unsolicited lines without end and never answers:
// every wait still ends at its bound, with what that bound's silence means
// (nothing of the message handed over: NotConnected; a PDU handed over:
// Unconfirmed; a store command: Gone; at connect: no modem), and the lines
// it streamed are kept as events. The chatter outlasts every bound here many
// times over; a wait that let it stretch its deadline ends only with it.
TEST(ModemSession, ChatterEndsAtEachBound) {
    using sms::SendResult;
    enum class Step { Connect, Send, LongSend, Remove, List };
    struct Case {
        const char* name;
        Step step;
        SendFault fault;                  // at the second AT+CMGS (the first goes through)
        const char* chatterAt;            // or at this command
        std::chrono::milliseconds every;  // a line each time; 0: a flood
        std::chrono::milliseconds bound;
        SendResult expected;  // for the sends
    };
    sms::AtTimeouts t;
    t.prompt = 300ms;
    t.network = 500ms;
    t.store = 300ms;
    t.listFirst = 400ms;
    t.listIdle = 200ms;
    const Case cases[] = {
        {"instead of the prompt", Step::Send, SendFault::ChatterForPrompt, "", 0ms, t.prompt,
         SendResult::NotConnected},
        {"after the PDU", Step::Send, SendFault::ChatterAfterPdu, "", 0ms, t.network,
         SendResult::Unconfirmed},
        {"after the first PDU of three", Step::LongSend, SendFault::ChatterAfterPdu, "", 0ms, t.network,
         SendResult::Unconfirmed},
        {"at AT+CMGD", Step::Remove, SendFault::None, "AT+CMGD=3", 0ms, t.store, SendResult::Sent},
        {"at AT+CMGL, a flood", Step::List, SendFault::None, "AT+CMGL=4", 0ms, t.listFirst, SendResult::Sent},
        // Lines closer together than the listing's idle bound are no answer either.
        {"at AT+CMGL, a line every 50 ms", Step::List, SendFault::None, "AT+CMGL=4", 50ms, t.listFirst,
         SendResult::Sent},
        {"at AT+CPIN? while connecting", Step::Connect, SendFault::None, "AT+CPIN?", 0ms, t.quick,
         SendResult::Sent},
    };
    constexpr auto kMargin = 2s;  // generous: the chatter itself lasts 20 s
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem::Script script = baseScript();
        script.faults[2] = c.fault;
        script.chatterAt = c.chatterAt;
        script.chatterEvery = c.every;
        ScriptedModem modem(script);
        sms::ConnectInfo info;
        std::string error;
        if (c.step == Step::Connect) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(sms::ModemSession::open(modem.path(), 9600, info, error, t));
            EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound + kMargin);
            EXPECT_NE(error.find("AT+CPIN?"), std::string::npos) << error;
            EXPECT_GT(modem.chattered(), 0u);
            continue;
        }
        const auto session = sms::ModemSession::open(modem.path(), 9600, info, error, t);
        ASSERT_TRUE(session) << error;
        ASSERT_EQ(session->send("+1", "first"), SendResult::Sent);
        const auto start = std::chrono::steady_clock::now();
        std::vector<sms::at::CmglEntry> entries;
        switch (c.step) {
            case Step::Send:
                EXPECT_EQ(session->send("+1", "second"), c.expected);
                break;
            case Step::LongSend:
                EXPECT_EQ(session->send("+1", std::string(400, 'p')), c.expected);
                break;
            case Step::Remove:
                EXPECT_EQ(session->remove(3), sms::StoreResult::Gone);
                break;
            case Step::List:
                EXPECT_EQ(session->list(entries), sms::StoreResult::Gone);
                break;
            case Step::Connect:
                break;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound + kMargin);
        EXPECT_FALSE(session->alive());
        EXPECT_GT(modem.chattered(), 0u);
        const auto events = session->poll(sms::AtChannel::kMaxEvents);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().kind, sms::ModemEvent::Kind::NewMessage);
    }
}

}  // namespace
