// The C functions of sms.h over one ModemSession, serialised by one mutex.
// No exception leaves this file.
#include "modem/sms.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "modem/modem_session.h"

namespace {

std::mutex gMutex;
std::unique_ptr<sms::ModemSession> gSession;
std::map<int32_t, std::string> gPortDevices;
std::string gChip;  // what *chip points at until the next call

std::string devicePathFor(int32_t port) {
    if (const auto it = gPortDevices.find(port); it != gPortDevices.end())
        return it->second;
    if (port == 0)
        return "/dev/ircomm0";
    if (port > 0)
        return "/dev/ttyS" + std::to_string(port - 1);
    return {};
}

}  // namespace

extern "C" int32_t Sms_Connection(const char* vendor, int32_t port, int32_t speed, char** chip,
                                  int32_t* extra) {
    try {
        std::lock_guard lock(gMutex);
        gChip.clear();
        if (chip)
            *chip = nullptr;
        if (extra)
            *extra = 99;
        if (!vendor || std::strcmp(vendor, SMS_VENDOR_TEXT) != 0)
            return 0;
        // One modem at a time: a new connection replaces the open one.
        gSession.reset();
        const std::string path = devicePathFor(port);
        if (path.empty() || speed <= 0)
            return 0;
        sms::ConnectInfo info;
        std::string error;
        gSession = sms::ModemSession::open(path, speed, info, error);
        if (!gSession)
            return 0;
        gChip = info.chip;
        if (chip)
            *chip = gChip.data();
        if (extra)
            *extra = info.rssi;
        return 1;
    } catch (...) {
        gSession.reset();
        return 0;
    }
}

extern "C" int32_t Sms_Send(const char* number, const char* text) {
    std::unique_lock lock(gMutex, std::defer_lock);
    try {
        lock.lock();
        if (!gSession)
            return SMS_NOT_CONNECTED;
        const auto result = gSession->send(number ? number : "", text ? text : "");
        // A modem that went away or fell silent leaves nothing to send on: the
        // caller connects again.
        if (!gSession->alive())
            gSession.reset();
        return static_cast<int32_t>(result);
    } catch (...) {
        if (!lock.owns_lock())
            return SMS_NOT_CONNECTED;
        // Out of memory half way: what was written may have gone out.
        const bool handedOver = gSession && gSession->handedOver();
        gSession.reset();
        return handedOver ? SMS_UNCONFIRMED : SMS_NOT_CONNECTED;
    }
}

extern "C" int32_t Sms_Disconnection(void) {
    try {
        std::lock_guard lock(gMutex);
        gSession.reset();
    } catch (...) {
    }
    return 1;
}

extern "C" void Sms_SetPortDevice(int32_t port, const char* path) {
    try {
        std::lock_guard lock(gMutex);
        if (!path || !*path)
            gPortDevices.erase(port);
        else
            gPortDevices[port] = path;
    } catch (...) {
    }
}
