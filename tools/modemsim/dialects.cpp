/*
 * Turns dialect names into Dialect values and back, and lists every dialect in the order of the
 * name table. Behaviour::speaks tells whether a behaviour has a given dialect. The remaining
 * functions supply text a modem sends unasked: the framed start-up lines, a cycle of banner lines
 * that holds back SIM-ready lines while the SIM is not ready, and the verbose words for +CMS ERROR
 * codes. All lookups are linear scans of small constant tables.
 */
#include "tools/modemsim/dialects.h"

#include "tools/modemsim/ModemSim.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace modemsim {
namespace {

// The one table that both name lookups and everyDialect walk: a Dialect left out here has no name,
// cannot be chosen by name and is missing from everyDialect's list.
constexpr std::pair<Dialect, std::string_view> kNames[] = {
    {Dialect::StickyEcho, "sticky-echo"},
    {Dialect::BarePrompt, "bare-prompt"},
    {Dialect::BlankLinePrompt, "blank-line-prompt"},
    {Dialect::BlankLineAfterCmgs, "blank-line-after-cmgs"},
    {Dialect::Banners, "banners"},
    {Dialect::Reboot, "reboot"},
    {Dialect::WordErrors, "word-errors"},
    {Dialect::EmptyCsca, "empty-csca"},
};

// What modems of several makers say unasked: at start-up (RDY, +CPIN:
// READY, Call Ready, SMS Ready, ^SYSSTART, +PBREADY) and about the signal,
// the network and the modem now and then (^BOOT, ^RSSI, ^MODE, +QIND).
constexpr std::string_view kBanners[] = {
    "RDY",          "^RSSI:18",
    "+CPIN: READY", "^MODE:5,4",
    "SMS Ready",    "^BOOT:20952899,0,0,0,72",
    "Call Ready",   "+QIND: \"csq\",20,99",
    "^SYSSTART",    "+PBREADY",
};

// One +CMS ERROR code with its words; cmsErrorWords returns the first entry whose code matches.
struct Words {
    int code;
    std::string_view words;
};

// As the standards write them, long forms and "(U)SIM" included.
constexpr Words kCmsWords[] = {
    {1, "Unassigned (unallocated) number"},
    {8, "Operator determined barring"},
    {10, "Call barred"},
    {17, "Network failure"},
    {21, "Short message transfer rejected"},
    {22, "Congestion"},
    {27, "Destination out of order"},
    {28, "Unidentified subscriber"},
    {29, "Facility rejected"},
    {30, "Unknown subscriber"},
    {38, "Network out of order"},
    {41, "Temporary failure"},
    {42, "Congestion"},
    {47, "Resources unavailable, unspecified"},
    {50, "Requested facility not subscribed"},
    {69, "Requested facility not implemented"},
    {81, "Invalid short message transfer reference value"},
    {95, "Semantically incorrect message"},
    {96, "Invalid mandatory information"},
    {97, "Message type non-existent or not implemented"},
    {111, "Protocol error, unspecified"},
    {127, "Interworking, unspecified"},
    {144, "Data coding scheme (alphabet) not supported"},
    {176, "TPDU not supported"},
    {192, "SC busy"},
    {193, "No SC subscription"},
    {194, "SC system failure"},
    {195, "Invalid SME address"},
    {196, "Destination SME barred"},
    {197, "SM Rejected-Duplicate SM"},
    {208, "(U)SIM SMS storage full"},
    {255, "Unspecified error cause"},
    {300, "ME failure"},
    {301, "SMS service of ME reserved"},
    {302, "operation not allowed"},
    {303, "operation not supported"},
    {304, "invalid PDU mode parameter"},
    {305, "invalid text mode parameter"},
    {310, "(U)SIM not inserted"},
    {311, "(U)SIM PIN required"},
    {312, "PH-(U)SIM PIN required"},
    {313, "(U)SIM failure"},
    {314, "(U)SIM busy"},
    {315, "(U)SIM wrong"},
    {316, "(U)SIM PUK required"},
    {317, "(U)SIM PIN2 required"},
    {318, "(U)SIM PUK2 required"},
    {320, "memory failure"},
    {321, "invalid memory index"},
    {322, "memory full"},
    {330, "SMSC address unknown"},
    {331, "no network service"},
    {500, "unknown error"},
};

}  // namespace

std::optional<Dialect> dialectNamed(std::string_view name) {
    for (const auto& [dialect, dialectText] : kNames)
        if (name == dialectText)
            return dialect;
    return std::nullopt;
}

std::string_view dialectName(Dialect dialect) {
    for (const auto& [d, name] : kNames)
        if (d == dialect)
            return name;
    // A dialect with no entry in kNames gets an empty view.
    return {};
}

const std::vector<Dialect>& everyDialect() {
    // Built once, on the first call, in kNames order; the returned reference stays valid for the
    // rest of the program.
    static const std::vector<Dialect> all = [] {
        std::vector<Dialect> v;
        for (const auto& [d, name] : kNames)
            v.push_back(d);
        return v;
    }();
    return all;
}

bool Behaviour::speaks(Dialect d) const {
    return std::find(dialects.begin(), dialects.end(), d) != dialects.end();
}

// Each line is framed as "\r\n...\r\n". An empty simCode leaves out the +CPIN line, and only
// "READY" adds Call Ready and SMS Ready. For example, "SIM PIN" gives RDY, +CFUN: 1 and +CPIN: SIM
// PIN, and nothing after them.
std::string startUpLines(std::string_view simCode) {
    std::string lines = "\r\nRDY\r\n\r\n+CFUN: 1\r\n";
    if (!simCode.empty())
        lines += "\r\n+CPIN: " + std::string(simCode) + "\r\n";
    if (simCode == "READY")
        lines += "\r\nCall Ready\r\n\r\nSMS Ready\r\n";
    return lines;
}

std::string_view bannerLine(unsigned n, bool simReady) {
    // n wraps around the ten banners. For example, n 12 picks index 2, "+CPIN: READY".
    const std::string_view line = kBanners[n % std::size(kBanners)];
    // These four lines announce a ready SIM. While the SIM is not ready, each is swapped for
    // "^RSSI:18", so n 12 then gives "^RSSI:18".
    const bool ofTheSim =
        line == "+CPIN: READY" || line == "SMS Ready" || line == "Call Ready" || line == "+PBREADY";
    return ofTheSim && !simReady ? "^RSSI:18" : line;
}

// A code not in kCmsWords, such as 9, gives an empty view.
std::string_view cmsErrorWords(int code) {
    for (const Words& w : kCmsWords)
        if (w.code == code)
            return w.words;
    return {};
}

}  // namespace modemsim
