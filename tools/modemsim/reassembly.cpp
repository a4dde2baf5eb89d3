#include "tools/modemsim/reassembly.h"

namespace modemsim {

std::optional<Received> Reassembly::add(const sms::pdu::DecodedSubmit& part) {
    // A header whose sequence number is 0 or beyond the total is ignored, and
    // the part stands alone (TS 23.040 9.2.3.24.1).
    if (!part.concat || part.concat->total <= 1 || part.concat->sequence == 0 ||
        part.concat->sequence > part.concat->total) {
        return Received{part.destination, part.text, 1, part.smsc};
    }
    const auto& c = *part.concat;
    auto it = messages_.begin();
    for (; it != messages_.end(); ++it) {
        if (it->destination == part.destination && it->reference == c.reference && it->total == c.total)
            break;
    }
    if (it == messages_.end()) {
        if (messages_.size() >= kMaxPending)
            messages_.pop_front();
        messages_.push_back(Partial{part.destination, c.reference, c.total, {}, part.smsc});
        it = std::prev(messages_.end());
    }
    // A repeated part (a client that resent after a lost answer) keeps the first copy.
    it->parts.emplace(c.sequence, part.text);
    if (it->parts.size() < c.total)
        return std::nullopt;

    Received whole{it->destination, {}, c.total, it->serviceCentre};
    for (const auto& [seq, text] : it->parts)
        whole.text += text;
    messages_.erase(it);
    return whole;
}

void Reassembly::clear() {
    messages_.clear();
}

}  // namespace modemsim
