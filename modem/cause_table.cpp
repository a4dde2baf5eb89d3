#include "modem/cause_table.h"

#include <algorithm>
#include <array>
#include <climits>

namespace sms {
namespace {

constexpr CauseKind M = CauseKind::Message;
constexpr CauseKind T = CauseKind::Temporary;
constexpr CauseKind L = CauseKind::Line;

constexpr CauseRow one(int code, CauseKind kind, std::string_view words) {
    return {code, code, kind, words};
}

// Where the standard leaves the choice, a fault that may be the modem's, the
// SIM's or the network's is never taken for the message's: a message that is
// failed for good cannot come back by itself, while one that waits costs a
// try later. A cause that can belong to one message only is not taken for
// the line's either: the line's stop the queue, and the same message would
// stop it again at every try.
constexpr std::array kCms = {
    // TS 24.011 Annex E.2 (RP-cause, mobile originating), 8.1.4.2 (CP-cause).
    one(1, M, "unassigned number"),
    // Barring by the operator or the subscription applies per destination
    // (international, premium rate ...): other messages may go.
    one(8, M, "operator determined barring"), one(10, M, "call barred"),
    // CP-cause: the network could not serve the request (a fault in MAP):
    // the network's own failure, as 38.
    one(17, L, "network failure"), one(21, M, "short message transfer rejected"),
    // As an RP-cause 22 is "memory capacity exceeded" of a mobile terminated
    // transfer, which a send never meets; as the CP-cause a modem passes on
    // to a send it is congestion.
    one(22, T, "congestion"),
    // The destination's interface is not working (a phone off line, or the
    // service centre unreachable): temporary, for it may be this
    // destination alone.
    one(27, T, "destination out of order"),
    // The network does not know the sender's IMSI (TS 23.040 also maps "not
    // a subscriber of the service centre" here): the SIM's, not the message's.
    one(28, L, "unidentified subscriber"), one(29, M, "facility rejected"),
    // The number is allocated to no subscriber: as 1.
    one(30, M, "unknown subscriber"), one(38, L, "network out of order"), one(41, T, "temporary failure"),
    one(42, T, "congestion"), one(47, T, "resources unavailable, unspecified"),
    // Short messages are not part of the SIM's subscription (TS 23.040 maps
    // "teleservice not provisioned" here): no message can go.
    one(50, L, "requested facility not subscribed"), one(69, M, "requested facility not implemented"),
    // 81 and 95..111 are faults of the relay protocol between the modem and
    // the network, which the modem builds around the message: the message's
    // own faults come as TP-FCS below or as 304. A later try is a new
    // transfer.
    one(81, T, "invalid short message transfer reference value"),
    one(95, T, "semantically incorrect message"), one(96, T, "invalid mandatory information"),
    one(97, T, "message type non-existent or not implemented"),
    one(98, T, "message not compatible with short message protocol state"),
    one(99, T, "information element non-existent or not implemented"),
    one(111, T, "protocol error, unspecified"), one(127, T, "interworking, unspecified"),

    // TS 23.040 9.2.3.22 (TP-FCS): what the service centre says of the
    // message it was given.
    one(128, M, "telematic interworking not supported"), one(129, M, "short message type 0 not supported"),
    one(130, M, "cannot replace short message"), one(143, M, "unspecified TP-PID error"),
    one(144, M, "data coding scheme not supported"), one(145, M, "message class not supported"),
    one(159, M, "unspecified TP-DCS error"), one(160, M, "command cannot be actioned"),
    one(161, M, "command unsupported"), one(175, M, "unspecified TP-Command error"),
    one(176, M, "TPDU not supported"), one(192, T, "SC busy"), one(193, L, "no SC subscription"),
    one(194, L, "SC system failure"), one(195, M, "invalid SME address"),
    one(196, M, "destination SME barred"),
    // The service centre holds this message already: sending it again could
    // only make a second copy.
    one(197, M, "SM rejected-duplicate SM"), one(198, M, "TP-VPF not supported"),
    one(199, M, "TP-VP not supported"),
    // 208..213 are errors of the mobile station itself: the modem and its SIM.
    one(208, L, "SIM SMS storage full"), one(209, L, "no SMS storage capability in SIM"),
    one(210, L, "error in MS"), one(211, L, "memory capacity exceeded"),
    one(212, L, "SIM application toolkit busy"), one(213, L, "SIM data download error"),
    CauseRow{224, 254, T, {}},  // specific to an application: unknown to us
    one(255, T, "unspecified error cause"),

    // TS 27.005 3.2.5: the modem's own answers.
    one(300, L, "ME failure"), one(301, L, "SMS service of ME reserved"),
    // To AT+CMGS these speak of the modem's state or abilities (not in PDU
    // mode, busy): no message can go.
    one(302, L, "operation not allowed"), one(303, L, "operation not supported"),
    one(304, M, "invalid PDU mode parameter"), one(305, M, "invalid text mode parameter"),
    one(310, L, "SIM not inserted"), one(311, L, "SIM PIN required"), one(312, L, "PH-SIM PIN required"),
    one(313, L, "SIM failure"), one(314, L, "SIM busy"), one(315, L, "SIM wrong"),
    one(316, L, "SIM PUK required"), one(317, L, "SIM PIN2 required"), one(318, L, "SIM PUK2 required"),
    one(320, L, "memory failure"),
    // A send names no index: the modem's confusion, not the message's.
    one(321, T, "invalid memory index"), one(322, L, "memory full"), one(330, L, "SMSC address unknown"),
    one(331, L, "no network service"), one(332, L, "network timeout"),
    one(340, T, "no +CNMA acknowledgement expected"), one(500, T, "unknown error"),
    CauseRow{512, INT_MAX, T, {}},  // manufacturer specific
};

constexpr std::array kCme = {
    // TS 27.007 9.2.1: general errors.
    one(0, L, "phone failure"),
    one(1, L, "no connection to phone"),
    one(2, L, "phone-adaptor link reserved"),
    one(3, L, "operation not allowed"),
    one(4, L, "operation not supported"),
    one(5, L, "PH-SIM PIN required"),
    one(6, L, "PH-FSIM PIN required"),
    one(7, L, "PH-FSIM PUK required"),
    one(10, L, "SIM not inserted"),
    one(11, L, "SIM PIN required"),
    one(12, L, "SIM PUK required"),
    one(13, L, "SIM failure"),
    one(14, L, "SIM busy"),
    one(15, L, "SIM wrong"),
    one(16, L, "incorrect password"),
    one(17, L, "SIM PIN2 required"),
    one(18, L, "SIM PUK2 required"),
    one(20, L, "memory full"),
    one(21, T, "invalid index"),
    one(22, T, "not found"),
    one(23, L, "memory failure"),
    one(24, M, "text string too long"),
    one(25, M, "invalid characters in text string"),
    one(26, M, "dial string too long"),
    one(27, M, "invalid characters in dial string"),
    one(30, L, "no network service"),
    one(31, L, "network timeout"),
    one(32, L, "network not allowed - emergency calls only"),
    one(40, L, "network personalization PIN required"),
    one(41, L, "network personalization PUK required"),
    one(42, L, "network subset personalization PIN required"),
    one(43, L, "network subset personalization PUK required"),
    one(44, L, "service provider personalization PIN required"),
    one(45, L, "service provider personalization PUK required"),
    one(46, L, "corporate personalization PIN required"),
    one(47, L, "corporate personalization PUK required"),
    one(48, L, "hidden key required"),
    one(49, T, "EAP method not supported"),  // not a send's: unknown to us
    one(50, M, "incorrect parameters"),
    one(51, L, "command implemented but currently disabled"),
    one(52, T, "command aborted by user"),
    one(53, L, "not attached to network due to MT functionality restrictions"),
    one(54, L, "modem not allowed - MT restricted to emergency calls only"),
    one(55, L, "operation not allowed because of MT functionality restrictions"),
    one(56, M, "fixed dial number only allowed - called number is not a fixed dial number"),
    one(57, L, "temporarily out of service due to other MT usage"),
    one(58, M, "language/alphabet not supported"),
    one(59, M, "unexpected data value"),
    one(60, L, "system failure"),
    one(61, T, "data missing"),
    one(62, M, "call barred"),
    one(63, T, "message waiting indication subscription failure"),
    one(100, T, "unknown"),
    // 9.2.2: the network refuses the modem itself.
    one(103, L, "illegal MS"),
    one(106, L, "illegal ME"),
    one(107, L, "GPRS services not allowed"),
    one(111, L, "PLMN not allowed"),
    one(112, L, "location area not allowed"),
    one(113, L, "roaming not allowed in this location area"),
};

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Words as they are compared: in lower case, with what stands in
// parentheses left out and blanks as one. The standards' long forms and
// newer names ("Unassigned (unallocated) number", "(U)SIM not inserted",
// "Data coding scheme (alphabet) not supported") are then the table's.
std::string comparable(std::string_view words) {
    std::string out;
    int depth = 0;
    for (const char c : words) {
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            depth = std::max(0, depth - 1);
        } else if (depth > 0) {
            continue;
        } else if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += lower(c);
        }
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::span<const CauseRow> causeRows(ErrorFamily family) {
    switch (family) {
        case ErrorFamily::Cms:
            return kCms;
        case ErrorFamily::Cme:
            return kCme;
        case ErrorFamily::Plain:
            break;
    }
    return {};
}

Classification classifyCode(ErrorFamily family, int code) {
    for (const CauseRow& row : causeRows(family))
        if (code >= row.first && code <= row.last)
            return {row.kind, row.words};
    return {};
}

Classification classifyWords(ErrorFamily family, std::string_view words) {
    const std::string wanted = comparable(words);
    if (wanted.empty())
        return {};
    for (const CauseRow& row : causeRows(family))
        if (!row.words.empty() && comparable(row.words) == wanted)
            return {row.kind, row.words};
    return {};
}

std::optional<int> codeOfWords(ErrorFamily family, std::string_view words) {
    const std::string wanted = comparable(words);
    if (wanted.empty())
        return std::nullopt;
    for (const CauseRow& row : causeRows(family))
        if (row.first == row.last && !row.words.empty() && comparable(row.words) == wanted)
            return row.first;
    return std::nullopt;
}

ModemCause causeOf(ErrorFamily family, int code, std::string_view words) {
    ModemCause cause;
    cause.cme = family == ErrorFamily::Cme;
    if (family == ErrorFamily::Plain) {
        // A plain ERROR says nothing of why: the message is tried again.
        cause.kind = CauseKind::Temporary;
        cause.text = "ERROR";
        return cause;
    }
    cause.text = cause.cme ? "+CME ERROR" : "+CMS ERROR";
    words = trim(words);
    if (code >= 0) {
        const Classification c = classifyCode(family, code);
        cause.kind = c.kind;
        cause.code = code;
        cause.text += ": " + std::to_string(code);
        if (!c.words.empty())
            cause.text += " " + std::string(c.words);
    } else {
        // The modem's own words are kept, whether or not the table knows them.
        cause.kind = classifyWords(family, words).kind;
        if (!words.empty())
            cause.text += ": " + std::string(words);
    }
    return cause;
}

}  // namespace sms
