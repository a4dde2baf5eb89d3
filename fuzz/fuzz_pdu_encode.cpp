// Any number and any bytes as text: the encoder answers with parts or an
// error, and every part it makes is a PDU the decoder reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modem/pdu/submit.h"
#include "modem/pdu/submit_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t numberLength = data[0] % 32;
    const uint8_t reference = data[1];
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string_view number = rest.substr(0, std::min(numberLength, rest.size()));
    const std::string_view text = rest.substr(number.size());

    const sms::pdu::EncodedSubmit message = sms::pdu::encodeSubmit(number, text, reference);
    if (message.error) {
        if (!message.parts.empty())
            std::abort();
        return 0;
    }
    if (message.parts.empty() || message.parts.size() > sms::pdu::kMaxParts)
        std::abort();
    for (std::size_t i = 0; i < message.parts.size(); ++i) {
        const auto decoded = sms::pdu::decodeSubmitHex(message.parts[i].hex);
        if (!decoded || decoded->tpduOctets != message.parts[i].tpduOctets)
            std::abort();
        if (message.parts.size() > 1 && (!decoded->concat || decoded->concat->sequence != i + 1))
            std::abort();
    }
    return 0;
}
