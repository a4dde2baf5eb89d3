// Sms_ConnectionScan through libsms.so against modems of every kind on
// several ports at once: it connects on the port that Sms_Connection on
// each in turn connects on, says the first port's reason when none does,
// and ports where nothing answers cost their probes once in all, not once
// each. Bounds are asserted with a wide margin, against the one-by-one
// cost they replace; the figures are the benchmark's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modem/sms.h"
#include "tests/modem/ScriptedModem.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What stands behind a port.
enum class Kind {
    Ready,        // a modem that connects
    Echo,         // one with echo on, as after power-on
    Noisy,        // one that sends noise and broken lines around its answers
    Late,         // one whose every answer comes 0.6 s late: past its first probe, within the second
    Silent,       // a modem that answers nothing
    Missing,      // no device
    Pin,          // answers the probes, then its SIM asks for a PIN: fails at AT+CPIN?
    Mute,         // answers the probes and AT+CSQ, never ATE0: fails a second after them
    SameAsFirst,  // the first port's device again, under another port number
};

// The ports of one case, numbered from 1, each with its modem.
class Ports {
public:
    explicit Ports(const std::vector<Kind>& kinds) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const int32_t port = static_cast<int32_t>(i + 1);
            numbers_.push_back(port);
            sims_.emplace_back();
            std::string path;
            switch (kinds[i]) {
                case Kind::Missing:
                    path = "/nonexistent/smsdp-scan-" + std::to_string(port);
                    break;
                case Kind::Mute: {
                    scripted::ScriptedModem::Script s = scripted::baseScript();
                    s.answers["ATE0"] = "";
                    scripted_.push_back(std::make_unique<scripted::ScriptedModem>(s));
                    path = scripted_.back()->path();
                    break;
                }
                case Kind::SameAsFirst:
                    path = paths_.front();
                    break;
                default: {
                    modemsim::Behaviour b;
                    b.model = "PORT " + std::to_string(port);
                    b.silent = kinds[i] == Kind::Silent;
                    b.echo = kinds[i] == Kind::Echo;
                    b.garbage = kinds[i] == Kind::Noisy;
                    b.requirePin = kinds[i] == Kind::Pin;
                    b.answerDelayMs = kinds[i] == Kind::Late ? 600 : 0;
                    sims_.back() = std::make_unique<modemsim::ModemSim>(b);
                    path = sims_.back()->devicePath();
                    break;
                }
            }
            paths_.push_back(path);
            Sms_SetPortDevice(port, path.c_str());
        }
    }
    ~Ports() {
        Sms_Disconnection();
        for (int32_t port : numbers_)
            Sms_SetPortDevice(port, nullptr);
    }

    const std::vector<int32_t>& numbers() const { return numbers_; }
    const std::string& path(int32_t port) const { return paths_.at(static_cast<std::size_t>(port - 1)); }
    modemsim::ModemSim* sim(int32_t port) const { return sims_.at(static_cast<std::size_t>(port - 1)).get(); }

private:
    std::vector<int32_t> numbers_;
    std::vector<std::string> paths_;
    std::vector<std::unique_ptr<modemsim::ModemSim>> sims_;
    std::vector<std::unique_ptr<scripted::ScriptedModem>> scripted_;
};

std::string lastError() {
    char buf[SMS_ERROR_BYTES];
    Sms_LastError(buf, sizeof buf);
    return buf;
}

// What a connect came to.
struct Outcome {
    int32_t port = -1;  // where it connected; -1: nowhere
    std::string chip;
    int32_t extra = 99;
    std::string reason;  // Sms_LastError afterwards (of the first port when nothing connected)

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "port " << o.port << ", chip \"" << o.chip << "\", extra " << o.extra << ", reason \""
              << o.reason << "\"";
}

Outcome scan(const std::vector<int32_t>& ports) {
    char* chip = reinterpret_cast<char*>(1);
    Outcome o;
    o.extra = -7;
    o.port = -7;
    const int32_t r = Sms_ConnectionScan(SMS_VENDOR_TEXT, ports.data(), static_cast<int32_t>(ports.size()),
                                         9600, &chip, &o.extra, &o.port);
    EXPECT_EQ(r == 1, o.port != -1) << "the result and the port it names must agree";
    EXPECT_EQ(r == 1, chip != nullptr);
    if (chip)
        o.chip = chip;
    o.reason = lastError();
    return o;
}

// Sms_Connection on each port in turn until one connects.
Outcome oneByOne(const std::vector<int32_t>& ports) {
    Outcome o;
    std::string firstReason;
    for (int32_t port : ports) {
        char* chip = nullptr;
        int32_t extra = -7;
        if (Sms_Connection(SMS_VENDOR_TEXT, port, 9600, &chip, &extra) == 1) {
            o.port = port;
            o.chip = chip;
            o.extra = extra;
            return o;
        }
        if (firstReason.empty())
            firstReason = lastError();
    }
    o.reason = firstReason;
    return o;
}

struct ScanCase {
    const char* name;
    std::vector<Kind> kinds;  // ports 1, 2, ...
    int32_t connects;         // the port chosen; -1: none
    const char* reason;       // when none: what the first port's reason says after its path
};

TEST(ConnectionScan, ChoosesThePortAConnectOnEachInTurnChooses) {
    using K = Kind;
    const ScanCase cases[] = {
        {"a modem alone", {K::Ready}, 1, nullptr},
        {"silent, then a modem with echo on", {K::Silent, K::Echo}, 2, nullptr},
        {"missing, silent, two modems", {K::Missing, K::Silent, K::Noisy, K::Ready}, 3, nullptr},
        {"a SIM that wants its PIN, then a modem", {K::Pin, K::Ready}, 2, nullptr},
        {"a modem before a late one", {K::Ready, K::Late}, 1, nullptr},
        // While the first is taken through its sequence, the silent one's
        // second probe is due and the late one's answer comes: found after it.
        {"mute after its probes, silent, late before quick",
         {K::Mute, K::Silent, K::Late, K::Ready},
         3,
         nullptr},
        {"one device under two ports, then a modem", {K::Pin, K::SameAsFirst, K::Ready}, 3, nullptr},
        {"none: PIN, silent, PIN", {K::Pin, K::Silent, K::Pin}, -1, ": SIM wants its PIN and none is set"},
        {"none: missing, silent", {K::Missing, K::Silent}, -1, ": open: No such file or directory"},
        {"none: silent, missing", {K::Silent, K::Missing}, -1, ": no modem answers"},
        {"none: mute, then silent", {K::Mute, K::Silent}, -1, ": ATE0: no answer"},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        Ports ports(c.kinds);
        const Outcome scanned = scan(ports.numbers());
        EXPECT_EQ(scanned.port, c.connects);
        if (c.connects > 0) {
            EXPECT_EQ(scanned.chip, "PORT " + std::to_string(c.connects));
            EXPECT_EQ(scanned.extra, 21);
            EXPECT_EQ(scanned.reason, "");
            // The modem chosen is the one left open.
            ASSERT_EQ(Sms_Send("+8613800138000", "scan"), SMS_SENT);
            ASSERT_TRUE(ports.sim(c.connects)->waitForMessages(1, 5s));
        } else {
            EXPECT_EQ(scanned.chip, "");
            EXPECT_EQ(scanned.extra, 99);
            EXPECT_EQ(scanned.reason, ports.path(1) + c.reason);
            EXPECT_EQ(Sms_Send("+8613800138000", "scan"), SMS_NOT_CONNECTED);
        }
        Sms_Disconnection();
        EXPECT_EQ(oneByOne(ports.numbers()), scanned);
    }
}

// Nine ports where nothing answers (the automatic connection's configured
// port and 1 to 8): one by one they cost 0.8 s each.
TEST(ConnectionScan, NineSilentPortsTakeTheirProbesOnceInAll) {
    for (const Kind kind : {Kind::Silent, Kind::Missing}) {
        SCOPED_TRACE(kind == Kind::Silent ? "silent modems" : "no devices");
        Ports ports(std::vector<Kind>(9, kind));
        const Clock::time_point start = Clock::now();
        const Outcome o = scan(ports.numbers());
        const auto took = Clock::now() - start;
        EXPECT_EQ(o.port, -1);
        EXPECT_EQ(o.reason, ports.path(1) + (kind == Kind::Silent ? ": no modem answers"
                                                                  : ": open: No such file or directory"));
        EXPECT_LT(took, kind == Kind::Silent ? 2s : 1s) << "bound: 0.8 s with the probes' time on the line";
    }
}

TEST(ConnectionScan, ArgumentsOutsideItsBoundsConnectNothing) {
    Ports ports({Kind::Ready, Kind::Ready});
    const int32_t one[] = {1};
    char* chip = nullptr;
    int32_t extra = 0, port = 0;

    // Another library's caller changes nothing: the open modem stays open.
    ASSERT_EQ(Sms_Connection(SMS_VENDOR_TEXT, 2, 9600, nullptr, nullptr), 1);
    EXPECT_EQ(Sms_ConnectionScan("another library", one, 1, 9600, &chip, &extra, &port), 0);
    EXPECT_EQ(lastError(), "the vendor text is not this library's");
    EXPECT_EQ(chip, nullptr);
    EXPECT_EQ(extra, 99);
    EXPECT_EQ(port, -1);
    EXPECT_EQ(Sms_Send("+1", "still open"), SMS_SENT);

    struct Bad {
        const int32_t* ports;
        int32_t count;
        const char* reason;
    };
    std::vector<int32_t> many(SMS_SCAN_PORTS + 1, 1);
    const Bad bad[] = {
        {nullptr, 1, "no ports to scan"},
        {one, 0, "a scan takes 1 to 64 ports, not 0"},
        {one, -1, "a scan takes 1 to 64 ports, not -1"},
        {many.data(), SMS_SCAN_PORTS + 1, "a scan takes 1 to 64 ports, not 65"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.reason);
        ASSERT_EQ(Sms_Connection(SMS_VENDOR_TEXT, 2, 9600, nullptr, nullptr), 1);
        EXPECT_EQ(Sms_ConnectionScan(SMS_VENDOR_TEXT, b.ports, b.count, 9600, &chip, &extra, &port), 0);
        EXPECT_EQ(lastError(), b.reason);
        EXPECT_EQ(port, -1);
        EXPECT_EQ(Sms_Send("+1", "x"), SMS_NOT_CONNECTED) << "the open modem is closed first";
    }

    // A port without a device gives its reason as Sms_Connection does; the
    // output pointers may be null; the full count is taken.
    const int32_t noDevice[] = {-1, 1};
    EXPECT_EQ(Sms_ConnectionScan(SMS_VENDOR_TEXT, noDevice, 2, 9600, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(Sms_Send("+1", "on port 1"), SMS_SENT);
    ASSERT_TRUE(ports.sim(1)->waitForMessages(1, 5s));
    const int32_t onlyNone[] = {-1};
    EXPECT_EQ(Sms_ConnectionScan(SMS_VENDOR_TEXT, onlyNone, 1, 9600, &chip, &extra, &port), 0);
    EXPECT_EQ(lastError(), "port -1 has no device");
    EXPECT_EQ(Sms_ConnectionScan(SMS_VENDOR_TEXT, one, 1, 12345, &chip, &extra, &port), 0);
    EXPECT_EQ(lastError(), ports.path(1) + ": unsupported speed 12345");
    std::vector<int32_t> full(SMS_SCAN_PORTS, 3);  // port 3 has no device here ...
    full.back() = 2;                               // ... the last one has a modem
    Sms_SetPortDevice(3, "/nonexistent/smsdp-scan-3");
    EXPECT_EQ(Sms_ConnectionScan(SMS_VENDOR_TEXT, full.data(), SMS_SCAN_PORTS, 9600, &chip, &extra, &port),
              1);
    EXPECT_EQ(port, 2);
    Sms_SetPortDevice(3, nullptr);

    // The modem open on a port the scan names is closed first, so the scan can open it.
    ASSERT_EQ(Sms_Connection(SMS_VENDOR_TEXT, 1, 9600, nullptr, nullptr), 1);
    EXPECT_EQ(Sms_ConnectionScan(SMS_VENDOR_TEXT, one, 1, 9600, &chip, &extra, &port), 1);
    EXPECT_EQ(port, 1);
    EXPECT_STREQ(chip, "PORT 1");
}

}  // namespace
