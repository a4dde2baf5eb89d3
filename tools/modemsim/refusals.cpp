#include "tools/modemsim/refusals.h"

#include <algorithm>
#include <stdexcept>

namespace modemsim {

void RefusalBook::add(const Refusal& refusal) {
    if (refusal.atCommand && !refusal.number.empty())
        throw std::invalid_argument(
            "a refusal at AT+CMGS cannot name a number: in PDU mode the number "
            "comes with the PDU");
    if (refusal.count == 0 || refusal.count < -1)
        throw std::invalid_argument("a refusal's count is -1 (until cleared) or 1 and more");
    std::lock_guard lock(mu_);
    const auto same = std::find_if(standing_.begin(), standing_.end(), [&](const Refusal& r) {
        return r.atCommand == refusal.atCommand && r.number == refusal.number;
    });
    if (same != standing_.end())
        *same = refusal;
    else
        standing_.push_back(refusal);
}

void RefusalBook::clear() {
    std::lock_guard lock(mu_);
    standing_.clear();
}

std::vector<Refusal> RefusalBook::standing() const {
    std::lock_guard lock(mu_);
    return standing_;
}

std::optional<Refusal> RefusalBook::takeForCommand() {
    return take(true, {});
}

std::optional<Refusal> RefusalBook::takeForPdu(std::string_view number) {
    if (auto own = take(false, number))
        return own;
    return take(false, {});
}

std::optional<Refusal> RefusalBook::take(bool atCommand, std::string_view number) {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(standing_.begin(), standing_.end(), [&](const Refusal& r) {
        return r.atCommand == atCommand && r.number == number;
    });
    if (it == standing_.end())
        return std::nullopt;
    Refusal answering = *it;
    if (it->count > 0 && --it->count == 0)
        standing_.erase(it);
    return answering;
}

}  // namespace modemsim
