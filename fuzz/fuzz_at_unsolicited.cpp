// Any bytes from a modem in two reads (the first byte says where the second
// starts): the unsolicited lines taken out of them, the reply left behind
// and every store parser over its lines. A result or nothing, never a crash;
// what is taken is gone from the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modem/at_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

    sms::at::UnsolicitedReader reader;
    std::vector<sms::at::UnsolicitedEvent> events;
    std::string buffer(bytes.substr(0, cut));
    reader.take(buffer, events);
    buffer += bytes.substr(cut);
    const std::size_t before = buffer.size();
    reader.take(buffer, events);
    if (buffer.size() > before)
        std::abort();
    for (const auto& e : events) {
        if (e.kind == sms::at::UnsolicitedKind::Other || e.line.empty())
            std::abort();
        if (e.pdu.size() > sms::at::UnsolicitedReader::kMaxPduHex)
            std::abort();
        (void)sms::at::parseCmtiUnsolicited(e.line);
        (void)sms::at::parseCdsiUnsolicited(e.line);
        if (const auto pdu = sms::at::parseCdsUnsolicited(e.line, e.pdu);
            pdu && *pdu != e.pdu && *pdu != "00" + e.pdu)
            std::abort();
    }

    const sms::at::Reply reply = sms::at::recogniseReply(buffer, {});
    std::size_t skipped = 0;
    for (const auto& entry : sms::at::parseCmglExec(reply.lines, &skipped))
        if (entry.pdu.size() % 2 != 0 || entry.index < 0 || entry.stat < 0 || entry.stat > 3)
            std::abort();
    (void)sms::at::parseCmgrExec(reply.lines, 1);
    for (const auto& line : reply.lines) {
        (void)sms::at::parseCpmsRead(line);
        (void)sms::at::parseCpmsWrite(line);
    }
    return 0;
}
