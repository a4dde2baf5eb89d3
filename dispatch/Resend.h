// The operator's manual resend of a logged message.
#pragma once

#include "dispatch/ModemApi.h"
#include "dispatch/SendLog.h"

namespace smsdp {

// Sends the number and text of line `index` once more. When the library
// answers exactly 1 the line's status becomes "已发"; otherwise nothing
// changes and nothing is reported. The database and the archives are left
// alone. A text that textRefusal() refuses never reaches the library:
// kTextRefused. Returns the library's result; an index outside the log does
// nothing and returns nothing.
std::optional<int32_t> resendLine(SendLog& log, int index, const ModemApi& modem);

}  // namespace smsdp
