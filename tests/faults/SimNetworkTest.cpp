// The real gateway on a SIM and a network as real modems have them: a SIM
// that asks for its PIN, one that refuses the PIN it is given (entered once,
// however often the service is restarted, and once more when pin= changes),
// one that wants its PUK or has no tries left (never given anything, and the
// service ends with its own exit status), no SIM at all; a modem that is not
// registered (nothing is claimed, and everything goes once it registers) and
// one the network denies. Each case is one line in the journal; the PIN's
// digits are in none. Every row is checked against what the simulator got.
#include "tests/faults/Rig.h"

#include "dispatch/Headless.h"

#include <QFile>
#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

const QString kPin = QStringLiteral("8642");
const QString kWrongPin = QStringLiteral("1357");

QByteArray pinLine(const QString& pin) {
    return pin.isEmpty() ? QByteArray() : "pin=" + pin.toUtf8() + "\n";
}

int pinEntries(const Rig& rig, modemsim::PinEntry::Kind kind) {
    int n = 0;
    for (const modemsim::PinEntry& e : rig.sim->pinEntries())
        n += e.kind == kind ? 1 : 0;
    return n;
}

void expectNoPin(const GatewayProcess& gw) {
    expectNoSecret(gw, kPin);
    expectNoSecret(gw, kWrongPin);
}

// systemd must not restart a gateway that ended for its SIM: a restart loop
// is what locks a SIM.
TEST(SimPin, TheUnitDoesNotRestartAGatewayThatEndedForItsSim) {
    QFile unit(QStringLiteral(SMSDP_SCHEMA_DIR "/../packaging/smsdp.service.in"));
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    const auto m = re("(?m)^RestartPreventExitStatus=(\\d+)$").match(QString::fromUtf8(unit.readAll()));
    ASSERT_TRUE(m.hasMatch());
    EXPECT_EQ(m.captured(1).toInt(), kExitSimNeedsPerson);
}

TEST(SimPin, ThePinIsEnteredOnceAndEveryRowGoes) {
    modemsim::Behaviour b;
    b.simPin = kPin.toStdString();
    Rig rig(b);
    rig.fill(QStringLiteral("pin"), 4);
    rig.settings(100, pinLine(kPin));
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig.drained(30000, gw.get())) << gw->transcript().toStdString();
    EXPECT_GE(gw->countLines(re("^smsdp: the SIM on port 1 took its PIN$")), 1)
        << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    EXPECT_EQ(rig.sim->pinEntries().size(), 1u);
    EXPECT_EQ(pinEntries(rig, modemsim::PinEntry::Kind::PinAccepted), 1);
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 4);
    expectNoPin(*gw);
}

// Three starts on the wrong PIN (a restart loop would make many more): the
// SIM hears it once. A new pin= is heard once too, and then the queue goes.
TEST(SimPin, AWrongPinIsEnteredOnceAcrossRestartsAndANewPinOnce) {
    modemsim::Behaviour b;
    b.simPin = kPin.toStdString();
    b.pinTries = 3;
    Rig rig(b);
    rig.fill(QStringLiteral("wrong-pin"), 3);
    rig.settings(100, pinLine(kWrongPin));
    const char* const kLines[] = {
        "^smsdp: error: the modem on port 1 did not connect: PIN refused \\(2 tries left; it is not entered "
        "again until pin= changes\\): trying again",
        "^smsdp: error: the modem on port 1 did not connect: PIN needed \\(this SIM refused the PIN of pin= "
        "before: it is not entered again until pin= changes\\): trying again",
        "^smsdp: error: the modem on port 1 did not connect: PIN needed \\(this SIM refused the PIN of pin= "
        "before: it is not entered again until pin= changes\\): trying again",
    };
    for (const char* line : kLines) {
        GatewayProcess gw(rig.scratch.settingsPath(), Surface::Headless);
        ASSERT_TRUE(gw.start());
        EXPECT_EQ(gw.exitCode(30000), kExitSimNeedsPerson) << gw.transcript().toStdString();
        EXPECT_EQ(gw.countLines(re(line)), 1) << gw.transcript().toStdString();
        EXPECT_EQ(gw.countLines(re("^smsdp: error: the SIM cannot be used until a person sees to it")), 1)
            << gw.transcript().toStdString();
        expectNoPin(gw);
        EXPECT_EQ(rig.sim->pinEntries().size(), 1u) << "the refused PIN was entered again";
        EXPECT_EQ(pinEntries(rig, modemsim::PinEntry::Kind::PinRefused), 1);
    }
    EXPECT_EQ(rig.received(), 0u);
    const QByteArray memory = test::readFile(rig.scratch.file(QStringLiteral("sim-pin")));
    EXPECT_FALSE(memory.isEmpty()) << "the refusal is kept beside the settings";
    EXPECT_FALSE(memory.contains(kWrongPin.toLatin1())) << memory.constData();

    rig.settings(100, pinLine(kPin));
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig.drained(30000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    EXPECT_EQ(rig.sim->pinEntries().size(), 2u);
    EXPECT_EQ(pinEntries(rig, modemsim::PinEntry::Kind::PinAccepted), 1);
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 3);
    expectNoPin(*gw);
}

// Each SIM that does not connect says why in one line. Those that need a
// person end the service with its own status; the others are tried again.
struct SimCase {
    const char* name;
    modemsim::Behaviour (*behaviour)();
    const char* pin;   // pin= in the settings; empty: none
    const char* line;  // the journal's line, a pattern
    bool ends;         // the service ends with kExitSimNeedsPerson
};

const SimCase kSimCases[] = {
    {"PinNeededNoneSet",
     [] {
         modemsim::Behaviour b;
         b.simPin = "8642";
         return b;
     },
     "",
     "^smsdp: error: the modem on port 1 did not connect: PIN needed \\(no pin= is set in "
     "\\[connection\\]\\)",
     true},
    {"PukNeeded",
     [] {
         modemsim::Behaviour b;
         b.simPin = "8642";
         b.simPuk = true;
         return b;
     },
     "8642", "^smsdp: error: the modem on port 1 did not connect: PUK needed \\(never entered", true},
    {"NoPinTriesLeft",
     [] {
         modemsim::Behaviour b;
         b.simPin = "8642";
         b.pinTries = 0;
         return b;
     },
     "8642", "^smsdp: error: the modem on port 1 did not connect: (no PIN tries left|PUK needed)", true},
    {"SimMissing",
     [] {
         modemsim::Behaviour b;
         b.noSim = true;
         return b;
     },
     "8642", "^smsdp: error: the modem on port 1 did not connect: SIM missing: trying again", false},
};

void PrintTo(const SimCase& c, std::ostream* os) {
    *os << c.name;
}

class SimDoesNotConnect : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimDoesNotConnect, OneLineSaysWhyAndNothingIsEntered) {
    const SimCase& c = GetParam();
    Rig rig(c.behaviour());
    rig.fill(QStringLiteral("sim"), 2);
    rig.settings(100, pinLine(QString::fromUtf8(c.pin)));
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    if (c.ends) {
        EXPECT_EQ(gw->exitCode(30000), kExitSimNeedsPerson) << gw->transcript().toStdString();
    } else {
        ASSERT_GE(gw->waitForLine(re(c.line), 20000), 0) << gw->transcript().toStdString();
        keepReading(gw.get(), 3000);  // many tries: still one line
        EXPECT_TRUE(gw->stop());
    }
    EXPECT_EQ(gw->countLines(re(c.line)), 1) << gw->transcript().toStdString();
    EXPECT_EQ(rig.sim->pinEntries().size(), 0u) << "nothing may be entered";
    EXPECT_EQ(rig.sim->sendCommands(), 0u);
    expectNoPin(*gw);
    const Verdict v = rig.verdict({.stopped = true, .drained = false});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.waiting, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimDoesNotConnect, ::testing::ValuesIn(kSimCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Not registered: connected, nothing claimed, no AT+CMGS at all; once the
// network is there every row goes once, with one line each way.
TEST(Network, NothingIsClaimedWithoutANetworkAndEverythingGoesOnceRegistered) {
    modemsim::Behaviour b;
    b.network = modemsim::NetworkState::Searching;
    Rig rig(b);
    rig.fill(QStringLiteral("no-network"), 5);
    rig.settings(100);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    const int connected = gw->waitForLine(re("^smsdp: modem connected on port 1: MODEMSIM GSM 1\\.0 \\(IMEI "
                                             "\\d+, searching, "),
                                          20000);
    ASSERT_GE(connected, 0) << gw->transcript().toStdString();
    ASSERT_GE(gw->waitForLine(re("^smsdp: warning: the modem on port 1 is not registered on a network "
                                 "\\(searching\\): nothing is claimed until it is"),
                              5000, connected),
              0)
        << gw->transcript().toStdString();
    keepReading(gw.get(), 7000);  // past one check while unregistered
    EXPECT_EQ(rig.sim->sendCommands(), 0u);
    Verdict v = rig.verdict({.stopped = false, .drained = false});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.waiting, 5) << "rows wait, none fails";

    rig.sim->setNetwork(modemsim::NetworkState::Roaming);
    ASSERT_TRUE(rig.drained(30000, gw.get())) << gw->transcript().toStdString();
    EXPECT_EQ(gw->countLines(re("^smsdp: warning: the modem on port 1 is not registered")), 1);
    EXPECT_EQ(gw->countLines(re("^smsdp: the modem on port 1 is registered \\(roaming, MODEMSIM\\): claiming "
                                "goes on$")),
              1)
        << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 5);
}

// Denied: one error line however many checks, rows wait; and a modem that
// goes away while held is a modem lost, and its rows go once it is back.
TEST(Network, ADeniedRegistrationIsOneErrorLineAndAModemLostMeanwhileComesBack) {
    modemsim::Behaviour b;
    b.network = modemsim::NetworkState::Denied;
    Rig rig(b);
    rig.fill(QStringLiteral("denied"), 3);
    rig.settings(100);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    const QRegularExpression denied =
        re("^smsdp: error: the network denied the modem on port 1 its "
           "registration: nothing is claimed");
    ASSERT_GE(gw->waitForLine(denied, 20000), 0) << gw->transcript().toStdString();
    keepReading(gw.get(), 11000);  // two checks more
    EXPECT_EQ(gw->countLines(denied), 1) << gw->transcript().toStdString();
    EXPECT_EQ(rig.sim->sendCommands(), 0u);

    rig.sim->unplug();
    ASSERT_GE(gw->waitForLine(re("^smsdp: modem lost on port 1"), 10000), 0)
        << gw->transcript().toStdString();
    b.network = modemsim::NetworkState::Home;
    rig.sim->setBehaviour(b);
    rig.sim->plugIn();
    ASSERT_TRUE(rig.drained(30000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 3);
}

// smsc= names the service centre in every PDU; one that is no address is one
// warning, and the SIM's own is used.
TEST(ServiceCentre, EveryMessageNamesTheOneSetAndABadOneIsAWarning) {
    struct Case {
        const char* smsc;
        const char* carried;  // what the simulator saw
        int warnings;
    } const cases[] = {{"+8613800100500", "+8613800100500", 0}, {"not a number", "", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smsc);
        Rig rig;
        rig.fill(QStringLiteral("smsc"), 2);
        rig.settings(100, QByteArray("smsc=") + c.smsc + "\n");
        auto gw = rig.gateway(Surface::Headless);
        ASSERT_TRUE(gw->start());
        ASSERT_TRUE(rig.drained(30000, gw.get())) << gw->transcript().toStdString();
        EXPECT_TRUE(gw->stop());
        for (const modemsim::Received& r : rig.sim->received())
            EXPECT_EQ(r.serviceCentre, c.carried);
        EXPECT_EQ(gw->countLines(re("^smsdp: warning: settings: .*smsc=.* is not a service centre address")),
                  c.warnings);
        const Verdict v = rig.verdict();
        EXPECT_TRUE(v.ok()) << v.text().toStdString();
    }
}

}  // namespace
}  // namespace smsdp::faults
