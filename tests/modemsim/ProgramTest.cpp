// The modemsim program: device path first, a line per message, options.
#include "tests/modemsim/PtyClient.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "modem/pdu/submit.h"

// POSIX leaves environ undeclared in the headers. It is passed to posix_spawn so the program gets
// the test's environment.
extern char** environ;

namespace modemsim::test {
namespace {

using Clock = std::chrono::steady_clock;

// The program under test with its three standard streams on pipes.
class Program {
public:
    // Every pipe is close-on-exec, so only the ends dup2'd onto 0, 1 and 2 survive in the child.
    // If a pipe cannot be made, the object is left with pid_ and all descriptors at -1.
    explicit Program(std::vector<std::string> args) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // dup2 clears close-on-exec on the new descriptor, which is what keeps standard input,
        // output and error open across exec.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        // The program path becomes argv[0], ahead of the given options.
        args.insert(args.begin(), MODEMSIM_PROGRAM);
        std::vector<char*> argv;
        // data() gives the mutable char* that posix_spawn's argv needs. The strings in args
        // outlive the call.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // On failure pid_ is set to -1, so signal, wait and the destructor do not act on an unset
        // pid.
        if (posix_spawn(&pid_, MODEMSIM_PROGRAM, &fa, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << MODEMSIM_PROGRAM;
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps the write end of the child's input and the read ends of its output and
        // error. The child's ends were closed in the parent just before, so reads see end of file
        // once the child exits.
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }

    // SIGKILL and waitpid both kill and reap a program still running. After wait() has collected
    // it, pid_ is -1 and nothing is sent.
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {stdin_, stdout_, stderr_})
            if (fd >= 0)
                ::close(fd);
    }

    // One line of standard output, without its newline; empty after the deadline.
    std::string line(std::chrono::milliseconds timeout = 5000ms) {
        // Bytes after the newline stay in out_ for the next call, so lines that arrive in one read
        // are handed out one at a time.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            auto nl = out_.find('\n');
            if (nl != std::string::npos) {
                std::string l = out_.substr(0, nl);
                out_.erase(0, nl + 1);
                return l;
            }
            // On deadline, end of file or error, returns empty and keeps any partial line in out_.
            if (!readInto(stdout_, out_, deadline))
                return {};
        }
    }

    // Reads until end of file, error or the deadline. It collects into a fresh string, so bytes
    // already taken into err_ by stderrUntil are not returned again.
    std::string allStderr(std::chrono::milliseconds timeout = 5000ms) {
        std::string s;
        auto deadline = Clock::now() + timeout;
        while (readInto(stderr_, s, deadline)) {
        }
        return s;
    }

    // Standard error until it holds `needle`, or the deadline passes.
    std::string stderrUntil(std::string_view needle, std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = Clock::now() + timeout;
        while (err_.find(needle) == std::string::npos && readInto(stderr_, err_, deadline)) {
        }
        return err_;
    }

    // Writes once; a short write is reported as a test failure and not retried.
    void input(std::string_view text) {
        if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "write to standard input";
    }

    // Closing the write end gives the child end of file on standard input, which --exit-on-eof
    // turns into an exit.
    void closeStdin() {
        ::close(stdin_);
        stdin_ = -1;
    }

    // The exit status, or -1 if it has not ended by the deadline.
    int wait(std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::poll(nullptr, 0, 10);
        }
        return -1;
    }

    void signal(int sig) { ::kill(pid_, sig); }

private:
    // Converts the time left to milliseconds for poll. Returns false on deadline, poll timeout or
    // error, end of file or read error. Each call reads at most 1024 bytes.
    static bool readInto(int fd, std::string& into, Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[1024];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string out_;
    // Kept between stderrUntil calls so its searches see all standard error read so far.
    std::string err_;  // read by stderrUntil
};

const Pdu kHello{"0011000D91683108108300F00000AA05E8329BFD06", 20};

TEST(Program, PrintsTheDeviceThenEveryMessage) {
    // With no options the program's first output line must be the pty path.
    Program p({});
    const std::string device = p.line();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    PtyClient client(device);
    EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(p.line(), "received to +8613800138000 (1 part): hello");

    auto e =
        sms::pdu::encodeSubmit("13800138000", std::string(150, 'a') + "\nline 2\\" + std::string(20, 'b'), 5);
    ASSERT_EQ(e.parts.size(), 2u);
    for (const auto& part : e.parts)
        submit(client, {part.hex, part.tpduOctets});
    EXPECT_EQ(p.line(), "received to 13800138000 (2 parts): " + std::string(150, 'a') + "\\nline 2\\\\" +
                            std::string(20, 'b'));

    p.signal(SIGTERM);
    // SIGTERM ends the program with exit status 0, not with death by signal.
    EXPECT_EQ(p.wait(), 0);
}

TEST(Program, OptionsReachTheModem) {
    Program p({"--echo", "--model", "TEST MODEL", "--fail-send", "1", "--cms-error", "42", "--signal", "9"});
    PtyClient client(p.line());
    EXPECT_EQ(client.exchange("AT+CGMM\r", "AT+CGMM\r\r\nTEST MODEL\r\n\r\nOK\r\n"),
              "AT+CGMM\r\r\nTEST MODEL\r\n\r\nOK\r\n");
    EXPECT_EQ(client.exchange("ATE0\r", "ATE0\r\r\nOK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(client.exchange("AT+CSQ\r", "\r\n+CSQ: 9,99\r\n\r\nOK\r\n"), "\r\n+CSQ: 9,99\r\n\r\nOK\r\n");
    // --fail-send 1 refuses the first send, using the code given by --cms-error.
    EXPECT_EQ(submit(client, kHello), "\r\n+CMS ERROR: 42\r\n");
    // SIGINT also ends the program with status 0.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

TEST(Program, PinAndSilentOptions) {
    {
        Program p({"--pin"});
        PtyClient client(p.line());
        EXPECT_EQ(client.exchange("AT+CPIN?\r", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"),
                  "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    }
    {
        Program p({"--silent"});
        PtyClient client(p.line());
        client.write("AT\r");
        EXPECT_EQ(client.readFor(200ms), "");
    }
}

TEST(Program, HangupOnSendEndsTheProgram) {
    Program p({"--hangup-on-send", "1"});
    PtyClient client(p.line());
    client.write("AT+CMGS=20\r");
    ASSERT_EQ(client.readUntil("> "), "\r\n> ");
    client.write(kHello.hex + "\x1A");
    EXPECT_TRUE(client.waitHangup());
    EXPECT_EQ(p.wait(), 0);
    // Standard error is read after the exit, so allStderr runs to end of file.
    EXPECT_NE(p.allStderr().find("line closed"), std::string::npos);
}

TEST(Program, LinkPointsAtTheDeviceWhileItRuns) {
    char dir[] = "/tmp/modemsim-link-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/modem";
    // A stale symlink is planted first, so --link must replace it.
    ASSERT_EQ(::symlink("/nonexistent/old", link.c_str()), 0);  // a stale link from an earlier run
    {
        Program p({"--link", link});
        const std::string device = p.line();
        char target[256] = {};
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        // The first output line and the link's target must name the same pty.
        EXPECT_EQ(device, target);
        PtyClient client(link);
        EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0);
    }
    struct stat st;
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link goes with the program";
    ::rmdir(dir);
}

// Checks the condition every 10 ms. It fails only once the deadline has passed with the condition
// still false, and it checks once more before returning.
bool waitFor(auto condition, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        ::poll(nullptr, 0, 10);
    }
    return true;
}

// SIGUSR1 unplugs and plugs in again behind the link; SIGUSR2 silences and
// lets the modem answer again; messages in doubt get a line of their own.
TEST(Program, SignalsUnplugAndSilenceTheModem) {
    char dir[] = "/tmp/modemsim-link-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/modem";
    auto linked = [&link] {
        struct stat st;
        return ::lstat(link.c_str(), &st) == 0;
    };
    {
        Program p({"--link", link, "--silent-after-pdu", "1"});
        const std::string first = p.line();
        {
            PtyClient client(link);
            client.write("AT+CMGS=20\r");
            ASSERT_EQ(client.readUntil("> "), "\r\n> ");
            client.write(kHello.hex + "\x1A");
            EXPECT_EQ(p.line(), "received to +8613800138000 (1 part): hello");
            // With --silent-after-pdu 1 one send prints two lines: received, because the network
            // has it, and unconfirmed, because the client never got an answer.
            EXPECT_EQ(p.line(), "unconfirmed to +8613800138000 (1 part): hello");

            // The first SIGUSR1 unplugs, which drops the client's line and removes the link. The
            // second one below plugs in again.
            p.signal(SIGUSR1);
            EXPECT_TRUE(client.waitHangup(5000ms));
        }
        EXPECT_TRUE(waitFor([&] { return !linked(); })) << "the link goes while unplugged";
        p.signal(SIGUSR1);
        ASSERT_TRUE(waitFor(linked));
        {
            PtyClient client(link);
            EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
            p.signal(SIGUSR2);
            // Each probe writes AT and waits 100 ms. The signal is handled asynchronously, so the
            // test probes until one gets no answer.
            ASSERT_TRUE(waitFor([&] {
                client.write("AT\r");
                return client.readFor(100ms).empty();
            }));
            p.signal(SIGUSR2);
            // Probes until an AT is answered with OK once more after the second SIGUSR2.
            ASSERT_TRUE(waitFor([&] {
                client.write("AT\r");
                return client.readFor(100ms).find("OK") != std::string::npos;
            }));
        }
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0);
        const std::string err = p.allStderr();
        for (const char* said : {"unplugged", "plugged in: /dev/pts/", "silent", "answering again"})
            EXPECT_NE(err.find(said), std::string::npos) << said << " in " << err;
        // The first output line, the first pty's path, was not empty.
        EXPECT_FALSE(first.empty());
    }
    EXPECT_FALSE(linked());
    ::rmdir(dir);
}

TEST(Program, LinkNeverReplacesAFile) {
    char dir[] = "/tmp/modemsim-link-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/sys.ini";
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    Program p({"--link", file});
    // Status 1 for a refused link path, apart from 2 for bad options. The file must still be a
    // regular file afterwards.
    EXPECT_EQ(p.wait(), 1);
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ::unlink(file.c_str());
    ::rmdir(dir);
}

TEST(Program, EndsAtEndOfInputWhenAsked) {
    Program p({"--exit-on-eof"});
    EXPECT_FALSE(p.line().empty());
    p.closeStdin();
    EXPECT_EQ(p.wait(), 0);
}

TEST(Program, HelpGoesToStandardOutput) {
    Program p({"--help"});
    EXPECT_NE(p.line().find("usage: modemsim"), std::string::npos);
    EXPECT_EQ(p.wait(), 0);
}

struct BadArgs {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const BadArgs& c, std::ostream* os) {
    *os << c.name;
}

// Incoming messages by command, reports by option: each is printed as it
// happens, as is a delete; a bad command is told on standard error and the
// modem goes on.
TEST(Program, CommandsDeliverAndReportsArePrinted) {
    // --commands reads commands from standard input, and --exit-on-eof ends the program when that
    // input closes. The other options set the store size, the status values to report, and the
    // report delay.
    Program p(
        {"--commands", "--exit-on-eof", "--store", "5", "--report-status", "33,0", "--report-delay", "10"});
    const std::string device = p.line();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    // The command carries a literal backslash-n, which the stored text keeps as a newline and the
    // output line escapes back.
    p.input("deliver +8613800138000 two\\nlines\n");
    EXPECT_EQ(p.line(), "stored at 1 from +8613800138000 (part 1/1): two\\nlines");
    // The deliver command ends at the first newline, so "fly away" is read as a separate command
    // and rejected. The last check, on standard error, confirms this.
    p.input("deliver --8bit --ref16 Shop 00FF\nfly away\n");
    EXPECT_EQ(p.line(), "stored at 2 from Shop (part 1/1): 00FF");
    // 200 characters split into 153 + 47. --order=2,1 stores part 2 first, at slot 3, and part 1
    // at slot 4.
    p.input("deliver --order=2,1 --gap=20 +1 " + std::string(200, 'a') + "\n");
    EXPECT_EQ(p.line(), "stored at 3 from +1 (part 2/2): " + std::string(47, 'a'));
    EXPECT_EQ(p.line(), "stored at 4 from +1 (part 1/2): " + std::string(153, 'a'));
    p.input("deliver --ucs2 +2 nul\\0inside\n");  // U+0000 goes as it is
    EXPECT_EQ(p.line(), "stored at 5 from +2 (part 1/1): nul\\0inside");

    PtyClient client(device);
    sms::pdu::SubmitOptions options;
    options.statusReport = true;
    const auto part = sms::pdu::encodeSubmit("+8613800138000", "report me", 0, options).parts.at(0);
    client.write("AT+CMGR=5\r");
    const std::string read = client.readFinal();
    // Slot 5 holds the UCS-2 message, and its stored data keeps the zero code unit in place.
    EXPECT_NE(read.find("006E0075006C00000069006E"), std::string::npos) << read;
    EXPECT_EQ(submit(client, {part.hex, part.tpduOctets}), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(p.line(), "received to +8613800138000 (1 part): report me");
    // --report-status 33,0 gives two reports on the same message, printed in that order.
    EXPECT_EQ(p.line(), "report on 1 to +8613800138000: status 33 (not routed)");
    EXPECT_EQ(p.line(), "report on 1 to +8613800138000: status 0 (not routed)");
    EXPECT_EQ(client.exchange("AT+CMGD=2\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    // A client's AT+CMGD prints its own line naming the deleted slot.
    EXPECT_EQ(p.line(), "deleted 2");
    p.closeStdin();
    EXPECT_EQ(p.wait(), 0);
    const std::string errors = p.allStderr();
    // The bad command on standard input was reported, and the run still ended normally.
    EXPECT_NE(errors.find("unknown command: fly"), std::string::npos) << errors;
}

// Refusals by option and by command: each refused send is printed, each
// change said on standard error (which the test waits for before it sends).
TEST(Program, RefusalsByOptionAndCommand) {
    Program p({"--commands", "--exit-on-eof", "--refuse", "330"});
    const std::string device = p.line();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    PtyClient client(device);
    const auto b = sms::pdu::encodeSubmit("+8613900139000", "to b", 0).parts.at(0);
    const Pdu toB{b.hex, b.tpduOctets};
    ASSERT_EQ(client.exchange("AT+CMEE=1\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(submit(client, kHello), "\r\n+CMS ERROR: 330\r\n");
    EXPECT_EQ(p.line(), "refused to +8613800138000: +CMS ERROR: 330");

    p.input("refuse off\n");
    // Standard input is handled asynchronously. Waiting for the confirmation on standard error
    // keeps the next send from racing the change.
    p.stderrUntil("refusals off");
    EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(p.line(), "received to +8613800138000 (1 part): hello");

    p.input("refuse --cme --at-command --count=1 10\n");
    p.stderrUntil("modemsim: refusing AT+CMGS with +CME ERROR: 10, 1 send");
    EXPECT_EQ(submit(client, kHello), "\r\n+CME ERROR: 10\r\n");
    EXPECT_EQ(p.line(), "refused at AT+CMGS: +CME ERROR: 10");

    p.input("refuse --to=+8613900139000 1\nrefuse --count=2 ERROR\n");
    // Both commands in one write are confirmed on standard error. The wait is for the second; the
    // first must already be in the text returned.
    const std::string now = p.stderrUntil("modemsim: refusing the PDU with ERROR, 2 sends");
    EXPECT_NE(now.find("modemsim: refusing the PDU to +8613900139000 with +CMS ERROR: 1, until refuse off"),
              std::string::npos)
        << now;
    EXPECT_EQ(submit(client, toB), "\r\n+CMS ERROR: 1\r\n");
    EXPECT_EQ(p.line(), "refused to +8613900139000: +CMS ERROR: 1");
    EXPECT_EQ(submit(client, kHello), "\r\nERROR\r\n");
    EXPECT_EQ(p.line(), "refused to +8613800138000: ERROR");

    // What cannot be done is said, and changes nothing.
    p.input("refuse --at-command --to=+1 331\nrefuse\nrefuse soon\nrefuse --count=0 42\n");
    const std::string said = p.stderrUntil("--count takes a positive number");
    for (const char* why : {"cannot name a number", "refuse [--cme]", "not soon"})
        EXPECT_NE(said.find(why), std::string::npos) << why << " in " << said;
    // The earlier --count=2 refusal had one send left, so the failed commands really changed
    // nothing.
    EXPECT_EQ(submit(client, kHello), "\r\nERROR\r\n") << "the standing refusal's second send";
    EXPECT_EQ(p.line(), "refused to +8613800138000: ERROR");
    p.closeStdin();
    EXPECT_EQ(p.wait(), 0);
}

// Dialects by name, several options or a comma list; a restart by command.
TEST(Program, DialectsAndRestart) {
    Program p({"--dialect", "sticky-echo,bare-prompt", "--dialect", "blank-line-after-cmgs", "--commands",
               "--restart-silence", "100"});
    PtyClient client(p.line());
    ASSERT_TRUE(client.isOpen());
    EXPECT_EQ(client.exchange("ATE0\r", "ATE0\r\r\nOK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(client.exchange("AT+CMGS=20\r", "AT+CMGS=20\r\r\n>"), "AT+CMGS=20\r\r\n>");
    client.write(kHello.hex + "\x1A");
    // sticky-echo keeps echoing despite ATE0, so the PDU hex comes back first.
    // blank-line-after-cmgs adds an extra CRLF before OK.
    EXPECT_EQ(client.readFinal(), kHello.hex + "\r\n+CMGS: 1\r\n\r\n\r\nOK\r\n");
    EXPECT_EQ(p.line(), "received to +8613800138000 (1 part): hello");
    p.input("restart\n");
    const std::string said = p.stderrUntil("modemsim: restarted\n");
    EXPECT_NE(said.find("modemsim: restarting\n"), std::string::npos) << said;
    EXPECT_NE(said.find("modemsim: restarted\n"), std::string::npos) << said;
    // After a restart the client's line shows RDY before "SMS Ready".
    EXPECT_NE(client.readUntil("SMS Ready\r\n").find("\r\nRDY\r\n"), std::string::npos);
    p.input("restart now\n");
    // Any argument to restart is rejected with a message on standard error.
    EXPECT_NE(p.stderrUntil("restart takes nothing").find("restart takes nothing"), std::string::npos);
}

// The SIM's and the network's options reach the modem; each PIN and PUK
// entered is one line (never its digits), and so is a message whose PDU
// named its service centre; the network changes by command.
TEST(Program, SimAndNetwork) {
    Program p({"--sim-pin", "4321", "--pin-tries", "2", "--iccid", "8944500102198304826", "--imei",
               "490154203237518", "--network", "searching", "--operator", "Far Net", "--act", "7", "--signal",
               "12", "--commands"});
    PtyClient client(p.line());
    ASSERT_TRUE(client.isOpen());
    const std::string ok = "\r\nOK\r\n";
    auto expect = [&](const std::string& command, const std::string& answer) {
        EXPECT_EQ(client.exchange(command + "\r", answer), answer) << command;
    };
    expect("AT+CMEE=1", ok);
    expect("AT+CCID", "\r\n+CCID: 8944500102198304826\r\n" + ok);
    expect("AT+CGSN", "\r\n490154203237518\r\n" + ok);
    // A wrong PIN gives +CME ERROR: 16, and with --pin-tries 2 one try is left.
    expect("AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n");
    EXPECT_EQ(p.line(), "pin refused (1 try left)");
    expect("AT+CPIN=\"4321\"", ok + "\r\n+CPIN: READY\r\n");
    EXPECT_EQ(p.line(), "pin accepted");
    // In the searching state, +CREG and +CEREG report status 2 and +COPS names no operator.
    expect("AT+CREG?;+CEREG?;+CSQ;+COPS?",
           "\r\n+CREG: 0,2\r\n\r\n+CEREG: 0,2\r\n\r\n+CSQ: 12,99\r\n\r\n+COPS: 0\r\n" + ok);
    // Sends are refused with 331 while the modem is not registered.
    EXPECT_EQ(submit(client, kHello), "\r\n+CMS ERROR: 331\r\n");
    EXPECT_EQ(p.line(), "refused to +8613800138000: +CMS ERROR: 331");
    p.input("network home\n");
    p.stderrUntil("modemsim: network home");
    expect("AT+COPS?", "\r\n+COPS: 0,0,\"Far Net\",7\r\n" + ok);
    // Drops kHello's first octet and puts a service-centre address in its place. The output line
    // then names +8613800100500 after "via".
    const Pdu withCentre{"0891683108100005F0" + kHello.hex.substr(2), kHello.tpduOctets};
    EXPECT_EQ(submit(client, withCentre), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(p.line(), "received to +8613800138000 (1 part) via +8613800100500: hello");
    p.input("signal 40\n");
    // A command's range error goes to standard error and ends nothing.
    EXPECT_NE(p.stderrUntil("signal takes").find("signal takes 0 to 31 or 99"), std::string::npos);
    {
        // Starts in the PUK state. The --no-* options turn +CEREG, +CRSM and commands joined with
        // ';' into plain ERROR.
        Program puk({"--sim-puk", "--no-eps", "--no-crsm", "--no-compound-lines"});
        PtyClient c(puk.line());
        EXPECT_EQ(c.exchange("AT+CPIN?\r", "\r\n+CPIN: SIM PUK\r\n" + ok), "\r\n+CPIN: SIM PUK\r\n" + ok);
        EXPECT_EQ(c.exchange("AT+CPIN=\"12345678\",\"0000\"\r", ok + "\r\n+CPIN: READY\r\n"),
                  ok + "\r\n+CPIN: READY\r\n");
        EXPECT_EQ(puk.line(), "puk entered");
        for (const char* unknown : {"AT+CEREG?\r", "AT+CRSM=176,12258,0,0,10\r", "AT+CSQ;+CREG?\r"})
            EXPECT_EQ(c.exchange(unknown, "\r\nERROR\r\n"), "\r\nERROR\r\n") << unknown;
    }
    {
        Program none({"--no-sim"});
        PtyClient c(none.line());
        // Without a SIM and at CMEE 0, AT+CPIN? answers with plain ERROR.
        EXPECT_EQ(c.exchange("AT+CPIN?\r", "\r\nERROR\r\n"), "\r\nERROR\r\n") << "+CME ERROR: 10 at CMEE 0";
    }
}

class ProgramBadOptions : public ::testing::TestWithParam<BadArgs> {};

TEST_P(ProgramBadOptions, PrintUsageAndExitTwo) {
    Program p(GetParam().args);
    // Any bad option makes the program exit with status 2 and print usage on standard error.
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.allStderr().find("usage: modemsim"), std::string::npos);
    // The program prints no pty path before it exits.
    EXPECT_EQ(p.line(100ms), "") << "no device is opened";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramBadOptions,
    ::testing::Values(
        BadArgs{"unknown_option", {"--frobnicate"}}, BadArgs{"missing_value", {"--delay"}},
        BadArgs{"not_a_number", {"--fail-send", "two"}},
        BadArgs{"zero_send_index", {"--hangup-on-send", "0"}}, BadArgs{"negative_delay", {"--delay", "-5"}},
        BadArgs{"signal_out_of_range", {"--signal", "40"}}, BadArgs{"stray_argument", {"extra"}},
        BadArgs{"empty_model", {"--model", ""}}, BadArgs{"store_too_large", {"--store", "256"}},
        BadArgs{"unknown_cnmi", {"--cnmi", "some"}},
        BadArgs{"report_status_range", {"--report-status", "0,256"}},
        BadArgs{"report_status_empty", {"--report-status", ","}},
        BadArgs{"report_delay_word", {"--report-delay", "soon"}},
        BadArgs{"refuse_word", {"--refuse", "soon"}}, BadArgs{"refuse_range", {"--refuse", "65536"}},
        BadArgs{"unknown_dialect", {"--dialect", "sticky-echo,loud"}},
        BadArgs{"empty_dialect", {"--dialect", ""}},
        BadArgs{"restart_silence_word", {"--restart-silence", "long"}},
        BadArgs{"pin_too_short", {"--sim-pin", "123"}}, BadArgs{"pin_not_digits", {"--sim-pin", "12a4"}},
        BadArgs{"pin_tries_range", {"--pin-tries", "11"}},
        BadArgs{"iccid_letters", {"--iccid", "8986ABC1234567890"}},
        BadArgs{"imei_short", {"--imei", "3569380356"}}, BadArgs{"unknown_network", {"--network", "lost"}},
        BadArgs{"operator_quote", {"--operator", "a\"b"}}, BadArgs{"act_range", {"--act", "14"}},
        BadArgs{"sim_busy_word", {"--sim-busy", "long"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace modemsim::test
