#include "tools/modemsim/record_printer.h"

#include <cstdio>

namespace modemsim {

std::string oneLine(const std::string& text) {
    std::string s;
    for (char c : text) {
        if (c == '\n')
            s += "\\n";
        else if (c == '\r')
            s += "\\r";
        else if (c == '\\')
            s += "\\\\";
        else if (c == '\0')
            s += "\\0";
        else
            s += c;
    }
    return s;
}

namespace {

void messageLine(const char* what, const Received& m) {
    const std::string via = m.serviceCentre.empty() ? std::string() : " via " + m.serviceCentre;
    std::printf("%s to %s (%d part%s)%s: %s\n", what, m.number.c_str(), m.parts, m.parts == 1 ? "" : "s",
                via.c_str(), oneLine(m.text).c_str());
}

std::string pinLine(const PinEntry& e) {
    switch (e.kind) {
        case PinEntry::Kind::PinAccepted:
            return "pin accepted";
        case PinEntry::Kind::PinRefused:
            return "pin refused (" + std::to_string(e.triesLeft) + (e.triesLeft == 1 ? " try" : " tries") +
                   " left)";
        case PinEntry::Kind::PukEntered:
            break;
    }
    return "puk entered";
}

std::string routeOf(const Report& r) {
    switch (r.route) {
        case ReportRoute::Direct:
            return "direct";
        case ReportRoute::Stored:
            return "stored at " + std::to_string(r.index);
        case ReportRoute::NotRouted:
            break;
    }
    return "not routed";
}

}  // namespace

bool RecordPrinter::print() {
    for (const auto& m : sim_.takeReceived())
        messageLine("received", m);
    const auto unconfirmed = sim_.unconfirmed();
    for (; unconfirmedShown_ < unconfirmed.size(); ++unconfirmedShown_)
        messageLine("unconfirmed", unconfirmed[unconfirmedShown_]);
    const auto delivered = sim_.delivered();
    for (; deliveredShown_ < delivered.size(); ++deliveredShown_) {
        const auto& d = delivered[deliveredShown_];
        std::printf("stored at %d from %s (part %d/%d): %s\n", d.index, d.sender.c_str(), d.sequence, d.total,
                    oneLine(d.text).c_str());
    }
    const auto reports = sim_.reports();
    for (; reportsShown_ < reports.size(); ++reportsShown_) {
        const auto& r = reports[reportsShown_];
        std::printf("report on %d to %s: status %d (%s)\n", r.reference, r.recipient.c_str(), r.status,
                    routeOf(r).c_str());
    }
    const auto deleted = sim_.deleted();
    for (; deletedShown_ < deleted.size(); ++deletedShown_)
        std::printf("deleted %d\n", deleted[deletedShown_]);
    const auto refused = sim_.refused();
    for (; refusedShown_ < refused.size(); ++refusedShown_) {
        const auto& r = refused[refusedShown_];
        const std::string where = r.atCommand        ? "at AT+CMGS"
                                  : r.number.empty() ? "at the PDU"
                                                     : "to " + r.number;
        std::printf("refused %s: %s\n", where.c_str(), r.answer.c_str());
    }
    const auto pins = sim_.pinEntries();
    for (; pinEntriesShown_ < pins.size(); ++pinEntriesShown_)
        std::printf("%s\n", pinLine(pins[pinEntriesShown_]).c_str());
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace modemsim
