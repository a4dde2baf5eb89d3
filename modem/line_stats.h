// Bytes the open modem's line has carried, for the benchmark that weighs a
// send against the time the line itself needs. Not part of libsms.so's ABI.
#pragma once

#include <cstdint>

namespace sms {

struct LineStats {
    bool open = false;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesRead = 0;
};

LineStats currentLineStats();

}  // namespace sms
