// modemsim: a GSM modem on a pseudo-terminal. Prints the device path first,
// then one line for every message it receives or that falls in doubt, until
// SIGINT or SIGTERM (or the end of standard input with --exit-on-eof).
// SIGUSR1 unplugs it and plugs it in again, SIGUSR2 silences it and lets it
// answer again.
#include "tools/modemsim/ModemSim.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <getopt.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

void usage(std::FILE* to) {
    std::fputs(
        "usage: modemsim [options]\n"
        "A GSM modem in PDU mode on a pseudo-terminal. The first line printed is the\n"
        "device path; then one line per received message, and one per message whose\n"
        "PDU arrived but was never answered:\n"
        "  received to NUMBER (N parts): TEXT     (CR, LF and \\ in TEXT shown as \\r \\n \\\\)\n"
        "  unconfirmed to NUMBER (N parts): TEXT  (N: the parts that arrived)\n"
        "Runs until SIGINT or SIGTERM. SIGUSR1 unplugs the modem (the line goes, the\n"
        "link is removed) or plugs it in again (a new line, the link pointed at it, the\n"
        "modem as after power-on); SIGUSR2 makes it fall silent or answer again. Each\n"
        "change is reported on standard error.\n"
        "\n"
        "  --silent            answer nothing at all\n"
        "  --echo              echo commands until ATE0\n"
        "  --pin               the SIM asks for a PIN (AT+CPIN? answers SIM PIN)\n"
        "  --fail-send K       the K-th AT+CMGS answers +CMS ERROR after its PDU\n"
        "  --cms-error N       the error code for --fail-send (default 500)\n"
        "  --delay MS          wait MS milliseconds before every answer\n"
        "  --line-rate BPS     take the time of a BPS bit/s line for every byte\n"
        "  --hangup-on-send K  close the line when the PDU of the K-th AT+CMGS arrives\n"
        "  --silent-after-pdu K  take the K-th AT+CMGS's PDU, then answer nothing\n"
        "                      until SIGUSR2 (twice) or SIGUSR1 (twice)\n"
        "  --text-mode         AT+CMGF is 1 at power-on: sends refused until AT+CMGF=0\n"
        "  --garbage           noise bytes and broken lines between answers\n"
        "  --unsolicited       RING, +CMTI and +CREG lines between answers\n"
        "  --model TEXT        the AT+CGMM answer\n"
        "  --signal N          the AT+CSQ signal quality (0-31, 99)\n"
        "  --link PATH         also make PATH a symbolic link to the device\n"
        "  --exit-on-eof       end when standard input ends\n"
        "  --help              this text\n",
        to);
}

bool parseInt(const char* s, int low, int high, int& out) {
    std::string_view v(s);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < low || n > high)
        return false;
    out = n;
    return true;
}

std::string oneLine(const std::string& text) {
    std::string s;
    for (char c : text) {
        if (c == '\n')
            s += "\\n";
        else if (c == '\r')
            s += "\\r";
        else if (c == '\\')
            s += "\\\\";
        else
            s += c;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    enum Opt {
        Silent = 1000,
        Echo,
        Pin,
        FailSend,
        CmsError,
        Delay,
        LineRate,
        Hangup,
        SilentAfterPdu,
        TextMode,
        Garbage,
        Unsolicited,
        Model,
        Signal,
        Link,
        ExitOnEof,
        Help
    };
    static const option options[] = {
        {"silent", no_argument, nullptr, Silent},
        {"echo", no_argument, nullptr, Echo},
        {"pin", no_argument, nullptr, Pin},
        {"fail-send", required_argument, nullptr, FailSend},
        {"cms-error", required_argument, nullptr, CmsError},
        {"delay", required_argument, nullptr, Delay},
        {"line-rate", required_argument, nullptr, LineRate},
        {"hangup-on-send", required_argument, nullptr, Hangup},
        {"silent-after-pdu", required_argument, nullptr, SilentAfterPdu},
        {"text-mode", no_argument, nullptr, TextMode},
        {"garbage", no_argument, nullptr, Garbage},
        {"unsolicited", no_argument, nullptr, Unsolicited},
        {"model", required_argument, nullptr, Model},
        {"signal", required_argument, nullptr, Signal},
        {"link", required_argument, nullptr, Link},
        {"exit-on-eof", no_argument, nullptr, ExitOnEof},
        {"help", no_argument, nullptr, Help},
        {nullptr, 0, nullptr, 0},
    };

    modemsim::Behaviour b;
    std::string link;
    bool exitOnEof = false;
    opterr = 0;
    int opt;
    auto bad = [&](const char* what) {
        std::fprintf(stderr, "modemsim: %s\n", what);
        usage(stderr);
        return 2;
    };
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
            case Silent:
                b.silent = true;
                break;
            case Echo:
                b.echo = true;
                break;
            case Pin:
                b.requirePin = true;
                break;
            case FailSend:
                if (!parseInt(optarg, 1, INT_MAX, b.failSend))
                    return bad("--fail-send takes a positive number");
                break;
            case CmsError:
                if (!parseInt(optarg, 0, 999, b.cmsError))
                    return bad("--cms-error takes a number from 0 to 999");
                break;
            case Delay:
                if (!parseInt(optarg, 0, 600000, b.answerDelayMs))
                    return bad("--delay takes milliseconds from 0 to 600000");
                break;
            case LineRate:
                if (!parseInt(optarg, 50, 4000000, b.lineRate))
                    return bad("--line-rate takes bit/s from 50 to 4000000");
                break;
            case Hangup:
                if (!parseInt(optarg, 1, INT_MAX, b.hangupOnSend))
                    return bad("--hangup-on-send takes a positive number");
                break;
            case SilentAfterPdu:
                if (!parseInt(optarg, 1, INT_MAX, b.silentAfterPdu))
                    return bad("--silent-after-pdu takes a positive number");
                break;
            case TextMode:
                b.textModeAtPowerOn = true;
                break;
            case Garbage:
                b.garbage = true;
                break;
            case Unsolicited:
                b.unsolicited = true;
                break;
            case Model:
                b.model = optarg;
                if (b.model.empty() || b.model.find_first_of("\r\n") != std::string::npos)
                    return bad("--model takes one non-empty line");
                break;
            case Signal:
                if (!parseInt(optarg, 0, 99, b.signal) || (b.signal > 31 && b.signal != 99))
                    return bad("--signal takes 0 to 31 or 99");
                break;
            case Link:
                link = optarg;
                if (link.empty())
                    return bad("--link takes a path");
                break;
            case ExitOnEof:
                exitOnEof = true;
                break;
            case Help:
                usage(stdout);
                return 0;
            default:
                return bad("unknown option or missing value");
        }
    }
    if (optind < argc)
        return bad("no arguments are taken besides options");

    // Signals are taken through a descriptor; the sim's thread inherits the mask.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGUSR2);
    if (pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0)
        return 1;
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sfd < 0) {
        std::perror("modemsim: signalfd");
        return 1;
    }

    ::signal(SIGPIPE, SIG_IGN);  // a reader of our output that went away ends the loop, not the process

    try {
        modemsim::ModemSim sim(b, link);
        std::printf("%s\n", sim.ptyPath().c_str());
        std::fflush(stdout);
        if (std::ferror(stdout))
            return 1;

        std::size_t unconfirmedShown = 0;
        auto print = [&sim, &unconfirmedShown] {
            auto line = [](const char* what, const modemsim::Received& m) {
                std::printf("%s to %s (%d part%s): %s\n", what, m.number.c_str(), m.parts,
                            m.parts == 1 ? "" : "s", oneLine(m.text).c_str());
            };
            for (const auto& m : sim.takeReceived())
                line("received", m);
            const auto unconfirmed = sim.unconfirmed();
            for (; unconfirmedShown < unconfirmed.size(); ++unconfirmedShown)
                line("unconfirmed", unconfirmed[unconfirmedShown]);
            return std::fflush(stdout) == 0 && !std::ferror(stdout);
        };

        int status = 0;
        bool running = true;
        while (running) {
            pollfd fds[2] = {{sfd, POLLIN, 0}, {exitOnEof ? STDIN_FILENO : -1, POLLIN, 0}};
            ::poll(fds, 2, 50);
            if (!print()) {
                status = 1;
                break;
            }
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo si{};
                if (::read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
                    continue;
                if (si.ssi_signo == SIGUSR1) {
                    if (sim.pluggedIn()) {
                        sim.unplug();
                        std::fprintf(stderr, "modemsim: unplugged\n");
                    } else {
                        sim.plugIn();
                        std::fprintf(stderr, "modemsim: plugged in: %s\n", sim.ptyPath().c_str());
                    }
                } else if (si.ssi_signo == SIGUSR2) {
                    b.silent = !b.silent;
                    sim.setBehaviour(b);
                    std::fprintf(stderr, "modemsim: %s\n", b.silent ? "silent" : "answering again");
                } else {
                    running = false;
                }
                continue;
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char buf[256];
                ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    break;
            }
            if (sim.hungUp()) {
                print();  // what came just before the line closed
                std::fprintf(stderr, "modemsim: line closed (hang-up on send)\n");
                break;
            }
        }
        print();
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modemsim: %s\n", e.what());
        return 1;
    }
}
