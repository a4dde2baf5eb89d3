// modemsim: a GSM modem on a pseudo-terminal. Prints the device path first,
// then one line for every message it receives or that falls in doubt, and
// for what comes in, is reported and deleted, until SIGINT or SIGTERM (or
// the end of standard input with --exit-on-eof). With --commands, standard
// input brings incoming messages ("deliver ...").
// SIGUSR1 unplugs it and plugs it in again, SIGUSR2 silences it and lets it
// answer again.
#include "tools/modemsim/ModemSim.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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
        "  stored at INDEX from SENDER (part I/N): TEXT   a part reached the SIM store\n"
        "  report on MR to NUMBER: status ST (direct|stored at INDEX|not routed)\n"
        "  deleted INDEX                          AT+CMGD emptied an entry\n"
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
        "  --network-delay MS  and MS more before the answer to a PDU (the network's)\n"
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
        "  --store N           the SIM store holds N messages (1-255, default 30)\n"
        "  --cnmi KIND         what AT+CNMI takes: full (default), stored (reports only\n"
        "                      stored, +CDSI), messages (no reports), none (unknown)\n"
        "  --report-status LIST  TP-ST of the reports for each part that asks for one,\n"
        "                      comma-separated, in order (default 0; \"none\": no report)\n"
        "  --report-delay MS   wait MS milliseconds before each report\n"
        "  --commands          read commands from standard input, one a line:\n"
        "                      deliver [--ucs2|--gsm7|--8bit] [--ref16] [--ref=N]\n"
        "                        [--order=3,1,2] [--delay=MS] [--gap=MS] SENDER TEXT\n"
        "                      (TEXT to the end of the line, \\n, \\0 (U+0000) and \\\\\n"
        "                      as in the output; with --8bit TEXT is hex digits)\n"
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
        else if (c == '\0')
            s += "\\0";
        else
            s += c;
    }
    return s;
}

std::string unescape(std::string_view text) {
    std::string s;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            s += next == 'n' ? '\n' : next == 'r' ? '\r' : next == '0' ? '\0' : next;
        } else {
            s += text[i];
        }
    }
    return s;
}

std::optional<std::string> fromHexDigits(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (ec != std::errc() || end != hex.data() + i + 2)
            return std::nullopt;
        bytes += static_cast<char>(v);
    }
    return bytes;
}

// One line of --commands; false with `error` set when it is not one.
bool runCommand(modemsim::ModemSim& sim, std::string_view line, std::string& error) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    auto word = [&line]() {
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        const std::size_t end = std::min(line.find(' '), line.size());
        std::string_view w = line.substr(0, end);
        line.remove_prefix(end);
        return w;
    };
    const std::string_view verb = word();
    if (verb.empty())
        return true;
    if (verb != "deliver") {
        error = "unknown command: " + std::string(verb);
        return false;
    }
    modemsim::DeliverOptions o;
    std::string_view w;
    bool hexData = false;
    auto value = [&](std::string_view flag, std::string_view& v) {
        if (w.substr(0, flag.size()) != flag)
            return false;
        v = w.substr(flag.size());
        return true;
    };
    auto integer = [](std::string_view v, int high, int& out) {
        return parseInt(std::string(v).c_str(), 0, high, out);
    };
    for (w = word(); w.substr(0, 2) == "--"; w = word()) {
        std::string_view v;
        bool ok = true;
        if (w == "--ucs2") {
            o.coding = modemsim::Coding::Ucs2;
        } else if (w == "--gsm7") {
            o.coding = modemsim::Coding::Gsm7;
        } else if (w == "--8bit") {
            o.coding = modemsim::Coding::Eight;
            hexData = true;
        } else if (w == "--ref16") {
            o.reference16 = true;
        } else if (value("--ref=", v)) {
            ok = integer(v, 65535, o.reference);
        } else if (value("--delay=", v)) {
            ok = integer(v, 3600000, o.delayMs);
        } else if (value("--gap=", v)) {
            ok = integer(v, 3600000, o.gapMs);
        } else if (value("--order=", v)) {
            std::stringstream list{std::string(v)};
            std::string item;
            while (ok && std::getline(list, item, ',')) {
                int n = 0;
                ok = parseInt(item.c_str(), 1, 255, n);
                o.order.push_back(n);
            }
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad option: " + std::string(w);
            return false;
        }
    }
    const std::string sender(w);
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    std::string text = unescape(line);
    if (hexData) {
        const auto bytes = fromHexDigits(text);
        if (!bytes) {
            error = "--8bit takes hex digits";
            return false;
        }
        text = *bytes;
    }
    if (sender.empty() || sim.deliver(sender, text, o) == 0) {
        error = "cannot deliver that (sender, text or --order)";
        return false;
    }
    return true;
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
        NetworkDelay,
        LineRate,
        Hangup,
        SilentAfterPdu,
        TextMode,
        Garbage,
        Unsolicited,
        Model,
        Signal,
        Link,
        Store,
        Cnmi,
        ReportStatus,
        ReportDelay,
        Commands,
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
        {"network-delay", required_argument, nullptr, NetworkDelay},
        {"line-rate", required_argument, nullptr, LineRate},
        {"hangup-on-send", required_argument, nullptr, Hangup},
        {"silent-after-pdu", required_argument, nullptr, SilentAfterPdu},
        {"text-mode", no_argument, nullptr, TextMode},
        {"garbage", no_argument, nullptr, Garbage},
        {"unsolicited", no_argument, nullptr, Unsolicited},
        {"model", required_argument, nullptr, Model},
        {"signal", required_argument, nullptr, Signal},
        {"link", required_argument, nullptr, Link},
        {"store", required_argument, nullptr, Store},
        {"cnmi", required_argument, nullptr, Cnmi},
        {"report-status", required_argument, nullptr, ReportStatus},
        {"report-delay", required_argument, nullptr, ReportDelay},
        {"commands", no_argument, nullptr, Commands},
        {"exit-on-eof", no_argument, nullptr, ExitOnEof},
        {"help", no_argument, nullptr, Help},
        {nullptr, 0, nullptr, 0},
    };

    modemsim::Behaviour b;
    std::string link;
    bool exitOnEof = false;
    bool commands = false;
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
            case NetworkDelay:
                if (!parseInt(optarg, 0, 600000, b.networkDelayMs))
                    return bad("--network-delay takes milliseconds from 0 to 600000");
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
            case Store:
                if (!parseInt(optarg, 1, 255, b.storeCapacity))
                    return bad("--store takes 1 to 255");
                break;
            case Cnmi: {
                const std::string_view kind(optarg);
                if (kind == "full")
                    b.cnmi = modemsim::CnmiSupport::Full;
                else if (kind == "stored")
                    b.cnmi = modemsim::CnmiSupport::StoredReports;
                else if (kind == "messages")
                    b.cnmi = modemsim::CnmiSupport::MessagesOnly;
                else if (kind == "none")
                    b.cnmi = modemsim::CnmiSupport::None;
                else
                    return bad("--cnmi takes full, stored, messages or none");
                break;
            }
            case ReportStatus: {
                b.reportStatuses.clear();
                if (std::string_view(optarg) == "none")
                    break;
                std::stringstream list{std::string(optarg)};
                std::string item;
                while (std::getline(list, item, ',')) {
                    int st = 0;
                    if (!parseInt(item.c_str(), 0, 255, st))
                        return bad("--report-status takes TP-ST values 0 to 255, comma-separated, or none");
                    b.reportStatuses.push_back(st);
                }
                if (b.reportStatuses.empty())
                    return bad("--report-status takes TP-ST values 0 to 255, comma-separated, or none");
                break;
            }
            case ReportDelay:
                if (!parseInt(optarg, 0, 3600000, b.reportDelayMs))
                    return bad("--report-delay takes milliseconds from 0 to 3600000");
                break;
            case Commands:
                commands = true;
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
        std::size_t deliveredShown = 0;
        std::size_t reportsShown = 0;
        std::size_t deletedShown = 0;
        auto print = [&] {
            auto line = [](const char* what, const modemsim::Received& m) {
                std::printf("%s to %s (%d part%s): %s\n", what, m.number.c_str(), m.parts,
                            m.parts == 1 ? "" : "s", oneLine(m.text).c_str());
            };
            for (const auto& m : sim.takeReceived())
                line("received", m);
            const auto unconfirmed = sim.unconfirmed();
            for (; unconfirmedShown < unconfirmed.size(); ++unconfirmedShown)
                line("unconfirmed", unconfirmed[unconfirmedShown]);
            const auto delivered = sim.delivered();
            for (; deliveredShown < delivered.size(); ++deliveredShown) {
                const auto& d = delivered[deliveredShown];
                std::printf("stored at %d from %s (part %d/%d): %s\n", d.index, d.sender.c_str(), d.sequence,
                            d.total, oneLine(d.text).c_str());
            }
            const auto reports = sim.reports();
            for (; reportsShown < reports.size(); ++reportsShown) {
                const auto& r = reports[reportsShown];
                const std::string route = r.route == modemsim::ReportRoute::Direct ? "direct"
                                          : r.route == modemsim::ReportRoute::Stored
                                              ? "stored at " + std::to_string(r.index)
                                              : "not routed";
                std::printf("report on %d to %s: status %d (%s)\n", r.reference, r.recipient.c_str(),
                            r.status, route.c_str());
            }
            const auto deleted = sim.deleted();
            for (; deletedShown < deleted.size(); ++deletedShown)
                std::printf("deleted %d\n", deleted[deletedShown]);
            return std::fflush(stdout) == 0 && !std::ferror(stdout);
        };

        int status = 0;
        bool running = true;
        bool input = exitOnEof || commands;
        std::string pending;  // a command line not yet ended
        while (running) {
            pollfd fds[2] = {{sfd, POLLIN, 0}, {input ? STDIN_FILENO : -1, POLLIN, 0}};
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
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                    if (exitOnEof)
                        break;
                    input = false;  // no more commands; the modem goes on
                }
                if (commands && n > 0) {
                    pending.append(buf, static_cast<std::size_t>(n));
                    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                        std::string error;
                        if (!runCommand(sim, std::string_view(pending).substr(0, end), error))
                            std::fprintf(stderr, "modemsim: %s\n", error.c_str());
                        pending.erase(0, end + 1);
                    }
                    if (pending.size() > 64 * 1024)
                        pending.clear();
                }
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
