// The network as the modem tells it, and the pure readers of its answers:
// +CREG and +CEREG (3GPP TS 27.007 7.2, 10.1.22), +CSQ (8.5) and +COPS
// (7.3). No I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sms {

// As SmsNetwork of sms.h has it.
struct NetworkReport {
    int registration = -1;  // <stat> of +CREG, or of +CEREG when only that one is registered; -1 none
    bool registered = false;
    int rssi = 99;  // 0..31, 99 not known
    int dbm = 0;    // -113 + 2 * rssi, 0 when not known
    int act = -1;   // <AcT>, -1 not known
    std::string operatorName;
    std::string technology;  // "GSM", "UMTS", "LTE" ... of act; "" not known
};

// A <stat> that means registered: 1 home, 5 roaming, and for SMS only or
// with CSFB not preferred 6, 7, 9, 10 (27.007 7.2).
bool registeredStat(int stat);

// -113 + 2 * rssi dBm for 0..31 (0 is -113 or less, 31 is -51 or more); 0 for 99 or anything else.
int dbmOfRssi(int rssi);

// The radio of an <AcT> (27.007 7.3): "GSM", "EDGE", "UMTS", "HSPA", "LTE",
// "EC-GSM-IoT", "NB-IoT", "NR", "EN-DC"; "" for one not known.
std::string_view technologyOfAct(int act);

namespace at {

// +CREG: / +CEREG: with `prefix` naming which: the read form
// "<n>,<stat>[,<lac>,<ci>[,<AcT>...]]" and the unsolicited one
// "<stat>[,<lac>,<ci>[,<AcT>]]", numbers quoted or bare (a second field of
// one or two digits is <stat>, one of four hex digits <lac>).
struct Registration {
    int n = -1;  // -1: the unsolicited form
    int stat = 4;
    int act = -1;  // -1 when not given
};
std::optional<Registration> parseRegistration(std::string_view line, std::string_view prefix);

// +COPS: <mode>[,<format>,<oper>[,<AcT>]] (27.007 7.3).
struct Cops {
    int mode = 0;
    int format = -1;
    std::string oper;  // as the modem gives it (a name or digits), quotes off
    int act = -1;
};
std::optional<Cops> parseCopsRead(std::string_view line);

}  // namespace at

// The report from the information lines of AT+CREG?, AT+CEREG?, AT+CSQ and
// AT+COPS?, any of them, in any order (the last of each kind counts);
// lines of other kinds and lines that do not parse are left out.
NetworkReport networkReportOf(const std::vector<std::string>& lines);

}  // namespace sms
