// The SIM in the modem: whether it is there, which code it waits for (TS
// 27.007 8.3 +CPIN, 8.65 +CPINR), how many PIN tries it has left, and its
// ICCID as EF ICCID holds it (TS 31.102 4.1.1, GSM 11.11 10.1.1). No I/O:
// the command interpreter asks it and words its answers.
#pragma once

#include "tools/modemsim/ModemSim.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

class SimCard {
public:
    enum class State {
        Ready,    // +CPIN: READY
        Pin,      // +CPIN: SIM PIN
        Puk,      // +CPIN: SIM PUK
        Missing,  // +CME ERROR: 10
    };

    State state(const Behaviour& b) const;
    // The +CPIN: <code> of a state that has one ("READY", "SIM PIN", "SIM PUK").
    static std::string_view code(State state);

    // What one AT+CPIN=<pin>[,<newpin>] did.
    struct Entry {
        enum class Result {
            Taken,     // OK: the SIM is ready now
            WrongPin,  // +CME ERROR: 16, a try less
            NotNow,    // +CME ERROR: 3: it asks for no code (READY), or the entry lacks a part
            NoSim,     // +CME ERROR: 10
        } result = Result::NotNow;
        std::optional<PinEntry> record;  // what the SIM saw, for the records
    };
    // `values` are the command's parameters without their quotes.
    Entry enter(const Behaviour& b, const std::vector<std::string>& values);

    // PIN tries left (AT+CPINR "SIM PIN").
    int pinTriesLeft(const Behaviour& b) const;
    static constexpr int kPukTries = 10;
    // The tries a PIN has once the right one (or a PUK) is entered.
    static int fullPinTries(const Behaviour& b);

    // Power-on: the PIN is asked again; tries and a blocked PIN are the SIM's own and stay.
    void powerOn() { pinEntered_ = false; }

    // The ICCID as EF ICCID holds it: BCD digits swapped in each octet, an
    // odd last digit padded with F, as upper-case hex (20 digits: 10 octets).
    static std::string efIccidHex(std::string_view iccid);

private:
    bool asksForPin(const Behaviour& b) const;

    bool pinEntered_ = false;            // since power-on
    std::optional<int> triesLeft_;       // unset: the behaviour's pinTries
    bool blocked_ = false;               // the tries ran out: it wants its PUK
    bool unblocked_ = false;             // a PUK was taken: Behaviour::simPuk no longer holds
    std::optional<std::string> newPin_;  // the PIN a PUK entry set
};

}  // namespace modemsim
