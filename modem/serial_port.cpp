#include "modem/serial_port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sms {
namespace {

speed_t termiosSpeed(int speed) {
    switch (speed) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B0;
    }
}

std::string describe(const std::string& path, const char* what, int err) {
    return path + ": " + what + ": " + std::strerror(err);
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

bool isHangupErrno(int err) {
    return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE;
}

}  // namespace

std::unique_ptr<SerialPort> SerialPort::open(const std::string& path, int speed, std::string& error) {
    const speed_t baud = termiosSpeed(speed);
    if (baud == B0) {
        error = path + ": unsupported speed " + std::to_string(speed);
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = describe(path, "open", errno);
        return nullptr;
    }
    std::unique_ptr<SerialPort> port(new SerialPort(fd, path, speed));
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        error = describe(path, "not a serial line", errno);
        return nullptr;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, baud);
    ::cfsetospeed(&tio, baud);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = describe(path, "set line settings", errno);
        return nullptr;
    }
    // Keep other programs off the line while it is ours; not every driver can.
    (void)::ioctl(fd, TIOCEXCL);
    ::tcflush(fd, TCIOFLUSH);
    return port;
}

SerialPort::~SerialPort() {
    if (fd_ >= 0) {
        (void)::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }
}

IoStatus SerialPort::write(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            written_ += static_cast<std::uint64_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
            // A driver that takes a few bytes at a time does not stretch the deadline.
            if (!bytes.empty() && Clock::now() >= deadline)
                return IoStatus::Timeout;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return isHangupErrno(errno) ? IoStatus::Hangup : IoStatus::Error;
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, millisecondsUntil(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return IoStatus::Error;
        if (r == 0)
            return IoStatus::Timeout;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return IoStatus::Hangup;
    }
    return IoStatus::Ok;
}

IoStatus SerialPort::writeSome(std::string_view& bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            written_ += static_cast<std::uint64_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return isHangupErrno(errno) ? IoStatus::Hangup : IoStatus::Error;
        break;  // the driver is full for now
    }
    return IoStatus::Ok;
}

IoStatus SerialPort::read(std::string& out, Clock::time_point deadline) {
    int emptyReads = 0;
    for (;;) {
        char buffer[512];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            read_ += static_cast<std::uint64_t>(n);
            out.append(buffer, static_cast<std::size_t>(n));
            // Take what else is already waiting, without waiting for more: a
            // line that keeps the driver full is cut off after kReadAtMost
            // bytes, so the caller gets to look at them (and at its clock).
            std::size_t taken = static_cast<std::size_t>(n);
            while (taken < kReadAtMost) {
                const ssize_t more = ::read(fd_, buffer, sizeof buffer);
                if (more <= 0)
                    break;
                read_ += static_cast<std::uint64_t>(more);
                out.append(buffer, static_cast<std::size_t>(more));
                taken += static_cast<std::size_t>(more);
            }
            return IoStatus::Ok;
        }
        if (n == 0) {
            // A pseudo-terminal whose other side is gone reads as end of file.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP))
                return IoStatus::Hangup;
            // Readable yet empty, again and again: the line is gone.
            if (++emptyReads > 3)
                return IoStatus::Hangup;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return isHangupErrno(errno) ? IoStatus::Hangup : IoStatus::Error;
        }
        pollfd p{fd_, POLLIN, 0};
        const int wait = millisecondsUntil(deadline);
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return IoStatus::Error;
        if (r == 0)
            return IoStatus::Timeout;
        if (p.revents & POLLIN)
            continue;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return IoStatus::Hangup;
    }
}

void SerialPort::discardInput() {
    ::tcflush(fd_, TCIFLUSH);
}

}  // namespace sms
