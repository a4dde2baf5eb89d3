// The client end of the simulator's line, as a test plays it: opens the
// slave side raw, writes, and reads with deadlines. Every wait is bounded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace modemsim::test {

using namespace std::chrono_literals;

class PtyClient {
public:
    explicit PtyClient(const std::string& path);  // fails the test (ADD_FAILURE) if it cannot open
    ~PtyClient();
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    void write(std::string_view bytes);

    // Reads until `n` bytes have come or the deadline passes; returns what came.
    std::string readBytes(std::size_t n, std::chrono::milliseconds timeout = 2000ms);
    // Reads until the text read contains `needle`, or the deadline passes.
    std::string readUntil(std::string_view needle, std::chrono::milliseconds timeout = 2000ms);
    // Reads until a final result code (OK, ERROR, +CME/+CMS ERROR) has come.
    std::string readFinal(std::chrono::milliseconds timeout = 2000ms);
    // Reads until the prompt "> " or a final result code (a refusal of AT+CMGS) has come.
    std::string readPrompt(std::chrono::milliseconds timeout = 2000ms);
    // Reads whatever comes during `period`.
    std::string readFor(std::chrono::milliseconds period);

    // True when the line is hung up (POLLHUP, or a read that gives EIO or end of file) within the timeout.
    bool waitHangup(std::chrono::milliseconds timeout = 2000ms);

    // Sends a command and reads exactly as many bytes as `expected` has.
    std::string exchange(std::string_view command, std::string_view expected,
                         std::chrono::milliseconds timeout = 2000ms);

private:
    // One poll-and-read step; false when the deadline passed or the line hung up.
    bool readSome(std::string& into, std::chrono::steady_clock::time_point deadline, std::size_t max);

    int fd_ = -1;
    bool hungUp_ = false;
};

bool hasFinalResult(std::string_view received);

// The hex of an SMS-SUBMIT as typed after "> ", and the length AT+CMGS announces.
struct Pdu {
    std::string hex;
    std::size_t tpduOctets = 0;
};

// Submits one PDU through AT+CMGS and returns everything the modem answered
// after the PDU (up to its final result code), or its refusal of AT+CMGS.
std::string submit(PtyClient& client, const Pdu& pdu);
std::string submitWithLength(PtyClient& client, const std::string& hex, std::size_t announced);

}  // namespace modemsim::test
