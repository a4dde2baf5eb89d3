// UTF-8 in and out of Unicode code points. Invalid input never fails: each
// maximal ill-formed subsequence becomes one U+FFFD, as Unicode recommends.
#pragma once

#include <string>
#include <string_view>

namespace sms::pdu {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes UTF-8 text into code points; invalid bytes become U+FFFD.
std::u32string decodeUtf8(std::string_view utf8);

// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value past U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

std::string encodeUtf8(std::u32string_view text);

// True when `utf8` is well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view utf8);

}  // namespace sms::pdu
