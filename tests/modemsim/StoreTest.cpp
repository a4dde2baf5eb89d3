// The simulator's message store and incoming side, in the exact bytes a
// client sees: AT+CPMS, AT+CNMI and its degrees of support, AT+CMGL, AT+CMGR
// and AT+CMGD in PDU mode, deliveries with +CMTI, status reports as +CDS or
// +CDSI, a full store, and the store kept across power-on.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/pdu/deliver.h"
#include "modem/pdu/submit.h"

namespace modemsim::test {
namespace {

// The final result of every accepted command, with CR LF around it.
const std::string kOk = "\r\nOK\r\n";

// The PDU lines of a +CMGL / +CMGR answer, in order.
std::vector<std::string> pduLines(const std::string& answer, const std::string& prefix) {
    // Each header found is taken to be followed by one PDU line: the text between the header's CR
    // LF and the next one. For example, "\r\n+CMGL: 1,0,,5\r\nABCD\r\n\r\nOK\r\n" gives "ABCD".
    std::vector<std::string> pdus;
    std::size_t pos = 0;
    while ((pos = answer.find(prefix, pos)) != std::string::npos) {
        const std::size_t start = answer.find("\r\n", pos) + 2;
        const std::size_t end = answer.find("\r\n", start);
        pdus.push_back(answer.substr(start, end - start));
        // The search goes on from the end of the PDU line; hex holds no "+", so a PDU is never
        // taken for a header.
        pos = end;
    }
    return pdus;
}

// Encodes text as an SMS-SUBMIT with reference 0, where report decides whether the part asks for a
// status report. Only the first part is kept, and .at(0) throws if the encoder gave none.
Pdu submitPdu(const std::string& number, const std::string& text, bool report) {
    sms::pdu::SubmitOptions options;
    options.statusReport = report;
    const auto message = sms::pdu::encodeSubmit(number, text, 0, options);
    return {message.parts.at(0).hex, message.parts.at(0).tpduOctets};
}

TEST(SimStore, CommandsOnAnEmptyStore) {
    Behaviour b;
    // Every +CPMS answer below reports this capacity of 20 as the total.
    b.storeCapacity = 20;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    // Answers from the empty store. Deleting the empty index 1 answers OK, but reading it gives
    // 321, and so does deleting index 21, past the capacity of 20. The delete flag 4 is taken and
    // 5 is refused.
    const std::pair<const char*, std::string> dialogue[] = {
        {"AT+CPMS?\r", "\r\n+CPMS: \"SM\",0,20,\"SM\",0,20,\"SM\",0,20\r\n" + kOk},
        {"AT+CPMS=\"SM\",\"SM\",\"SM\"\r", "\r\n+CPMS: 0,20,0,20,0,20\r\n" + kOk},
        {"AT+CPMS=\"ME\"\r", "\r\n+CMS ERROR: 302\r\n"},
        {"AT+CPMS=?\r", "\r\n+CPMS: (\"SM\"),(\"SM\"),(\"SM\")\r\n" + kOk},
        {"AT+CNMI?\r", "\r\n+CNMI: 0,0,0,0,0\r\n" + kOk},
        {"AT+CNMI=?\r", "\r\n+CNMI: (0-2),(0,1),(0),(0-2),(0,1)\r\n" + kOk},
        {"AT+CNMI=2,1,0,1,0\r", kOk},
        {"AT+CNMI?\r", "\r\n+CNMI: 2,1,0,1,0\r\n" + kOk},
        {"AT+CNMI=,,,2\r", kOk},  // fields left out keep their values
        {"AT+CNMI?\r", "\r\n+CNMI: 2,1,0,2,0\r\n" + kOk},
        {"AT+CNMI=2,2,0,1,0\r", "\r\n+CMS ERROR: 303\r\n"},  // +CMT routing is not offered
        {"AT+CMGL=4\r", kOk},
        {"AT+CMGL=\"ALL\"\r", "\r\n+CMS ERROR: 304\r\n"},  // text mode's form
        {"AT+CMGR=1\r", "\r\n+CMS ERROR: 321\r\n"},
        {"AT+CMGD=1\r", kOk},
        {"AT+CMGD=21\r", "\r\n+CMS ERROR: 321\r\n"},
        {"AT+CMGD=1,4\r", kOk},
        {"AT+CMGD=1,5\r", "\r\n+CMS ERROR: 304\r\n"},
    };
    // Each command's whole answer must match, and the command is printed on failure.
    for (const auto& [command, expected] : dialogue)
        EXPECT_EQ(client.exchange(command, expected), expected) << command;
    // The deletes that answered OK on the empty store removed nothing, so none is recorded.
    EXPECT_TRUE(sim.deleted().empty());
}

TEST(SimStore, CnmiSupportDegrees) {
    // One degree of AT+CNMI support, a command, and whether the simulator accepts that command.
    struct Case {
        CnmiSupport support;
        const char* command;
        bool ok;
    };
    // Full takes a fourth field of 1, StoredReports only 2, and MessagesOnly only a command
    // without that field; None refuses even the query.
    const Case cases[] = {
        {CnmiSupport::Full, "AT+CNMI=2,1,0,1,0", true},
        {CnmiSupport::StoredReports, "AT+CNMI=2,1,0,1,0", false},
        {CnmiSupport::StoredReports, "AT+CNMI=2,1,0,2,0", true},
        {CnmiSupport::MessagesOnly, "AT+CNMI=2,1,0,2,0", false},
        {CnmiSupport::MessagesOnly, "AT+CNMI=2,1", true},
        {CnmiSupport::None, "AT+CNMI=2,1", false},
        {CnmiSupport::None, "AT+CNMI?", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Behaviour b;
        b.cnmi = c.support;
        // A fresh simulator for each case, so no setting carries over.
        ModemSim sim(b);
        PtyClient client(sim.devicePath());
        client.write(std::string(c.command) + "\r");
        const std::string answer = client.readFinal();
        // Only whether OK appears is checked; the form of a refusal is left open.
        EXPECT_EQ(answer.find("OK") != std::string::npos, c.ok) << answer;
    }
}

// A message comes in: +CMTI names its index; listing shows it unread once,
// then read; reading and deleting it by index; the records follow.
TEST(SimStore, DeliveryIndicatedListedReadDeleted) {
    ModemSim sim;
    PtyClient client(sim.devicePath());
    // The second field is 1, so an arriving message is announced with +CMTI.
    EXPECT_EQ(client.exchange("AT+CNMI=2,1,0,1,0\r", kOk), kOk);
    // deliver returns how many parts it queued: one for this short text.
    ASSERT_EQ(sim.deliver("+8613800138000", "hello there"), 1);
    EXPECT_NE(client.readUntil("+CMTI: \"SM\",1\r\n").find("\r\n+CMTI: \"SM\",1\r\n"), std::string::npos);
    // Waits until the message is in the store before listing it.
    ASSERT_TRUE(sim.waitForStored(1, 2s));

    client.write("AT+CMGL=4\r");
    const std::string first = client.readFinal();
    // The answer must begin with the header for index 1 with status 0, unread, and an empty alpha
    // field; the length follows.
    ASSERT_EQ(first.rfind("\r\n+CMGL: 1,0,,", 0), 0u) << first;
    const auto pdus = pduLines(first, "+CMGL:");
    ASSERT_EQ(pdus.size(), 1u);
    const auto d = sms::pdu::decodeDeliverHex(pdus[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sender, "+8613800138000");
    EXPECT_EQ(d->text, "hello there");
    // The whole answer is the header, with the decoder's TPDU octet count as length, then the PDU
    // line, then OK, and nothing else.
    EXPECT_EQ(first, "\r\n+CMGL: 1,0,," + std::to_string(d->tpduOctets) + "\r\n" + pdus[0] + "\r\n" + kOk);
    client.write("AT+CMGL=0\r");
    // AT+CMGL=0 lists only unread messages, and the first listing marked this one as read.
    EXPECT_EQ(client.readFinal(), kOk);  // no longer unread
    client.write("AT+CMGR=1\r");
    EXPECT_EQ(client.readFinal(),
              "\r\n+CMGR: 1,," + std::to_string(d->tpduOctets) + "\r\n" + pdus[0] + "\r\n" + kOk);
    EXPECT_EQ(client.exchange("AT+CMGD=1\r", kOk), kOk);
    EXPECT_EQ(sim.stored(), 0u);
    EXPECT_EQ(sim.deleted(), std::vector<int>{1});
    ASSERT_EQ(sim.delivered().size(), 1u);
    // indicated records that +CMTI was sent, which is true here because the second field was 1.
    EXPECT_TRUE(sim.delivered()[0].indicated);

    // Without <mt> 1 the message is stored and nothing is said.
    EXPECT_EQ(client.exchange("AT+CNMI=2,0,0,0,0\r", kOk), kOk);
    ASSERT_EQ(sim.deliver("+1", "quiet"), 1);
    ASSERT_TRUE(sim.waitForStored(1, 2s));
    // Nothing at all reaches the client within 200ms.
    EXPECT_EQ(client.readFor(200ms), "");
    EXPECT_FALSE(sim.delivered().back().indicated);
}

// Parts out of order with a 16-bit reference: stored as they come.
TEST(SimStore, ConcatenatedPartsArriveInTheOrderGiven) {
    ModemSim sim;
    DeliverOptions o;
    // The parts carry the 16-bit reference 0x1234 and arrive in the order 3, 1, 2.
    o.reference16 = true;
    o.reference = 0x1234;
    o.order = {3, 1, 2};
    o.coding = Coding::Ucs2;
    // 150 characters in UCS-2 need three parts.
    ASSERT_EQ(sim.deliver("+1", std::string(150, 'u'), o), 3);
    ASSERT_TRUE(sim.waitForDelivered(3, 2s));
    const auto parts = sim.delivered();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].sequence, 3);
    // The third part came first and so took index 1: the store keeps arrival order, not sequence.
    EXPECT_EQ(parts[0].index, 1);
    EXPECT_EQ(parts[1].sequence, 1);
    PtyClient client(sim.devicePath());
    client.write("AT+CMGL=4\r");
    const auto pdus = pduLines(client.readFinal(), "+CMGL:");
    ASSERT_EQ(pdus.size(), 3u);
    const auto third = sms::pdu::decodeDeliverHex(pdus[0]);
    ASSERT_TRUE(third && third->concat);
    EXPECT_EQ(third->concat->reference, 0x1234);
    EXPECT_EQ(third->concat->total, 3);
    EXPECT_EQ(third->concat->sequence, 3);
    // Asking for part 2 of a one-part message delivers nothing and returns 0.
    EXPECT_EQ(sim.deliver("+1", "x", {.order = {2}}), 0);  // a part the message does not have
}

// Reports for a submitted part that asked for one, by the routing AT+CNMI set.
TEST(SimStore, StatusReportsByRouting) {
    Behaviour b;
    // Each part that asks for a report gets two reports, with these statuses in turn, after a 50ms
    // delay.
    b.reportStatuses = {0x21, 0x00};
    b.reportDelayMs = 50;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());

    EXPECT_EQ(client.exchange("AT+CNMI=2,1,0,1,0\r", kOk), kOk);
    EXPECT_EQ(submit(client, submitPdu("+8613800138000", "direct", true)), "\r\n+CMGS: 1\r\n" + kOk);
    // Reads the first line, then 400ms more, so the second report, sent later, lands in the same
    // text.
    std::string line = client.readUntil("\r\n", 2s);
    line += client.readFor(400ms);
    const auto direct = pduLines(line, "+CDS:");
    ASSERT_EQ(direct.size(), 2u) << line;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto r = sms::pdu::decodeStatusReportHex(direct[i]);
        ASSERT_TRUE(r);
        // Both reports carry message reference 1, the one +CMGS gave.
        EXPECT_EQ(r->reference, 1);
        EXPECT_EQ(r->recipient, "+8613800138000");
        EXPECT_EQ(r->status, i == 0 ? 0x21 : 0x00);
        // Each +CDS header gives the TPDU octet count of its own PDU.
        EXPECT_NE(line.find("+CDS: " + std::to_string(r->tpduOctets) + "\r\n"), std::string::npos);
    }

    EXPECT_EQ(client.exchange("AT+CNMI=2,1,0,2,0\r", kOk), kOk);
    EXPECT_EQ(submit(client, submitPdu("+1", "stored", true)), "\r\n+CMGS: 2\r\n" + kOk);
    // With a fourth field of 2, reports go to the store and are announced by +CDSI. Reading up to
    // the second announcement must show the first one, at index 1.
    EXPECT_NE(client.readUntil("+CDSI: \"SM\",2\r\n", 2s).find("+CDSI: \"SM\",1\r\n"), std::string::npos);
    ASSERT_TRUE(sim.waitForStored(2, 2s));
    client.write("AT+CMGR=2\r");
    const auto stored = pduLines(client.readFinal(), "+CMGR:");
    ASSERT_EQ(stored.size(), 1u);
    // The second report stored, at index 2, carries the second status, 0x00.
    EXPECT_EQ(sms::pdu::decodeStatusReportHex(stored[0])->status, 0x00);

    EXPECT_EQ(client.exchange("AT+CNMI=2,1,0,0,0\r", kOk), kOk);
    EXPECT_EQ(submit(client, submitPdu("+1", "nowhere", true)), "\r\n+CMGS: 3\r\n" + kOk);
    EXPECT_EQ(submit(client, submitPdu("+1", "none asked", false)), "\r\n+CMGS: 4\r\n" + kOk);
    // Six reports: two each for the three parts that asked. The third submit's reports are still
    // made, though a fourth field of 0 routes them nowhere.
    ASSERT_TRUE(sim.waitForReports(6, 2s));
    EXPECT_EQ(client.readFor(300ms), "");
    const auto reports = sim.reports();
    ASSERT_EQ(reports.size(), 6u);  // none for the part that asked for none
    // reports[2] is the first report of the second submit, stored at index 1; reports[5] is the
    // last report of the third submit, with reference 3.
    EXPECT_EQ(reports[0].route, ReportRoute::Direct);
    EXPECT_EQ(reports[2].route, ReportRoute::Stored);
    EXPECT_EQ(reports[2].index, 1);
    EXPECT_EQ(reports[5].route, ReportRoute::NotRouted);
    EXPECT_EQ(reports[5].reference, 3);
}

// A full store holds the network back; a delete lets the next one in. The
// store outlives power-on, AT+CNMI does not.
TEST(SimStore, FullStoreAndPowerOn) {
    Behaviour b;
    b.storeCapacity = 2;
    ModemSim sim(b);
    // Three one-part messages go into a store that holds two.
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(sim.deliver("+1", "m" + std::to_string(i)), 1);
    ASSERT_TRUE(sim.waitForStored(2, 2s));
    // The third message is held back as waiting.
    EXPECT_EQ(sim.waiting(), 1u);
    {
        PtyClient client(sim.devicePath());
        EXPECT_EQ(client.exchange("AT+CNMI=2,1,0,1,0\r", kOk), kOk);
        const std::string full = "\r\n+CPMS: \"SM\",2,2,\"SM\",2,2,\"SM\",2,2\r\n" + kOk;
        EXPECT_EQ(client.exchange("AT+CPMS?\r", full), full);
        // Deleting index 1 frees a slot; the waiting message takes it and is announced at index 1.
        EXPECT_EQ(client.exchange("AT+CMGD=1\r", kOk), kOk);
        EXPECT_NE(client.readUntil("+CMTI: \"SM\",1\r\n", 2s).find("+CMTI: \"SM\",1"), std::string::npos);
        EXPECT_EQ(sim.waiting(), 0u);
    }
    // Power-on comes after the first client is closed.
    sim.plugIn();
    PtyClient client(sim.devicePath());
    const std::string cnmi = "\r\n+CNMI: 0,0,0,0,0\r\n" + kOk;
    // AT+CNMI is back to all zeros after power-on.
    EXPECT_EQ(client.exchange("AT+CNMI?\r", cnmi), cnmi);
    client.write("AT+CMGL=4\r");
    // The two stored messages are still there.
    EXPECT_EQ(pduLines(client.readFinal(), "+CMGL:").size(), 2u);
    ASSERT_EQ(sim.delivered().size(), 3u);
    // The recorded deliveries still list the held-back message third.
    EXPECT_EQ(sim.delivered()[2].text, "m3");
}

}  // namespace
}  // namespace modemsim::test
