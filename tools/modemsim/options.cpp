#include "tools/modemsim/options.h"

#include <array>
#include <charconv>
#include <climits>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <getopt.h>

namespace modemsim {

void usage(std::FILE* to) {
    std::fputs(
        "usage: modemsim [options]\n"
        "A GSM modem in PDU mode on a pseudo-terminal. The first line printed is the\n"
        "device path; then one line for each of these as it happens:\n"
        "  received to NUMBER (N parts): TEXT     (CR, LF and \\ in TEXT shown as \\r \\n \\\\)\n"
        "  unconfirmed to NUMBER (N parts): TEXT  a PDU arrived but was never answered\n"
        "                                         (N: the parts that arrived)\n"
        "  stored at INDEX from SENDER (part I/N): TEXT   a part reached the SIM store\n"
        "  report on MR to NUMBER: status ST (direct|stored at INDEX|not routed)\n"
        "  deleted INDEX                          AT+CMGD emptied an entry\n"
        "  refused to NUMBER: ANSWER              a part's PDU was refused (ANSWER as\n"
        "                                         written: +CMS ERROR: 331, ERROR)\n"
        "  refused at AT+CMGS: ANSWER             refused before the prompt\n"
        "  refused at the PDU: ANSWER             a PDU that does not decode\n"
        "  pin accepted | pin refused (N tries left) | puk entered\n"
        "                                         a PIN or PUK entered at the SIM\n"
        "A message whose PDU named a service centre has \" via ADDRESS\" after (N parts).\n"
        "Runs until SIGINT or SIGTERM. SIGUSR1 unplugs the modem (the line goes, the\n"
        "link is removed) or plugs it in again (a new line, the link pointed at it, the\n"
        "modem as after power-on); SIGUSR2 makes it fall silent or answer again. Each\n"
        "change is reported on standard error.\n"
        "\n"
        "  --silent            answer nothing at all\n"
        "  --echo              echo commands until ATE0\n"
        "  --pin               the SIM asks for a PIN, any PIN (AT+CPIN? answers SIM PIN)\n"
        "  --sim-pin CODE      the SIM asks for the PIN CODE and takes no other\n"
        "  --pin-tries N       wrong PINs before it wants its PUK (0-10, default 3;\n"
        "                      each answers +CME ERROR: 16)\n"
        "  --sim-puk           the SIM wants its PUK (AT+CPIN=\"puk\",\"newpin\" is taken)\n"
        "  --no-sim            no SIM: AT+CPIN? answers +CME ERROR: 10\n"
        "  --iccid DIGITS      the SIM's ICCID, 10 to 20 digits (AT+CRSM of EF ICCID,\n"
        "                      AT+CCID, AT+ICCID)\n"
        "  --no-crsm           AT+CRSM is unknown (ERROR)\n"
        "  --no-ccid           AT+CCID and AT+ICCID are unknown (ERROR)\n"
        "  --sim-busy MS       once the PIN is taken, the SIM's store answers +CMS ERROR:\n"
        "                      314 for MS milliseconds\n"
        "  --imei DIGITS       the AT+CGSN answer, 14 to 17 digits\n"
        "  --fail-send K       the K-th AT+CMGS answers +CMS ERROR after its PDU\n"
        "  --cms-error N       the error code for --fail-send (default 500)\n"
        "  --refuse CODE       refuse every part's PDU with +CMS ERROR: CODE (ERROR:\n"
        "                      a plain ERROR) until \"refuse off\" (see --commands)\n"
        "  --delay MS          wait MS milliseconds before every answer\n"
        "  --network-delay MS  and MS more before the answer to a PDU (the network's)\n"
        "  --line-rate BPS     take the time of a BPS bit/s line for every byte\n"
        "  --hangup-on-send K  close the line when the PDU of the K-th AT+CMGS arrives\n"
        "  --silent-after-pdu K  take the K-th AT+CMGS's PDU, then answer nothing\n"
        "                      until SIGUSR2 (twice) or SIGUSR1 (twice)\n"
        "  --text-mode         AT+CMGF is 1 at power-on: sends refused until AT+CMGF=0\n"
        "  --garbage           noise bytes and broken lines between answers\n"
        "  --unsolicited       RING, +CMTI and +CREG lines between answers\n"
        "  --model TEXT        the AT+CGMM answer\n"
        "  --signal N          the AT+CSQ signal quality (0-31, 99; default 21)\n"
        "  --network STATE     home (default), roaming, searching, not-searching,\n"
        "                      denied or unknown (AT+CREG?, AT+CEREG?); while not\n"
        "                      registered, PDUs are refused with +CMS ERROR: 331\n"
        "  --operator NAME     the AT+COPS? operator (default MODEMSIM)\n"
        "  --act N             the AT+COPS? access technology (0-13, default 0 GSM)\n"
        "  --no-eps            AT+CEREG is unknown (ERROR)\n"
        "  --no-compound-lines a line of several commands (AT+CREG?;+CSQ) answers ERROR\n"
        "  --link PATH         also make PATH a symbolic link to the device\n"
        "  --store N           the SIM store holds N messages (1-255, default 30)\n"
        "  --cnmi KIND         what AT+CNMI takes: full (default), stored (reports only\n"
        "                      stored, +CDSI), messages (no reports), none (unknown)\n"
        "  --report-status LIST  TP-ST of the reports for each part that asks for one,\n"
        "                      comma-separated, in order (default 0; \"none\": no report)\n"
        "  --report-delay MS   wait MS milliseconds before each report\n"
        "  --dialect NAMES     speak as some real modems do (several, or a comma list):\n"
        "                      sticky-echo (ATE0 leaves echo on), bare-prompt (\">\"\n"
        "                      without its space), blank-line-prompt (an empty line\n"
        "                      before \"> \"), blank-line-after-cmgs (one between\n"
        "                      \"+CMGS:\" and OK), banners (start-up and status lines\n"
        "                      at any time, also inside answers), reboot (echo on and\n"
        "                      text mode at power-on; restarts once the line is quiet\n"
        "                      after a part it took), word-errors (+CMS ERROR and +CME\n"
        "                      ERROR in words), empty-csca (no service centre on the\n"
        "                      SIM: +CSCA: \"\",145, PDUs without one refused with 330)\n"
        "  --restart-silence MS  a restart keeps the modem silent MS milliseconds (500)\n"
        "  --restart-quiet MS  reboot: restart once the line is quiet MS ms (300)\n"
        "  --commands          read commands from standard input, one a line:\n"
        "                      deliver [--ucs2|--gsm7|--8bit] [--ref16] [--ref=N]\n"
        "                        [--order=3,1,2] [--delay=MS] [--gap=MS] SENDER TEXT\n"
        "                      (TEXT to the end of the line, \\n, \\0 (U+0000) and \\\\\n"
        "                      as in the output; with --8bit TEXT is hex digits)\n"
        "                      refuse [--cme] [--at-command] [--count=K] [--to=NUMBER] CODE\n"
        "                        refuse sends with +CMS ERROR: CODE (--cme: +CME ERROR;\n"
        "                        CODE ERROR: a plain ERROR) at the PDU (--at-command: at\n"
        "                        AT+CMGS, before the prompt), K sends (default: until\n"
        "                        refuse off), only to NUMBER (not with --at-command);\n"
        "                        one per number and step stands, a new one replaces it\n"
        "                      refuse off   every refusal ends\n"
        "                      restart      the modem restarts now (see --dialect reboot)\n"
        "                      network STATE   as --network, from now on\n"
        "                      signal N        as --signal\n"
        "                      operator NAME   as --operator (NAME to the end of the line)\n"
        "  --exit-on-eof       end when standard input ends\n"
        "  --help              this text\n",
        to);
}

bool parseInt(const char* s, int low, int high, int& out) {
    std::string_view v(s);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < low || n > high)
        return false;
    out = n;
    return true;
}

bool validOperatorName(std::string_view name) {
    return !name.empty() && name.size() <= 32 && name.find_first_of("\"\r\n") == std::string_view::npos;
}

bool parseRefusalCode(const char* s, int& out) {
    const std::string_view v(s);
    if (v.size() == 5) {
        std::string upper(v);
        for (char& c : upper)
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper == "ERROR") {
            out = -1;
            return true;
        }
    }
    return parseInt(s, 0, 65535, out);
}

namespace {

// Options that turn a behaviour on.
struct FlagOption {
    const char* name;
    bool Behaviour::*field;
};
constexpr std::array<FlagOption, 8> kFlags = {{
    {"silent", &Behaviour::silent},
    {"echo", &Behaviour::echo},
    {"pin", &Behaviour::requirePin},
    {"text-mode", &Behaviour::textModeAtPowerOn},
    {"garbage", &Behaviour::garbage},
    {"unsolicited", &Behaviour::unsolicited},
    {"sim-puk", &Behaviour::simPuk},
    {"no-sim", &Behaviour::noSim},
}};

// Options that turn something a modem has off.
constexpr std::array<FlagOption, 4> kWithout = {{
    {"no-crsm", &Behaviour::crsm},
    {"no-ccid", &Behaviour::ccid},
    {"no-eps", &Behaviour::eps},
    {"no-compound-lines", &Behaviour::compoundLines},
}};

// Options that set a number of the behaviour: its range, and what the
// option is said to take when its value is not in it.
struct NumberOption {
    const char* name;
    int low;
    int high;
    int Behaviour::*field;
    const char* takes;
};
constexpr std::array<NumberOption, 14> kNumbers = {{
    {"pin-tries", 0, 10, &Behaviour::pinTries, "0 to 10"},
    {"sim-busy", 0, 600000, &Behaviour::simBusyMs, "milliseconds from 0 to 600000"},
    {"act", 0, 13, &Behaviour::act, "an access technology from 0 to 13"},
    {"fail-send", 1, INT_MAX, &Behaviour::failSend, "a positive number"},
    {"cms-error", 0, 999, &Behaviour::cmsError, "a number from 0 to 999"},
    {"delay", 0, 600000, &Behaviour::answerDelayMs, "milliseconds from 0 to 600000"},
    {"network-delay", 0, 600000, &Behaviour::networkDelayMs, "milliseconds from 0 to 600000"},
    {"line-rate", 50, 4000000, &Behaviour::lineRate, "bit/s from 50 to 4000000"},
    {"hangup-on-send", 1, INT_MAX, &Behaviour::hangupOnSend, "a positive number"},
    {"silent-after-pdu", 1, INT_MAX, &Behaviour::silentAfterPdu, "a positive number"},
    {"store", 1, 255, &Behaviour::storeCapacity, "1 to 255"},
    {"report-delay", 0, 3600000, &Behaviour::reportDelayMs, "milliseconds from 0 to 3600000"},
    {"restart-silence", 0, 600000, &Behaviour::restartSilenceMs, "milliseconds from 0 to 600000"},
    {"restart-quiet", 0, 600000, &Behaviour::restartQuietMs, "milliseconds from 0 to 600000"},
}};

// The options of their own kind; getopt's codes for the two tables above
// follow them.
enum Other {
    Model = 1000,
    Signal,
    Link,
    Cnmi,
    ReportStatus,
    Refuse,
    DialectOption,
    Commands,
    ExitOnEof,
    Help,
    SimPin,
    Iccid,
    Imei,
    Network,
    Operator,
    FirstFlag
};
constexpr int kFirstWithout = FirstFlag + static_cast<int>(kFlags.size());
constexpr int kFirstNumber = kFirstWithout + static_cast<int>(kWithout.size());

std::vector<option> longOptions() {
    std::vector<option> options = {
        {"model", required_argument, nullptr, Model},
        {"signal", required_argument, nullptr, Signal},
        {"link", required_argument, nullptr, Link},
        {"cnmi", required_argument, nullptr, Cnmi},
        {"report-status", required_argument, nullptr, ReportStatus},
        {"refuse", required_argument, nullptr, Refuse},
        {"dialect", required_argument, nullptr, DialectOption},
        {"commands", no_argument, nullptr, Commands},
        {"exit-on-eof", no_argument, nullptr, ExitOnEof},
        {"help", no_argument, nullptr, Help},
        {"sim-pin", required_argument, nullptr, SimPin},
        {"iccid", required_argument, nullptr, Iccid},
        {"imei", required_argument, nullptr, Imei},
        {"network", required_argument, nullptr, Network},
        {"operator", required_argument, nullptr, Operator},
    };
    for (std::size_t i = 0; i < kFlags.size(); ++i)
        options.push_back({kFlags[i].name, no_argument, nullptr, FirstFlag + static_cast<int>(i)});
    for (std::size_t i = 0; i < kWithout.size(); ++i)
        options.push_back({kWithout[i].name, no_argument, nullptr, kFirstWithout + static_cast<int>(i)});
    for (std::size_t i = 0; i < kNumbers.size(); ++i)
        options.push_back({kNumbers[i].name, required_argument, nullptr, kFirstNumber + static_cast<int>(i)});
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

std::optional<CnmiSupport> cnmiKind(std::string_view name) {
    static constexpr std::pair<std::string_view, CnmiSupport> kKinds[] = {
        {"full", CnmiSupport::Full},
        {"stored", CnmiSupport::StoredReports},
        {"messages", CnmiSupport::MessagesOnly},
        {"none", CnmiSupport::None},
    };
    for (const auto& [kindName, kind] : kKinds)
        if (name == kindName)
            return kind;
    return std::nullopt;
}

// "none" (no report ever) or TP-ST values, comma-separated.
std::optional<std::vector<int>> reportStatuses(const char* list) {
    std::vector<int> statuses;
    if (std::string_view(list) == "none")
        return statuses;
    std::stringstream items{std::string(list)};
    std::string item;
    while (std::getline(items, item, ',')) {
        int st = 0;
        if (!parseInt(item.c_str(), 0, 255, st))
            return std::nullopt;
        statuses.push_back(st);
    }
    if (statuses.empty())
        return std::nullopt;
    return statuses;
}

// `s` is `low` to `high` decimal digits.
bool digits(std::string_view s, std::size_t low, std::size_t high) {
    return s.size() >= low && s.size() <= high && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// One option of its own kind with its value; what is wrong with it, or nothing.
const char* otherOption(int opt, const char* value, Options& o) {
    Behaviour& b = o.behaviour;
    switch (opt) {
        case Model:
            b.model = value;
            if (b.model.empty() || b.model.find_first_of("\r\n") != std::string::npos)
                return "--model takes one non-empty line";
            return nullptr;
        case Signal:
            if (!parseInt(value, 0, 99, b.signal) || (b.signal > 31 && b.signal != 99))
                return "--signal takes 0 to 31 or 99";
            return nullptr;
        case Link:
            o.link = value;
            if (o.link.empty())
                return "--link takes a path";
            return nullptr;
        case Cnmi: {
            const auto kind = cnmiKind(value);
            if (!kind)
                return "--cnmi takes full, stored, messages or none";
            b.cnmi = *kind;
            return nullptr;
        }
        case ReportStatus: {
            auto statuses = reportStatuses(value);
            if (!statuses)
                return "--report-status takes TP-ST values 0 to 255, comma-separated, or none";
            b.reportStatuses = std::move(*statuses);
            return nullptr;
        }
        case Refuse: {
            Refusal r;
            if (!parseRefusalCode(value, r.code))
                return "--refuse takes a code from 0 to 65535 or ERROR";
            o.refusals.assign(1, r);  // one for every number at the PDU: the last one given
            return nullptr;
        }
        case DialectOption: {
            std::stringstream names{std::string(value)};
            std::string name;
            bool any = false;
            while (std::getline(names, name, ',')) {
                const auto dialect = dialectNamed(name);
                if (!dialect)
                    return "--dialect takes sticky-echo, bare-prompt, blank-line-prompt, "
                           "blank-line-after-cmgs, banners, reboot, word-errors or empty-csca, "
                           "comma-separated";
                if (!b.speaks(*dialect))
                    b.dialects.push_back(*dialect);
                any = true;
            }
            return any ? nullptr : "--dialect takes a name";
        }
        case SimPin:
            b.simPin = value;
            return digits(b.simPin, 4, 8) ? nullptr : "--sim-pin takes 4 to 8 digits";
        case Iccid:
            b.iccid = value;
            return digits(b.iccid, 10, 20) ? nullptr : "--iccid takes 10 to 20 digits";
        case Imei:
            b.imei = value;
            return digits(b.imei, 14, 17) ? nullptr : "--imei takes 14 to 17 digits";
        case Network: {
            const auto state = networkNamed(value);
            if (!state)
                return "--network takes home, roaming, searching, not-searching, denied or unknown";
            b.network = *state;
            return nullptr;
        }
        case Operator:
            b.operatorName = value;
            if (!validOperatorName(b.operatorName))
                return "--operator takes a name of 1 to 32 characters without quotes or line ends";
            return nullptr;
        case Commands:
            o.commands = true;
            return nullptr;
        case ExitOnEof:
            o.exitOnEof = true;
            return nullptr;
        default:
            return "unknown option or missing value";
    }
}

int bad(const std::string& what) {
    std::fprintf(stderr, "modemsim: %s\n", what.c_str());
    usage(stderr);
    return 2;
}

}  // namespace

std::optional<int> parseOptions(int argc, char** argv, Options& o) {
    static const std::vector<option> options = longOptions();
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options.data(), nullptr)) != -1) {
        if (opt == Help) {
            usage(stdout);
            return 0;
        }
        if (opt >= FirstFlag && opt < kFirstWithout) {
            o.behaviour.*kFlags[opt - FirstFlag].field = true;
        } else if (opt >= kFirstWithout && opt < kFirstNumber) {
            o.behaviour.*kWithout[opt - kFirstWithout].field = false;
        } else if (opt >= kFirstNumber && opt < kFirstNumber + static_cast<int>(kNumbers.size())) {
            const NumberOption& n = kNumbers[opt - kFirstNumber];
            if (!parseInt(optarg, n.low, n.high, o.behaviour.*n.field))
                return bad(std::string("--") + n.name + " takes " + n.takes);
        } else if (const char* error = otherOption(opt, optarg, o)) {
            return bad(error);
        }
    }
    if (optind < argc)
        return bad("no arguments are taken besides options");
    return std::nullopt;
}

}  // namespace modemsim
