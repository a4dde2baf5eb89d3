// Any bytes as a telephone number: refused, or "+" and 1..20 digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modem/pdu/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto number = sms::pdu::normaliseNumber(input);
    if (!number)
        return 0;
    std::string_view digits = *number;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || digits.size() > sms::pdu::kMaxAddressDigits)
        std::abort();
    for (char c : digits)
        if (c < '0' || c > '9')
            std::abort();
    // Every accepted number came from digits the input held, in order.
    std::size_t at = 0;
    for (char c : input)
        if (at < digits.size() && c == digits[at])
            ++at;
    if (at != digits.size())
        std::abort();
    const auto address = sms::pdu::encodeAddress(*number);
    if (address.size() != 2 + (digits.size() + 1) / 2)
        std::abort();
    return 0;
}
