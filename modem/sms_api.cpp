// The C functions of sms.h over one ModemSession, serialised by one mutex.
// No exception leaves this file.
#include "modem/sms.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_session.h"
#include "modem/pdu/address.h"
#include "modem/pdu/deliver.h"
#include "modem/port_scan.h"

namespace {

std::mutex gMutex;
std::unique_ptr<sms::ModemSession> gSession;
std::map<int32_t, std::string> gPortDevices;
std::string gChip;  // what *chip points at until the next call
bool gStatusReports = false;
std::vector<int> gLastReferences;
std::deque<sms::ModemEvent> gLeftEvents;  // from a session that has gone
// Set by Sms_StopSending without the mutex, from any thread or a signal
// handler, while a send holds the mutex and reads it between parts.
std::atomic<bool> gStopSending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "Sms_StopSending must be safe in a signal handler");

// Why the last call that can fail failed (Sms_LastError). A fixed buffer:
// setting it never allocates, also when the failure was a lack of memory.
char gLastError[SMS_ERROR_BYTES] = "";

// The cause of the last Sms_Send (Sms_LastCause); fixed like the reason.
SmsCause gLastCause = {SMS_CAUSE_NONE, -1, 0, 0, ""};

// The SIM and the modem as the last connect found them (Sms_SimInfo).
SmsSimInfo gSimInfo = {SMS_CONNECT_OK, -1, -1, 0, "", ""};
// The PIN to enter (Sms_SetPin), in memory only; empty: none.
std::string gPin;
// The service centre every PDU names (Sms_SetServiceCentre); empty: the SIM's.
std::string gServiceCentre;

// Keeps the events of a session that goes, for the next Sms_Poll.
void closeSession() {
    if (!gSession)
        return;
    for (sms::ModemEvent& e : gSession->takeQueued()) {
        if (gLeftEvents.size() >= sms::AtChannel::kMaxEvents)
            gLeftEvents.pop_front();
        gLeftEvents.push_back(std::move(e));
    }
    gSession.reset();
}

// Copies `text` into `out` of `size` bytes, cut at a UTF-8 character boundary.
void copyText(char* out, std::size_t size, std::string_view text) {
    std::size_t n = std::min(text.size(), size - 1);
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

template <std::size_t N>
void copyText(char (&out)[N], std::string_view text) {
    copyText(out, N, text);
}

void setLastError(std::string_view why) {
    copyText(gLastError, why.empty() ? std::string_view("failed") : why);
}

void clearLastError() {
    gLastError[0] = '\0';
}

// What a connect learnt, kept for Sms_SimInfo; `port` when its modem answered, else -1.
void keepSimInfo(const sms::SimReport& sim, int32_t port) {
    gSimInfo = SmsSimInfo{};
    gSimInfo.connect = static_cast<int32_t>(sim.outcome);
    gSimInfo.port = sim.answered ? port : -1;
    gSimInfo.pinTries = sim.pinTries;
    gSimInfo.pinEntered = sim.pinEntered ? 1 : 0;
    copyText(gSimInfo.iccid, sim.iccid);
    copyText(gSimInfo.imei, sim.imei);
    // Entered once: a PIN the SIM refused (or never answered) waits for a new one.
    if (sim.dropPin)
        gPin.clear();
}

// A session whose restarted modem refused the PIN again: it is not entered again.
void notePinDropped() {
    if (gSession && gSession->pinDropped())
        gPin.clear();
}

// What a store call of the session (listing, deletion, the network's
// questions) leaves: 0 when it worked (the reason cleared), else the answer
// of the call, its reason kept and a modem found gone closed.
int32_t storeAnswer(sms::StoreResult result) {
    notePinDropped();
    if (result == sms::StoreResult::Ok) {
        clearLastError();
        return 0;
    }
    setLastError(gSession->lastError());
    if (result == sms::StoreResult::Gone) {
        closeSession();
        return SMS_NOT_CONNECTED;
    }
    return SMS_REFUSED;
}

void clearLastCause() {
    gLastCause = SmsCause{SMS_CAUSE_NONE, -1, 0, 0, ""};
}

void setLastCause(const sms::SendCause& cause) {
    gLastCause.kind = static_cast<int32_t>(cause.kind);
    gLastCause.code = cause.code;
    gLastCause.cme = cause.cme ? 1 : 0;
    gLastCause.partsAccepted = cause.partsAccepted;
    copyText(gLastCause.text, cause.text);
}

constexpr std::string_view kNotOpen = "no modem is open";
constexpr std::string_view kOutOfMemory = "out of memory: the modem is closed";

// A received text with each U+0000 replaced by U+FFFD: a zero-terminated text
// would end at the first one, and the caller would keep only what came
// before it. Returns how many were replaced.
int32_t replaceNuls(std::string& text) {
    int32_t n = 0;
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 3)) {
        text.replace(at, 1, "\xEF\xBF\xBD");
        ++n;
    }
    return n;
}

std::string timeText(const std::optional<sms::pdu::Timestamp>& t) {
    return t ? sms::pdu::formatTimestamp(*t) : std::string();
}

int32_t outcomeOf(uint8_t status) {
    switch (sms::pdu::reportClassOf(status)) {
        case sms::pdu::ReportClass::Completed:
            return SMS_REPORT_DELIVERED;
        case sms::pdu::ReportClass::TemporaryTrying:
            return SMS_REPORT_TRYING;
        case sms::pdu::ReportClass::Permanent:
            return SMS_REPORT_FAILED;
        case sms::pdu::ReportClass::TemporaryStopped:
            return SMS_REPORT_GAVE_UP;
        case sms::pdu::ReportClass::Reserved:
            break;
    }
    return SMS_REPORT_RESERVED;
}

void fill(SmsEvent& out, const sms::ModemEvent& e) {
    std::memset(&out, 0, sizeof out);
    out.reference = out.status = out.outcome = out.index = -1;
    switch (e.kind) {
        case sms::ModemEvent::Kind::Report:
            out.kind = SMS_EVENT_REPORT;
            out.reference = e.report.reference;
            out.status = e.report.status;
            out.outcome = outcomeOf(e.report.status);
            copyText(out.recipient, e.report.recipient);
            copyText(out.serviceCentreTime, timeText(e.report.scts));
            copyText(out.dischargeTime, timeText(e.report.discharge));
            return;
        case sms::ModemEvent::Kind::NewMessage:
        case sms::ModemEvent::Kind::StoredReport:
            out.kind =
                e.kind == sms::ModemEvent::Kind::NewMessage ? SMS_EVENT_NEW_MESSAGE : SMS_EVENT_STORED_REPORT;
            out.index = e.index;
            copyText(out.storage, e.storage);
            return;
    }
}

void fill(SmsStored& out, const sms::at::CmglEntry& entry) {
    std::memset(&out, 0, sizeof out);
    out.index = entry.index;
    out.stat = entry.stat;
    out.reference = out.status = out.outcome = -1;
    const auto type = sms::pdu::messageTypeOfHex(entry.pdu);
    if (type == 0u) {
        if (auto d = sms::pdu::decodeDeliverHex(entry.pdu)) {
            out.kind = SMS_STORED_MESSAGE;
            copyText(out.sender, d->sender);
            out.senderIsName = d->senderAlphanumeric ? 1 : 0;
            out.nulsReplaced = replaceNuls(d->text);
            copyText(out.text, d->text);
            out.isHex = d->kind == sms::pdu::TextKind::HexData ? 1 : 0;
            copyText(out.serviceCentreTime, timeText(d->scts));
            if (d->concat && d->concat->total > 1) {
                out.concatReference = d->concat->reference;
                out.concatTotal = d->concat->total;
                out.concatSequence = d->concat->sequence;
            }
            return;
        }
    } else if (type == 2u) {
        if (const auto r = sms::pdu::decodeStatusReportHex(entry.pdu)) {
            out.kind = SMS_STORED_REPORT;
            copyText(out.sender, r->recipient);
            copyText(out.serviceCentreTime, timeText(r->scts));
            copyText(out.dischargeTime, timeText(r->discharge));
            out.reference = r->reference;
            out.status = r->status;
            out.outcome = outcomeOf(r->status);
            return;
        }
    }
    out.kind = SMS_STORED_OTHER;
    copyText(out.text, entry.pdu);
}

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
        if (!vendor || std::strcmp(vendor, SMS_VENDOR_TEXT) != 0) {
            setLastError("the vendor text is not this library's");
            return 0;
        }
        // One modem at a time: a new connection replaces the open one.
        closeSession();
        keepSimInfo({}, -1);
        const std::string path = devicePathFor(port);
        if (path.empty()) {
            setLastError("port " + std::to_string(port) + " has no device");
            return 0;
        }
        if (speed <= 0) {
            setLastError(path + ": unsupported speed " + std::to_string(speed));
            return 0;
        }
        sms::ConnectInfo info;
        std::string error;
        gSession = sms::ModemSession::open(path, speed, info, error, {}, sms::ConnectOptions{gPin});
        keepSimInfo(info.sim, port);
        if (!gSession) {
            setLastError(error);
            return 0;
        }
        clearLastError();
        gChip = info.chip;
        if (chip)
            *chip = gChip.data();
        if (extra)
            *extra = info.rssi;
        return 1;
    } catch (...) {
        gSession.reset();
        setLastError(kOutOfMemory);
        return 0;
    }
}

extern "C" int32_t Sms_ConnectionScan(const char* vendor, const int32_t* ports, int32_t count, int32_t speed,
                                      char** chip, int32_t* extra, int32_t* connectedPort) {
    try {
        std::lock_guard lock(gMutex);
        gChip.clear();
        if (chip)
            *chip = nullptr;
        if (extra)
            *extra = 99;
        if (connectedPort)
            *connectedPort = -1;
        if (!vendor || std::strcmp(vendor, SMS_VENDOR_TEXT) != 0) {
            setLastError("the vendor text is not this library's");
            return 0;
        }
        closeSession();
        keepSimInfo({}, -1);
        if (!ports || count < 1 || count > SMS_SCAN_PORTS) {
            setLastError(!ports ? std::string("no ports to scan")
                                : "a scan takes 1 to " + std::to_string(SMS_SCAN_PORTS) + " ports, not " +
                                      std::to_string(count));
            return 0;
        }
        // Each port's reason as a connect on it alone would give it.
        std::vector<std::string> reasons(static_cast<std::size_t>(count));
        std::vector<std::string> paths;
        std::vector<std::size_t> placeOf;  // of each path among the ports given
        for (std::size_t i = 0; i < reasons.size(); ++i) {
            const std::string path = devicePathFor(ports[i]);
            if (path.empty()) {
                reasons[i] = "port " + std::to_string(ports[i]) + " has no device";
                continue;
            }
            paths.push_back(path);
            placeOf.push_back(i);
        }
        sms::ScanResult scan = sms::scanPorts(paths, speed, {}, sms::ConnectOptions{gPin});
        if (scan.pinDropped)
            gPin.clear();
        if (scan.session)
            keepSimInfo(scan.info.sim, ports[placeOf[scan.index]]);
        else if (scan.firstAnswered)
            keepSimInfo(scan.firstAnsweredSim, ports[placeOf[*scan.firstAnswered]]);
        if (scan.session) {
            gSession = std::move(scan.session);
            clearLastError();
            gChip = scan.info.chip;
            if (chip)
                *chip = gChip.data();
            if (extra)
                *extra = scan.info.rssi;
            if (connectedPort)
                *connectedPort = ports[placeOf[scan.index]];
            return 1;
        }
        for (std::size_t k = 0; k < paths.size(); ++k)
            reasons[placeOf[k]] = scan.reasons[k];
        // The first port is the one the caller chose itself: its reason is the one to tell.
        setLastError(reasons.front());
        return 0;
    } catch (...) {
        gSession.reset();
        setLastError(kOutOfMemory);
        return 0;
    }
}

extern "C" int32_t Sms_Indications(void) {
    try {
        std::lock_guard lock(gMutex);
        return gSession ? gSession->indications() : 0;
    } catch (...) {
        return 0;
    }
}

extern "C" int32_t Sms_Send(const char* number, const char* text) {
    std::unique_lock lock(gMutex, std::defer_lock);
    try {
        lock.lock();
        gLastReferences.clear();
        clearLastCause();
        if (!gSession) {
            setLastError(kNotOpen);
            return SMS_NOT_CONNECTED;
        }
        gSession->setStatusReports(gStatusReports);
        gSession->setServiceCentre(gServiceCentre);
        const auto result = gSession->send(number ? number : "", text ? text : "", &gStopSending);
        notePinDropped();
        gLastReferences = gSession->lastReferences();
        if (result == sms::SendResult::Sent)
            clearLastError();
        else
            setLastError(gSession->lastError());
        if (result == sms::SendResult::Failed)
            setLastCause(gSession->lastCause());
        // A modem that went away or fell silent leaves nothing to send on: the
        // caller connects again.
        if (!gSession->alive())
            closeSession();
        return static_cast<int32_t>(result);
    } catch (...) {
        // Without the lock the reason cannot be set: another call may be using it.
        if (!lock.owns_lock())
            return SMS_NOT_CONNECTED;
        // Out of memory half way: what was written may have gone out.
        const bool handedOver = gSession && gSession->handedOver();
        gSession.reset();
        setLastError(kOutOfMemory);
        return handedOver ? SMS_UNCONFIRMED : SMS_NOT_CONNECTED;
    }
}

extern "C" void Sms_StopSending(int32_t stop) {
    gStopSending.store(stop != 0, std::memory_order_relaxed);
}

extern "C" int32_t Sms_Disconnection(void) {
    try {
        std::lock_guard lock(gMutex);
        closeSession();
    } catch (...) {
        gSession.reset();
    }
    return 1;
}

extern "C" void Sms_SetStatusReports(int32_t on) {
    try {
        std::lock_guard lock(gMutex);
        gStatusReports = on != 0;
    } catch (...) {
    }
}

extern "C" int32_t Sms_LastReferences(int32_t* refs, int32_t max) {
    try {
        std::lock_guard lock(gMutex);
        const auto count = static_cast<int32_t>(gLastReferences.size());
        for (int32_t i = 0; refs && i < max && i < count; ++i)
            refs[i] = gLastReferences[static_cast<std::size_t>(i)];
        return count;
    } catch (...) {
        return 0;
    }
}

extern "C" int32_t Sms_Poll(SmsEvent* events, int32_t max) {
    try {
        std::lock_guard lock(gMutex);
        const std::size_t room = events && max > 0 ? static_cast<std::size_t>(max) : 0;
        std::size_t written = 0;
        while (written < room && !gLeftEvents.empty()) {
            fill(events[written++], gLeftEvents.front());
            gLeftEvents.pop_front();
        }
        if (!gSession) {
            if (written > 0 || !gLeftEvents.empty()) {
                clearLastError();
                return static_cast<int32_t>(written);
            }
            setLastError(kNotOpen);
            return SMS_NOT_CONNECTED;
        }
        clearLastError();
        if (written < room) {
            for (const sms::ModemEvent& e : gSession->poll(room - written))
                fill(events[written++], e);
        } else {
            gSession->poll(0);
        }
        if (!gSession->alive())
            closeSession();
        return static_cast<int32_t>(written);
    } catch (...) {
        return 0;
    }
}

extern "C" int32_t Sms_ListMessages(SmsStored* out, int32_t max) {
    try {
        std::lock_guard lock(gMutex);
        if (!gSession) {
            setLastError(kNotOpen);
            return SMS_NOT_CONNECTED;
        }
        std::vector<sms::at::CmglEntry> entries;
        if (const int32_t failed = storeAnswer(gSession->list(entries)))
            return failed;
        const std::size_t room = out && max > 0 ? static_cast<std::size_t>(max) : 0;
        for (std::size_t i = 0; i < entries.size() && i < room; ++i)
            fill(out[i], entries[i]);
        return static_cast<int32_t>(entries.size());
    } catch (...) {
        setLastError("out of memory");
        return SMS_REFUSED;
    }
}

extern "C" int32_t Sms_DeleteMessage(int32_t index) {
    try {
        std::lock_guard lock(gMutex);
        if (!gSession) {
            setLastError(kNotOpen);
            return SMS_NOT_CONNECTED;
        }
        if (index < 0 || index > 65535) {
            setLastError("index " + std::to_string(index) + " is outside 0..65535");
            return SMS_REFUSED;
        }
        if (const int32_t failed = storeAnswer(gSession->remove(index)))
            return failed;
        return 1;
    } catch (...) {
        setLastError("out of memory");
        return SMS_REFUSED;
    }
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

extern "C" int32_t Sms_LastCause(SmsCause* cause) {
    try {
        std::lock_guard lock(gMutex);
        if (cause)
            *cause = gLastCause;
        return gLastCause.kind;
    } catch (...) {
        return SMS_CAUSE_NONE;
    }
}

extern "C" int32_t Sms_LastError(char* buf, int32_t size) {
    try {
        std::lock_guard lock(gMutex);
        const std::string_view why(gLastError);
        if (buf && size > 0)
            copyText(buf, static_cast<std::size_t>(size), why);
        return static_cast<int32_t>(why.size());
    } catch (...) {
        if (buf && size > 0)
            buf[0] = '\0';
        return 0;
    }
}

extern "C" int32_t Sms_SimInfo(SmsSimInfo* info) {
    try {
        std::lock_guard lock(gMutex);
        if (info)
            *info = gSimInfo;
        return gSimInfo.connect;
    } catch (...) {
        return SMS_CONNECT_OK;
    }
}

extern "C" void Sms_SetPin(const char* pin) {
    try {
        std::lock_guard lock(gMutex);
        // What a SIM could not take is no PIN at all.
        const std::string_view given = pin ? std::string_view(pin) : std::string_view();
        gPin = sms::validPin(given) ? std::string(given) : std::string();
    } catch (...) {
    }
}

extern "C" int32_t Sms_NetworkStatus(SmsNetwork* net) {
    try {
        std::lock_guard lock(gMutex);
        if (net) {
            std::memset(net, 0, sizeof *net);
            net->registration = -1;
            net->rssi = 99;
            net->act = -1;
        }
        if (!gSession) {
            setLastError(kNotOpen);
            return SMS_NOT_CONNECTED;
        }
        sms::NetworkReport report;
        if (const int32_t failed = storeAnswer(gSession->network(report)))
            return failed;
        if (net) {
            net->registration = report.registration;
            net->registered = report.registered ? 1 : 0;
            net->rssi = report.rssi;
            net->dbm = report.dbm;
            net->act = report.act;
            copyText(net->operatorName, report.operatorName);
            copyText(net->technology, report.technology);
        }
        return 1;
    } catch (...) {
        setLastError("out of memory");
        return SMS_REFUSED;
    }
}

extern "C" int32_t Sms_SetServiceCentre(const char* address) {
    try {
        std::lock_guard lock(gMutex);
        if (!address || !*address) {
            gServiceCentre.clear();
            return 1;
        }
        const auto normalised = sms::pdu::normaliseNumber(address);
        if (!normalised)
            return 0;
        gServiceCentre = *normalised;
        return 1;
    } catch (...) {
        return 0;
    }
}
