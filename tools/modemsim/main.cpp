// modemsim: a GSM modem on a pseudo-terminal. Prints the device path first,
// then one line for every message it receives or that falls in doubt, and
// for what comes in, is reported and deleted, until SIGINT or SIGTERM (or
// the end of standard input with --exit-on-eof), and for every send it
// refuses. With --commands, standard input brings incoming messages
// ("deliver ...") and refusals ("refuse ...").
// SIGUSR1 unplugs it and plugs it in again, SIGUSR2 silences it and lets it
// answer again.
#include "tools/modemsim/ModemSim.h"
#include "tools/modemsim/input_commands.h"
#include "tools/modemsim/options.h"
#include "tools/modemsim/record_printer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using modemsim::ModemSim;
using modemsim::Options;

// Signals are taken through a descriptor; the sim's thread inherits the
// mask. -1 when that cannot be set up.
int signalDescriptor() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGUSR2);
    if (pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0)
        return -1;
    const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sfd < 0)
        std::perror("modemsim: signalfd");
    return sfd;
}

// SIGUSR1 unplugs or plugs in, SIGUSR2 silences or lets answer; false for
// the signals that end the program.
bool takeSignal(int signo, ModemSim& sim) {
    if (signo == SIGUSR1) {
        if (sim.pluggedIn()) {
            sim.unplug();
            std::fprintf(stderr, "modemsim: unplugged\n");
        } else {
            sim.plugIn();
            std::fprintf(stderr, "modemsim: plugged in: %s\n", sim.ptyPath().c_str());
        }
        return true;
    }
    if (signo == SIGUSR2) {
        // What the input commands changed stays.
        modemsim::Behaviour b = sim.behaviour();
        b.silent = !b.silent;
        sim.setBehaviour(b);
        std::fprintf(stderr, "modemsim: %s\n", b.silent ? "silent" : "answering again");
        return true;
    }
    return false;
}

// Runs the --commands lines ended in `pending` and keeps the rest for later.
void runEndedLines(ModemSim& sim, std::string& pending) {
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string said;  // what is wrong with the line, or what the modem does now
        modemsim::runInputCommand(sim, std::string_view(pending).substr(0, end), said);
        if (!said.empty())
            std::fprintf(stderr, "modemsim: %s\n", said.c_str());
        pending.erase(0, end + 1);
    }
    if (pending.size() > 64 * 1024)
        pending.clear();
}

// Until a signal ends it, the line closes on a hang-up, standard input ends
// (--exit-on-eof) or standard output fails; the program's status.
int run(ModemSim& sim, Options& options, int sfd) {
    modemsim::RecordPrinter records(sim);
    bool input = options.exitOnEof || options.commands;
    std::string pending;  // a command line not yet ended
    std::size_t restarts = 0;
    int status = 0;
    for (;;) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {input ? STDIN_FILENO : -1, POLLIN, 0}};
        ::poll(fds, 2, 50);
        if (!records.print()) {
            status = 1;
            break;
        }
        for (const std::size_t now = sim.restarts(); restarts < now; ++restarts)
            std::fprintf(stderr, "modemsim: restarted\n");
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            if (::read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
                continue;
            if (!takeSignal(static_cast<int>(si.ssi_signo), sim))
                break;
            continue;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                if (options.exitOnEof)
                    break;
                input = false;  // no more commands; the modem goes on
            }
            if (options.commands && n > 0) {
                pending.append(buf, static_cast<std::size_t>(n));
                runEndedLines(sim, pending);
            }
        }
        if (sim.hungUp()) {
            records.print();  // what came just before the line closed
            std::fprintf(stderr, "modemsim: line closed (hang-up on send)\n");
            break;
        }
    }
    records.print();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const auto status = modemsim::parseOptions(argc, argv, options))
        return *status;
    const int sfd = signalDescriptor();
    if (sfd < 0)
        return 1;
    ::signal(SIGPIPE, SIG_IGN);  // a reader of our output that went away ends the loop, not the process

    try {
        ModemSim sim(options.behaviour, options.link);
        for (const modemsim::Refusal& r : options.refusals)
            sim.refuse(r);
        std::printf("%s\n", sim.ptyPath().c_str());
        std::fflush(stdout);
        if (std::ferror(stdout))
            return 1;
        return run(sim, options, sfd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modemsim: %s\n", e.what());
        return 1;
    }
}
