// The modem seam of the gateway's tests: the real library underneath, with
// every connect, send and disconnect recorded, and a send's result forced
// where the real modem cannot be made to give it.
#pragma once

#include "dispatch/ModemApi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace smsdp::test {

// What the modem seam saw.
struct SentRecord {
    bool numberNull = false;
    bool textNull = false;
    std::string number;
    std::string text;
};

struct ModemRecorder {
    std::vector<int> connectionPorts;  // a scan: the ports it tried, up to the one that connected
    std::vector<SentRecord> sends;
    int disconnections = 0;
    // When set, Sms_Send is not called and this is the result.
    std::optional<int32_t> forcedSendResult;
    // Called after the library (or the forced result) answered a send.
    void (*afterSend)() = nullptr;
};

ModemRecorder& modemRecorder();

// The real library underneath, with every call recorded in modemRecorder().
ModemApi recordingModem();

// Disconnects, restores the default device of every port and clears the recorder.
void resetModem();

}  // namespace smsdp::test
