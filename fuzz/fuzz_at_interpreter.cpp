// Any bytes on the simulator's command line. The first byte sets the
// behaviour; in the rest, 0xFF followed by a byte is not fed but changes the
// scene: the client drops the line, the modem is powered on again, a
// message arrives in the store, or the behaviour (the SIM, the network)
// changes between two chunks. No crash, one answer at most per byte, answers bounded and well
// formed, and what a PDU came to is one thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/modemsim/at_interpreter.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool endsWith(const std::string& s, const char* tail) {
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The longest answer one command line can produce: each of its characters
// may ask for one information line, and the longest of those holds a
// service centre address as long as a line.
constexpr std::size_t kMaxAnswer =
    (modemsim::AtInterpreter::kMaxLine + 1) * (modemsim::AtInterpreter::kMaxLine + 64);

// An incoming message for the store (the published SMS-DELIVER example).
const std::string kStoredPdu = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    modemsim::Behaviour b;
    const uint8_t mode = data[0];
    b.echo = mode & 0x01;
    b.requirePin = mode & 0x02;
    b.failSend = (mode >> 2) & 0x03;
    b.hangupOnSend = (mode >> 4) & 0x03;
    b.silentAfterPdu = (mode >> 6) & 0x01 ? 1 + ((mode >> 2) & 0x03) : 0;
    b.textModeAtPowerOn = (mode >> 7) & 0x01;
    b.cmsError = 300 + mode;

    modemsim::AtInterpreter at;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0xFF && i + 1 < size) {
            const uint8_t action = data[++i];
            switch (action & 0x03) {
                case 0:
                    if (action & 0x08)
                        (void)at.store(kStoredPdu, (action >> 4) & 0x03, b.storeCapacity);
                    else if (action & 0x04)
                        at.powerOn();
                    else
                        at.lineDropped();
                    break;
                case 1:
                    // The SIM and the network, one thing at a time.
                    switch ((action >> 2) & 0x07) {
                        case 0:
                            b.requirePin = !b.requirePin;
                            break;
                        case 1:
                            b.simPin = b.simPin.empty() ? "1234" : "";
                            b.pinTries = (action >> 5) & 0x07;
                            break;
                        case 2:
                            b.simPuk = !b.simPuk;
                            break;
                        case 3:
                            b.noSim = !b.noSim;
                            break;
                        case 4:
                            b.network = static_cast<modemsim::NetworkState>((action >> 5) % 6);
                            b.act = action >> 5;
                            break;
                        case 5:
                            b.eps = !b.eps;
                            b.crsm = !b.crsm;
                            break;
                        case 6:
                            b.compoundLines = !b.compoundLines;
                            b.ccid = !b.ccid;
                            break;
                        case 7:
                            at.setSimBusy(!at.simBusy());
                            break;
                    }
                    break;
                case 2:
                    b.echo = !b.echo;
                    b.cnmi = static_cast<modemsim::CnmiSupport>((action >> 2) & 0x03);
                    b.storeCapacity = 1 + (action >> 4);
                    break;
                case 3:
                    b.failSend = action >> 2;
                    break;
            }
            continue;
        }
        modemsim::Step step;
        at.feed(static_cast<char>(data[i]), b, step);
        check(step.echo.size() <= 1);
        if (!step.echo.empty())
            check(step.echo[0] == static_cast<char>(data[i]));
        check(step.answers.size() <= 1);
        for (const modemsim::Answer& a : step.answers) {
            check(!a.text.empty() && a.text.size() <= kMaxAnswer);
            if (a.final)
                check(endsWith(a.text, "\r\n"));
            else
                check(endsWith(a.text, "\r\n> "));
        }
        if (step.accepted && !step.mute)
            check(step.answers.size() == 1 && step.answers[0].text.find("+CMGS: ") != std::string::npos);
        if (step.accepted)
            check(!step.hangup && !step.lost && !step.sendRefused);
        if (step.mute)
            check(step.accepted && step.answers.empty() && step.echo.empty());
        if (step.lost)
            check(step.hangup);
        if (step.hangup)
            check(step.answers.empty() && !step.sendRefused);
        if (step.simUnlocked)
            check(!step.pinEntries.empty());
        if (step.sendRefused)
            check(step.answers.size() == 1 && step.answers[0].final &&
                  step.answers[0].text.find("ERROR") != std::string::npos);
    }
    return 0;
}
