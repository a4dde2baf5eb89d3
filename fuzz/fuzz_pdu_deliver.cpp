// Any text as the hex of an incoming message (as AT+CMGL gives it), and any
// bytes as the octets it stands for: a decoded SMS-DELIVER or nothing,
// never a read out of bounds; what decodes keeps its promises.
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
    const auto d = sms::pdu::decodeDeliverHex(hex);
    if (!d)
        return;
    if (d->tpduOctets * 2 > hex.size() || !sms::pdu::isValidUtf8(d->text) ||
        !sms::pdu::isValidUtf8(d->sender))
        std::abort();
    if (d->concat && (d->concat->sequence == 0 || d->concat->sequence > d->concat->total))
        std::abort();
    if (d->kind == sms::pdu::TextKind::HexData && (d->text.size() % 2 != 0 || d->text.size() > 280))
        std::abort();
    if (d->scts && sms::pdu::formatTimestamp(*d->scts).size() != 25)
        std::abort();
    if (sms::pdu::messageTypeOfHex(hex) != 0u)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    check(std::string_view(reinterpret_cast<const char*>(data), size));
    check(sms::pdu::toHex(sms::pdu::Octets(data, data + size)));
    return 0;
}
