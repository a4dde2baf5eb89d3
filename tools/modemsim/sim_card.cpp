#include "tools/modemsim/sim_card.h"

#include <algorithm>

namespace modemsim {
namespace {

// The tries a PIN gets back when the behaviour starts it with none.
constexpr int kDefaultPinTries = 3;

}  // namespace

int SimCard::fullPinTries(const Behaviour& b) {
    return b.pinTries > 0 ? b.pinTries : kDefaultPinTries;
}

bool SimCard::asksForPin(const Behaviour& b) const {
    return b.requirePin || !b.simPin.empty() || newPin_.has_value();
}

int SimCard::pinTriesLeft(const Behaviour& b) const {
    return triesLeft_.value_or(std::max(0, b.pinTries));
}

SimCard::State SimCard::state(const Behaviour& b) const {
    if (b.noSim)
        return State::Missing;
    const bool outOfTries = blocked_ || (!triesLeft_ && b.pinTries <= 0 && asksForPin(b));
    if ((b.simPuk && !unblocked_) || outOfTries)
        return State::Puk;
    if (asksForPin(b) && !pinEntered_)
        return State::Pin;
    return State::Ready;
}

std::string_view SimCard::code(State state) {
    switch (state) {
        case State::Ready:
            return "READY";
        case State::Pin:
            return "SIM PIN";
        case State::Puk:
            return "SIM PUK";
        case State::Missing:
            break;
    }
    return {};
}

SimCard::Entry SimCard::enter(const Behaviour& b, const std::vector<std::string>& values) {
    Entry e;
    const std::string none;
    const std::string& first = values.empty() ? none : values[0];
    switch (state(b)) {
        case State::Missing:
            e.result = Entry::Result::NoSim;
            return e;
        case State::Ready:
            return e;
        case State::Puk:
            // Whatever comes now is taken for a PUK: the SIM counts it so.
            if (values.size() >= 2 && !first.empty() && !values[1].empty()) {
                unblocked_ = true;
                blocked_ = false;
                triesLeft_ = fullPinTries(b);
                newPin_ = values[1];
                pinEntered_ = true;
                e.result = Entry::Result::Taken;
            }
            e.record = PinEntry{PinEntry::Kind::PukEntered, pinTriesLeft(b)};
            return e;
        case State::Pin:
            break;
    }
    if (first.empty())
        return e;
    const std::string& expected = newPin_ ? *newPin_ : b.simPin;
    if (expected.empty() || first == expected) {
        pinEntered_ = true;
        triesLeft_ = fullPinTries(b);
        e.result = Entry::Result::Taken;
        e.record = PinEntry{PinEntry::Kind::PinAccepted, *triesLeft_};
        return e;
    }
    const int left = std::max(0, pinTriesLeft(b) - 1);
    triesLeft_ = left;
    blocked_ = left == 0;
    e.result = Entry::Result::WrongPin;
    e.record = PinEntry{PinEntry::Kind::PinRefused, left};
    return e;
}

std::string SimCard::efIccidHex(std::string_view iccid) {
    std::string hex;
    for (std::size_t i = 0; i < iccid.size(); i += 2) {
        // The second digit of each pair is the octet's high nibble, and so comes first in hex.
        hex += i + 1 < iccid.size() ? iccid[i + 1] : 'F';
        hex += iccid[i];
    }
    return hex;
}

}  // namespace modemsim
