#include "tools/modemsim/input_commands.h"

#include "tools/modemsim/options.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace modemsim {
namespace {

std::string unescape(std::string_view text) {
    std::string s;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            s += next == 'n' ? '\n' : next == 'r' ? '\r' : next == '0' ? '\0' : next;
        } else {
            s += text[i];
        }
    }
    return s;
}

std::optional<std::string> fromHexDigits(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (ec != std::errc() || end != hex.data() + i + 2)
            return std::nullopt;
        bytes += static_cast<char>(v);
    }
    return bytes;
}

// One option of deliver ("--ucs2", "--ref=5"); false when it is none.
bool deliverOption(std::string_view w, DeliverOptions& o, bool& hexData) {
    std::string_view v;
    auto value = [&](std::string_view flag) {
        if (w.substr(0, flag.size()) != flag)
            return false;
        v = w.substr(flag.size());
        return true;
    };
    auto integer = [&v](int high, int& out) { return parseInt(std::string(v).c_str(), 0, high, out); };
    if (w == "--ucs2") {
        o.coding = Coding::Ucs2;
    } else if (w == "--gsm7") {
        o.coding = Coding::Gsm7;
    } else if (w == "--8bit") {
        o.coding = Coding::Eight;
        hexData = true;
    } else if (w == "--ref16") {
        o.reference16 = true;
    } else if (value("--ref=")) {
        return integer(65535, o.reference);
    } else if (value("--delay=")) {
        return integer(3600000, o.delayMs);
    } else if (value("--gap=")) {
        return integer(3600000, o.gapMs);
    } else if (value("--order=")) {
        std::stringstream list{std::string(v)};
        std::string item;
        bool ok = true;
        while (ok && std::getline(list, item, ',')) {
            int n = 0;
            ok = parseInt(item.c_str(), 1, 255, n);
            o.order.push_back(n);
        }
        return ok;
    } else {
        return false;
    }
    return true;
}

// The refusals of "refuse ..." after the verb: true with `said` telling what
// the modem does now, false with `said` telling what is wrong.
bool refuseCommand(ModemSim& sim, const std::vector<std::string_view>& words, std::string& said) {
    if (words.size() == 1 && words[0] == "off") {
        sim.clearRefusals();
        said = "refusals off";
        return true;
    }
    Refusal r;
    bool haveCode = false;
    for (const std::string_view w : words) {
        if (w == "--cme") {
            r.cme = true;
        } else if (w == "--at-command") {
            r.atCommand = true;
        } else if (w.substr(0, 8) == "--count=") {
            if (!parseInt(std::string(w.substr(8)).c_str(), 1, INT_MAX, r.count)) {
                said = "--count takes a positive number";
                return false;
            }
        } else if (w.substr(0, 5) == "--to=") {
            r.number = std::string(w.substr(5));
            if (r.number.empty()) {
                said = "--to takes a number";
                return false;
            }
        } else if (!haveCode && w.substr(0, 2) != "--") {
            if (!parseRefusalCode(std::string(w).c_str(), r.code)) {
                said = "refuse takes a code from 0 to 65535 or ERROR, not " + std::string(w);
                return false;
            }
            haveCode = true;
        } else {
            said = "bad option: " + std::string(w);
            return false;
        }
    }
    if (!haveCode) {
        said = "refuse [--cme] [--at-command] [--count=K] [--to=NUMBER] CODE, or refuse off";
        return false;
    }
    try {
        sim.refuse(r);
    } catch (const std::invalid_argument& e) {
        said = e.what();
        return false;
    }
    said = describe(r);
    return true;
}

}  // namespace

std::string describe(const Refusal& r) {
    std::string s = r.atCommand ? "refusing AT+CMGS" : "refusing the PDU";
    if (!r.number.empty())
        s += " to " + r.number;
    s += " with ";
    s += r.code < 0 ? std::string("ERROR")
                    : (r.cme ? "+CME ERROR: " : "+CMS ERROR: ") + std::to_string(r.code);
    s += r.count > 0 ? ", " + std::to_string(r.count) + (r.count == 1 ? " send" : " sends")
                     : ", until refuse off";
    return s;
}

bool runInputCommand(ModemSim& sim, std::string_view line, std::string& said) {
    said.clear();
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    auto word = [&line]() {
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        const std::size_t end = std::min(line.find(' '), line.size());
        std::string_view w = line.substr(0, end);
        line.remove_prefix(end);
        return w;
    };
    const std::string_view verb = word();
    if (verb.empty())
        return true;
    if (verb == "refuse") {
        std::vector<std::string_view> words;
        for (std::string_view w = word(); !w.empty(); w = word())
            words.push_back(w);
        return refuseCommand(sim, words, said);
    }
    if (verb == "restart") {
        if (!word().empty()) {
            said = "restart takes nothing after it";
            return false;
        }
        sim.restart();
        said = "restarting";
        return true;
    }
    if (verb == "network") {
        const std::string_view name = word();
        const auto state = networkNamed(name);
        if (!state || !word().empty()) {
            said = "network takes home, roaming, searching, not-searching, denied or unknown";
            return false;
        }
        sim.setNetwork(*state);
        said = "network " + std::string(name);
        return true;
    }
    if (verb == "signal") {
        const std::string value(word());
        int rssi = 0;
        if (!parseInt(value.c_str(), 0, 99, rssi) || (rssi > 31 && rssi != 99) || !word().empty()) {
            said = "signal takes 0 to 31 or 99";
            return false;
        }
        sim.setSignal(rssi);
        said = "signal " + value;
        return true;
    }
    if (verb == "operator") {
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        const std::string name(line);
        if (!validOperatorName(name)) {
            said = "operator takes a name of 1 to 32 characters without quotes";
            return false;
        }
        sim.setOperatorName(name);
        said = "operator " + name;
        return true;
    }
    if (verb != "deliver") {
        said = "unknown command: " + std::string(verb);
        return false;
    }
    DeliverOptions o;
    bool hexData = false;
    std::string_view w;
    for (w = word(); w.substr(0, 2) == "--"; w = word()) {
        if (!deliverOption(w, o, hexData)) {
            said = "bad option: " + std::string(w);
            return false;
        }
    }
    const std::string sender(w);
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    std::string text = unescape(line);
    if (hexData) {
        const auto bytes = fromHexDigits(text);
        if (!bytes) {
            said = "--8bit takes hex digits";
            return false;
        }
        text = *bytes;
    }
    if (sender.empty() || sim.deliver(sender, text, o) == 0) {
        said = "cannot deliver that (sender, text or --order)";
        return false;
    }
    return true;
}

}  // namespace modemsim
