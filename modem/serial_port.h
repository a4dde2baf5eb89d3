// A serial line as bytes: open raw 8N1 without flow control, write and read
// against deadlines. Never blocks without a bound; knows nothing of AT.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sms {

using Clock = std::chrono::steady_clock;

enum class IoStatus {
    Ok,
    Timeout,  // the deadline passed first
    Hangup,   // the other side closed the line (EIO, POLLHUP)
    Error,    // any other failure of the descriptor
};

class SerialPort {
public:
    // Opens `path` (O_NOCTTY | O_NONBLOCK), raw 8N1 at `speed` bit/s, no flow
    // control, modem control lines ignored. Null with `error` filled in when
    // the device does not exist, is not a terminal, is in use or the speed is
    // not one termios knows.
    static std::unique_ptr<SerialPort> open(const std::string& path, int speed, std::string& error);

    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Writes all of `bytes` before `deadline`; Timeout when some are left then.
    IoStatus write(std::string_view bytes, Clock::time_point deadline);

    // Hands the driver what it takes of `bytes` now, without waiting, and
    // drops that much from their front: Ok also when some are left.
    IoStatus writeSome(std::string_view& bytes);

    // Appends what arrives to `out`: waits until at least one byte is there or
    // `deadline` passes, then takes what is already waiting (kReadAtMost bytes
    // at most). Ok when bytes were taken, also when the deadline has passed
    // meanwhile (a deadline already passed takes what waits without waiting):
    // a caller that ends at its deadline looks at the clock, not at whether
    // bytes came, since a chattering modem always has some waiting.
    IoStatus read(std::string& out, Clock::time_point deadline);
    static constexpr std::size_t kReadAtMost = 16 * 1024;

    // Throws away input that has arrived but not been read.
    void discardInput();

    // For a caller that waits on several lines at once (poll); the port
    // keeps it and closes it.
    int descriptor() const { return fd_; }

    int speed() const { return speed_; }
    const std::string& path() const { return path_; }

    // Bytes written and read since the port was opened (line cost figures).
    std::uint64_t bytesWritten() const { return written_; }
    std::uint64_t bytesRead() const { return read_; }

private:
    SerialPort(int fd, std::string path, int speed) : fd_(fd), path_(std::move(path)), speed_(speed) {}

    int fd_ = -1;
    std::string path_;
    int speed_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t read_ = 0;
};

}  // namespace sms
