// Any text as the hex after "> ", and any bytes as the octets it stands
// for: a decoded SMS-SUBMIT or nothing, never a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modem/pdu/hex.h"
#include "modem/pdu/submit_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto d = sms::pdu::decodeSubmitHex(text); d && d->tpduOctets * 2 > text.size())
        std::abort();

    const std::string hex = sms::pdu::toHex(sms::pdu::Octets(data, data + size));
    if (const auto d = sms::pdu::decodeSubmitHex(hex)) {
        if (d->tpduOctets > size || d->destination.empty())
            std::abort();
        if (d->concat && (d->concat->sequence == 0 || d->concat->sequence > d->concat->total))
            std::abort();
    }
    return 0;
}
