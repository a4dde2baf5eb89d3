#include "modem/network_status.h"

#include <iterator>

#include "modem/at_parse.h"

namespace sms {
namespace {

// A number as +CREG and +COPS give it: bare, or quoted by some modems.
std::optional<int> numberField(std::string_view field) {
    return at::toInt(at::unquote(field));
}

// <n> and <stat> have one or two digits, quoted or bare; <lac> is four hex
// digits in quotes (27.007 7.2).
bool smallNumber(std::string_view field) {
    field = at::unquote(field);
    return !field.empty() && field.size() <= 2 &&
           field.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool registeredStat(int stat) {
    return stat == 1 || stat == 5 || stat == 6 || stat == 7 || stat == 9 || stat == 10;
}

int dbmOfRssi(int rssi) {
    return rssi >= 0 && rssi <= 31 ? -113 + 2 * rssi : 0;
}

std::string_view technologyOfAct(int act) {
    static constexpr std::string_view kNames[] = {
        "GSM",         // 0 GSM
        "GSM",         // 1 GSM Compact
        "UMTS",        // 2 UTRAN
        "EDGE",        // 3 GSM w/EGPRS
        "HSPA",        // 4 UTRAN w/HSDPA
        "HSPA",        // 5 UTRAN w/HSUPA
        "HSPA",        // 6 UTRAN w/HSDPA and HSUPA
        "LTE",         // 7 E-UTRAN
        "EC-GSM-IoT",  // 8
        "NB-IoT",      // 9 E-UTRAN (NB-S1 mode)
        "LTE",         // 10 E-UTRA connected to a 5GCN
        "NR",          // 11 NR connected to a 5GCN
        "NR",          // 12 NG-RAN
        "EN-DC",       // 13 E-UTRA-NR dual connectivity
    };
    if (act < 0 || act >= static_cast<int>(std::size(kNames)))
        return {};
    return kNames[act];
}

namespace at {

std::optional<Registration> parseRegistration(std::string_view line, std::string_view prefix) {
    line = trim(line);
    if (!startsWith(line, prefix))
        return std::nullopt;
    const auto fields = splitFields(line.substr(prefix.size()));
    Registration r;
    std::size_t statAt = 0;
    // "<n>,<stat>": a second field that is a small number. The unsolicited
    // form has the location's quoted hex there, or nothing.
    if (fields.size() >= 2 && smallNumber(fields[1])) {
        const auto n = numberField(fields[0]);
        if (!n || *n < 0 || *n > 5)
            return std::nullopt;
        r.n = *n;
        statAt = 1;
    }
    const auto stat = numberField(fields[statAt]);
    if (!stat || *stat < 0 || *stat > 11)
        return std::nullopt;
    r.stat = *stat;
    // <AcT> follows <lac> and <ci>.
    if (fields.size() > statAt + 3)
        if (const auto act = numberField(fields[statAt + 3]); act && *act >= 0 && *act <= 255)
            r.act = *act;
    return r;
}

std::optional<Cops> parseCopsRead(std::string_view line) {
    line = trim(line);
    if (!startsWith(line, "+COPS:"))
        return std::nullopt;
    const auto fields = splitFields(line.substr(6));
    const auto mode = numberField(fields[0]);
    if (!mode || *mode < 0 || *mode > 4)
        return std::nullopt;
    Cops c;
    c.mode = *mode;
    if (fields.size() >= 3) {
        const auto format = numberField(fields[1]);
        if (!format || *format < 0 || *format > 3)
            return std::nullopt;
        c.format = *format;
        c.oper = std::string(unquote(fields[2]));
    }
    if (fields.size() >= 4)
        if (const auto act = numberField(fields[3]); act && *act >= 0 && *act <= 255)
            c.act = *act;
    return c;
}

}  // namespace at

NetworkReport networkReportOf(const std::vector<std::string>& lines) {
    std::optional<at::Registration> creg;
    std::optional<at::Registration> cereg;
    std::optional<at::Csq> csq;
    std::optional<at::Cops> cops;
    for (const std::string& line : lines) {
        if (auto r = at::parseRegistration(line, "+CREG:"))
            creg = r;
        else if (auto e = at::parseRegistration(line, "+CEREG:"))
            cereg = e;
        else if (auto q = at::parseCsqExec(line))
            csq = q;
        else if (auto o = at::parseCopsRead(line))
            cops = std::move(o);
    }
    NetworkReport report;
    const at::Registration* chosen = creg ? &*creg : cereg ? &*cereg : nullptr;
    // An LTE modem may be registered for EPS and not circuit-switched.
    if (creg && cereg && !registeredStat(creg->stat) && registeredStat(cereg->stat))
        chosen = &*cereg;
    if (chosen) {
        report.registration = chosen->stat;
        report.registered = registeredStat(chosen->stat);
    }
    if (csq) {
        report.rssi = csq->rssi;
        report.dbm = dbmOfRssi(csq->rssi);
    }
    if (cops) {
        report.operatorName = cops->oper;
        report.act = cops->act;
    }
    if (report.act < 0 && chosen)
        report.act = chosen->act;
    report.technology = std::string(technologyOfAct(report.act));
    return report;
}

}  // namespace sms
