/*
 * Opens the simulator's line in raw, non-blocking mode and gives tests writes and reads that each
 * stop at a deadline. Every read helper loops over readSome, which polls once against a shared
 * deadline, appends what arrives and latches hungUp_ on end of file, a read error or POLLHUP;
 * after that, reads return at once. The helpers differ only in when they stop: a byte count, a
 * needle, a final result code or the prompt. submitWithLength sends AT+CMGS, waits for "> " or a
 * refusal, and only then types the PDU.
 */
#include "tests/modemsim/PtyClient.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace modemsim::test {

using Clock = std::chrono::steady_clock;

PtyClient::PtyClient(const std::string& path) {
    // O_NONBLOCK lets write and readSome wait in poll rather than block in the call, so the
    // deadlines hold.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
        return;
    }
    // Raw mode turns off echo, line buffering and CR/NL translation, so the test reads exactly the
    // bytes the modem wrote.
    termios t{};
    if (::tcgetattr(fd_, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B9600);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
}

PtyClient::~PtyClient() {
    close();
}

void PtyClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void PtyClient::write(std::string_view bytes) {
    // ASSERT_GE returns only from this function, not from the calling test.
    ASSERT_GE(fd_, 0);
    auto deadline = Clock::now() + 2s;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A zero count, EAGAIN or EINTR falls through to the deadline check and a 10 ms poll for
        // room to write.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "write: " << std::strerror(errno);
            return;
        }
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "write: the line does not take bytes";
            return;
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

bool PtyClient::readSome(std::string& into, Clock::time_point deadline, std::size_t max) {
    if (fd_ < 0 || hungUp_)
        return false;
    // The cast truncates, so the +1 below keeps poll from waking just before the deadline: 0.7 ms
    // left becomes 0, and poll waits 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (r <= 0)
        return r == 0 ? Clock::now() < deadline : true;
    if (p.revents & POLLIN) {
        char buf[4096];
        // Capping at max keeps readBytes from consuming bytes past the n it wants.
        ssize_t n = ::read(fd_, buf, std::min(max, sizeof buf));
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            hungUp_ = true;
            return false;
        }
        return true;
    }
    // POLLIN is checked first, so buffered data is drained before a hangup is latched.
    if (p.revents & (POLLHUP | POLLERR)) {
        hungUp_ = true;
        return false;
    }
    return true;
}

std::string PtyClient::readBytes(std::size_t n, std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = Clock::now() + timeout;
    while (got.size() < n && readSome(got, deadline, n - got.size())) {
    }
    return got;
}

std::string PtyClient::readUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = Clock::now() + timeout;
    while (got.find(needle) == std::string::npos && readSome(got, deadline, 1 << 16)) {
    }
    return got;
}

std::string PtyClient::readFor(std::chrono::milliseconds period) {
    std::string got;
    auto deadline = Clock::now() + period;
    while (readSome(got, deadline, 1 << 16)) {
    }
    return got;
}

bool PtyClient::waitHangup(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string ignored;
    while (!hungUp_ && Clock::now() < deadline)
        readSome(ignored, deadline, 1 << 16);
    return hungUp_;
}

std::string PtyClient::exchange(std::string_view command, std::string_view expected,
                                std::chrono::milliseconds timeout) {
    write(command);
    return readBytes(expected.size(), timeout);
}

// OK counts only framed by CRLF; ERROR counts once a CRLF follows it, covering "ERROR", "+CMS
// ERROR: 42" and "+CME ERROR: 10".
bool hasFinalResult(std::string_view s) {
    if (s.find("\r\nOK\r\n") != std::string_view::npos)
        return true;
    std::size_t e = s.find("ERROR");
    return e != std::string_view::npos && s.find("\r\n", e) != std::string_view::npos;
}

std::string PtyClient::readFinal(std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = Clock::now() + timeout;
    while (!hasFinalResult(got) && readSome(got, deadline, 1 << 16)) {
    }
    return got;
}

std::string PtyClient::readPrompt(std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = Clock::now() + timeout;
    // A final result also stops the wait, so a refused AT+CMGS does not spend the whole timeout.
    while (got.find("> ") == std::string::npos && !hasFinalResult(got) && readSome(got, deadline, 1 << 16)) {
    }
    return got;
}

std::string submitWithLength(PtyClient& client, const std::string& hex, std::size_t announced) {
    client.write("AT+CMGS=" + std::to_string(announced) + "\r");
    std::string prompt = client.readPrompt();
    // Without the prompt the PDU is never sent, and the refusal is returned as it stands.
    if (prompt.find("> ") == std::string::npos)
        return prompt;
    // Ctrl-Z (0x1A) ends the PDU.
    client.write(hex + "\x1A");
    return client.readFinal();
}

std::string submit(PtyClient& client, const Pdu& pdu) {
    return submitWithLength(client, pdu.hex, pdu.tpduOctets);
}

}  // namespace modemsim::test
