#include "tests/support/RecordingModem.h"

#include "tests/support/ScratchFiles.h"

namespace smsdp::test {

ModemRecorder& modemRecorder() {
    static ModemRecorder recorder;
    return recorder;
}

namespace {

int32_t recordConnection(const char* vendor, int32_t port, int32_t speed, char** chip, int32_t* extra) {
    modemRecorder().connectionPorts.push_back(port);
    return Sms_Connection(vendor, port, speed, chip, extra);
}

// A scan counts as the ports it tried in its order up to the one that
// connected (all of them when none did): the ports a connect on each in
// turn would have reached.
int32_t recordScan(const char* vendor, const int32_t* ports, int32_t count, int32_t speed, char** chip,
                   int32_t* extra, int32_t* connectedPort) {
    int32_t port = -1;
    const int32_t result = Sms_ConnectionScan(vendor, ports, count, speed, chip, extra, &port);
    for (int32_t i = 0; ports && i < count; ++i) {
        modemRecorder().connectionPorts.push_back(ports[i]);
        if (result != 0 && ports[i] == port)
            break;
    }
    if (connectedPort)
        *connectedPort = port;
    return result;
}

int32_t recordSend(const char* number, const char* text) {
    ModemRecorder& r = modemRecorder();
    r.sends.push_back({number == nullptr, text == nullptr, number ? number : "", text ? text : ""});
    const int32_t result = r.forcedSendResult ? *r.forcedSendResult : Sms_Send(number, text);
    if (r.afterSend)
        r.afterSend();
    return result;
}

int32_t recordDisconnection() {
    ++modemRecorder().disconnections;
    return Sms_Disconnection();
}

}  // namespace

ModemApi recordingModem() {
    ModemApi api;
    api.connection = &recordConnection;
    api.connectionScan = &recordScan;
    api.send = &recordSend;
    api.disconnection = &recordDisconnection;
    return api;
}

void resetModem() {
    Sms_Disconnection();
    for (int p = 0; p <= kHighestPort; ++p)
        Sms_SetPortDevice(p, nullptr);
    modemRecorder() = ModemRecorder{};
}

}  // namespace smsdp::test
