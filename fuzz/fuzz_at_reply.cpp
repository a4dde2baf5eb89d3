// Any bytes from a modem, read as the reply to any kind of command: a
// result or "incomplete", and no crash. The first byte picks what is awaited.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modem/at_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const std::string_view buffer(reinterpret_cast<const char*>(data + 1), size - 1);

    static constexpr std::string_view kPrefixes[] = {"", "+CSQ:", "+CPIN:", "+CMGS:"};
    sms::at::Expect expect;
    expect.prompt = mode & 0x01;
    expect.syncing = mode & 0x02;
    expect.prefix = kPrefixes[(mode >> 2) & 0x03];
    expect.strays = (mode >> 4) & 0x03;
    expect.echo = (mode & 0x40) ? "AT+CSQ" : "";
    // A line of several commands after a PIN: more lines its own, the SIM's readiness no restart.
    if (mode & 0x80) {
        expect.alsoAnswers = {"+CREG:", "+CEREG:", "+CSQ:"};
        expect.afterPin = true;
    }

    const sms::at::Reply reply = sms::at::recogniseReply(buffer, expect);
    if (reply.consumed > buffer.size())
        std::abort();
    if (reply.state == sms::at::ReplyState::Incomplete && reply.final != sms::at::Final::None)
        std::abort();

    (void)sms::at::countFinalLines(buffer);
    (void)sms::at::hasStartUpLine(buffer, mode & 0x80);
    (void)sms::at::isUnsolicited(buffer);
    (void)sms::at::isNoise(buffer);
    (void)sms::at::parseCsqExec(buffer);
    (void)sms::at::parseCpinRead(buffer);
    if (const auto mr = sms::at::parseCmgsWrite(buffer); mr && (*mr < 0 || *mr > 255))
        std::abort();
    (void)sms::at::parseCgmmExec(reply.lines);
    (void)sms::at::parseIdentification(reply.lines);
    return 0;
}
