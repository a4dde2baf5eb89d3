#include "modem/port_scan.h"

#include <cstdlib>

#include "modem/port_probe.h"

namespace sms {
namespace {

// The device a path names, links followed; the path itself when it names none.
std::string deviceOf(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string device(resolved);
    std::free(resolved);
    return device;
}

}  // namespace

ScanResult scanPorts(const std::vector<std::string>& paths, int speed, AtTimeouts timeouts,
                     ConnectOptions options) {
    ScanResult result;
    result.reasons.resize(paths.size());
    // One probe line for each device, at the first place that names it.
    std::vector<std::string> devices;
    std::vector<std::string> lineFirstPath;
    std::vector<std::size_t> lineOf(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string device = deviceOf(paths[i]);
        std::size_t k = 0;
        while (k < devices.size() && devices[k] != device)
            ++k;
        if (k == devices.size()) {
            devices.push_back(device);
            lineFirstPath.push_back(paths[i]);
        }
        lineOf[i] = k;
    }

    PortProbe probe(lineFirstPath, speed, timeouts);
    std::vector<std::string> lineReason(devices.size());
    std::vector<bool> tried(devices.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::size_t k = lineOf[i];
        if (tried[k]) {
            result.reasons[i] = lineReason[k];
            continue;
        }
        tried[k] = true;
        if (!probe.settle(k)) {
            lineReason[k] = result.reasons[i] = probe.reason(k);
            continue;
        }
        ConnectInfo info;
        std::string error;
        std::unique_ptr<ModemSession> session =
            ModemSession::openProbed(probe.take(k), probe.rssi(k), info, error, timeouts, options);
        if (!result.firstAnswered) {
            result.firstAnswered = i;
            result.firstAnsweredSim = info.sim;
        }
        if (info.sim.dropPin) {
            options.pin.clear();
            result.pinDropped = true;
        }
        if (session) {
            result.session = std::move(session);
            result.index = i;
            result.info = std::move(info);
            return result;
        }
        lineReason[k] = result.reasons[i] = error;
    }
    return result;
}

}  // namespace sms
