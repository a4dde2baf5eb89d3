// Any bytes from a modem, read as the answers of the SIM's and the
// network's questions (+CPINR, +CRSM of EF ICCID, +CCID, +CGSN, +CREG,
// +CEREG, +CSQ, +COPS): a result or nothing, in range, and no crash. The
// input is split into lines at CR and LF, as a reply's lines come.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modem/at_parse.h"
#include "modem/network_status.h"
#include "modem/sim_state.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool digitsOnly(const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\r' || input[i] == '\n') {
            if (i > start)
                lines.emplace_back(input.substr(start, i - start));
            start = i + 1;
        }
    }

    if (const auto tries = sms::at::parseCpinrExec(lines, "SIM PIN"))
        check(*tries >= 0 && *tries <= 255);
    for (const auto& iccid : {sms::at::parseCrsmIccid(lines), sms::at::parseCcidExec(lines)})
        if (iccid)
            check(iccid->size() >= 10 && iccid->size() <= 20 && digitsOnly(*iccid));
    if (const auto imei = sms::at::parseCgsnExec(lines))
        check(imei->size() >= 14 && imei->size() <= 17 && digitsOnly(*imei));
    if (const auto iccid = sms::at::iccidOfEfIccid(input))
        check(iccid->size() >= 10 && iccid->size() <= 20 && digitsOnly(*iccid));

    for (const std::string& line : lines) {
        for (const std::string_view prefix : {"+CREG:", "+CEREG:"}) {
            if (const auto r = sms::at::parseRegistration(line, prefix)) {
                check(r->stat >= 0 && r->stat <= 11);
                check(r->n >= -1 && r->n <= 5);
                check(r->act >= -1 && r->act <= 255);
            }
        }
        if (const auto c = sms::at::parseCopsRead(line))
            check(c->mode >= 0 && c->mode <= 4 && c->oper.size() <= line.size());
    }
    const sms::NetworkReport report = sms::networkReportOf(lines);
    check(report.registration >= -1 && report.registration <= 11);
    check(report.registered == sms::registeredStat(report.registration));
    check((report.rssi >= 0 && report.rssi <= 31) || report.rssi == 99);
    check(report.dbm == sms::dbmOfRssi(report.rssi));
    check(report.dbm == 0 || (report.dbm >= -113 && report.dbm <= -51));
    check(report.technology == sms::technologyOfAct(report.act));

    // The words of a refusal, as the SIM's answers classify them.
    for (const auto family : {sms::ErrorFamily::Cme, sms::ErrorFamily::Cms})
        (void)sms::simRefusalOf(family, -1, input);
    (void)sms::validPin(input);
    return 0;
}
