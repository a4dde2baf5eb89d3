#include "tools/modemsim/line_noise.h"

#include <array>
#include <string_view>

namespace modemsim {

uint32_t LineNoise::next() {
    // xorshift32
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
}

std::string LineNoise::garbage() {
    static constexpr std::array<std::string_view, 4> kBrokenLines = {"+CM", "+CREG: ", "RI", "+CMTI: \"S"};
    std::string s;
    if (garbageCount_++ % 3 == 2) {
        // A line that breaks off: its start, then the next answer's CR LF.
        s = "\r\n";
        s += kBrokenLines[next() % kBrokenLines.size()];
        return s;
    }
    const std::size_t n = 1 + next() % 6;
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t r = next();
        char c;
        switch (r % 4) {
            case 0:
                c = '\0';
                break;
            case 1:
                c = static_cast<char>(0x80 + (r >> 8) % 0x80);
                break;  // a byte of another speed
            case 2:
                c = static_cast<char>(0x01 + (r >> 8) % 0x08);
                break;  // control characters
            default:
                c = "#~@*!%"[(r >> 8) % 6];
                break;
        }
        s += c;
    }
    return s;
}

std::string LineNoise::unsolicited() {
    static constexpr std::array<std::string_view, 3> kLines = {"\r\nRING\r\n", "\r\n+CMTI: \"SM\",3\r\n",
                                                               "\r\n+CREG: 1\r\n"};
    return std::string(kLines[unsolicitedCount_++ % kLines.size()]);
}

}  // namespace modemsim
