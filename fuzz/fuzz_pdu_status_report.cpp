// Any text as the hex of a status report (as +CDS or AT+CMGL gives it), and
// any bytes as the octets it stands for: a decoded SMS-STATUS-REPORT or
// nothing, never a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modem/pdu/deliver.h"
#include "modem/pdu/hex.h"
#include "modem/pdu/utf8.h"

namespace {

void check(std::string_view hex) {
    const auto r = sms::pdu::decodeStatusReportHex(hex);
    if (!r)
        return;
    if (r->tpduOctets * 2 > hex.size() || !sms::pdu::isValidUtf8(r->recipient))
        std::abort();
    for (const auto& t : {r->scts, r->discharge})
        if (t && sms::pdu::formatTimestamp(*t).size() != 25)
            std::abort();
    if (sms::pdu::messageTypeOfHex(hex) != 2u)
        std::abort();
    (void)sms::pdu::isFinalReport(r->status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    check(std::string_view(reinterpret_cast<const char*>(data), size));
    check(sms::pdu::toHex(sms::pdu::Octets(data, data + size)));
    return 0;
}
