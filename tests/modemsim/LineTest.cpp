// The line itself: its pace, clients coming and going, and the sim's end.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"

#include <dirent.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>

#include <gtest/gtest.h>

namespace modemsim::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

const Pdu kHello{"0011000D91683108108300F00000AA05E8329BFD06", 20};

int openFds() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// A sanity bound only: the exchange takes about the line time of its bytes,
// not nothing and not many times more. Precision is measured by the modem
// library's benchmark.
TEST(LineRate, AnExchangeTakesTheLineTimeOfItsBytes) {
    Behaviour b;
    b.lineRate = 2400;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    const std::string command = "AT+CGMM\r";
    const std::string answer = "\r\nMODEMSIM GSM 1.0\r\n\r\nOK\r\n";
    const auto lineTime = milliseconds((command.size() + answer.size()) * 10 * 1000 / 2400);  // 141 ms

    auto start = Clock::now();
    client.write(command);
    std::string first = client.readBytes(1, 5000ms);
    auto firstAt = Clock::now() - start;
    std::string rest = client.readBytes(answer.size() - 1, 5000ms);
    auto took = Clock::now() - start;
    EXPECT_EQ(first + rest, answer);
    EXPECT_GE(firstAt, milliseconds((command.size() + 1) * 10 * 1000 / 2400) - 2ms)
        << "the answer cannot start before the command has crossed the line";
    EXPECT_GE(took, lineTime - 2ms);
    EXPECT_LT(took, lineTime + 2000ms);
}

TEST(LineRate, BytesArriveSpreadOutNotInOneBurst) {
    Behaviour b;
    b.lineRate = 1200;  // 8.3 ms a byte
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    client.write("AT+CSQ\r");
    const std::string answer = "\r\n+CSQ: 21,99\r\n\r\nOK\r\n";
    std::string got;
    int reads = 0;
    auto deadline = Clock::now() + 5000ms;
    while (got.size() < answer.size() && Clock::now() < deadline) {
        std::string piece = client.readBytes(answer.size() - got.size(), 5ms);
        if (!piece.empty())
            ++reads;
        got += piece;
    }
    EXPECT_EQ(got, answer);
    EXPECT_GT(reads, 5) << "a slow line delivers a few bytes at a time";
}

TEST(Lifetime, DestructorEndsPromptlyWhileAClientHoldsTheLine) {
    auto sim = std::make_unique<ModemSim>();
    PtyClient client(sim->devicePath());
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    client.write("AT+CMGS=20\r");  // and leave it waiting for the PDU
    client.readUntil("> ");
    auto start = Clock::now();
    sim.reset();
    EXPECT_LT(Clock::now() - start, 2000ms);
    EXPECT_TRUE(client.waitHangup()) << "the client sees the line go";
}

TEST(Lifetime, DestructorEndsPromptlyMidAnswerDelayAndSlowLine) {
    Behaviour b;
    b.answerDelayMs = 60000;
    b.lineRate = 300;
    auto sim = std::make_unique<ModemSim>(b);
    PtyClient client(sim->devicePath());
    client.write("AT\r");
    std::this_thread::sleep_for(150ms);
    auto start = Clock::now();
    sim.reset();
    EXPECT_LT(Clock::now() - start, 2000ms);
}

TEST(Lifetime, NoDescriptorIsLeft) {
    const int before = openFds();
    for (int i = 0; i < 10; ++i) {
        ModemSim sim;
        PtyClient client(sim.devicePath());
        client.exchange("AT\r", "\r\nOK\r\n");
        client.close();
        PtyClient again(sim.devicePath());
        again.exchange("AT\r", "\r\nOK\r\n");
    }
    EXPECT_EQ(openFds(), before);
}

std::chrono::microseconds cpuTime() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A sim waits in poll, with or without a client, also after being woken
// for a new behaviour: a loop that spins would eat the wall time in CPU.
TEST(Lifetime, AnIdleSimDoesNotSpin) {
    ModemSim sim;
    {
        PtyClient gone(sim.devicePath());
        EXPECT_EQ(gone.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    }
    std::this_thread::sleep_for(50ms);
    Behaviour b;
    b.lineRate = 9600;
    sim.setBehaviour(b);  // wakes it while nobody holds the line
    auto cpu0 = cpuTime();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(cpuTime() - cpu0, 150ms) << "the client has gone";

    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    sim.setBehaviour({});
    cpu0 = cpuTime();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(cpuTime() - cpu0, 150ms) << "a client that says nothing";
}

TEST(Reconnect, ClientsMayCloseAndReopenTheLine) {
    ModemSim sim;
    for (int i = 0; i < 5; ++i) {
        PtyClient client(sim.devicePath());
        ASSERT_TRUE(client.isOpen());
        EXPECT_EQ(client.exchange("ATE0\r", "\r\nOK\r\n"), "\r\nOK\r\n") << "connection " << i;
        EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: " + std::to_string(i + 1) + "\r\n\r\nOK\r\n");
    }
    EXPECT_EQ(sim.received().size(), 5u);
}

TEST(Reconnect, WhatTheLastClientLeftUnreadIsGone) {
    Behaviour b;
    b.unsolicited = true;
    ModemSim sim(b);
    {
        PtyClient client(sim.devicePath());
        client.write("AT+CSQ\r");
        std::this_thread::sleep_for(100ms);  // the answer waits in the line, unread
    }
    std::this_thread::sleep_for(100ms);
    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.readFor(50ms), "");
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
}

TEST(Reconnect, AHalfTypedCommandOrPduDoesNotOutliveItsClient) {
    ModemSim sim;
    {
        PtyClient client(sim.devicePath());
        client.write("AT+CMGS=20\r");
        client.readUntil("> ");
        client.write(kHello.hex.substr(0, 12));
    }
    std::this_thread::sleep_for(100ms);
    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n") << "back in command mode";
    EXPECT_TRUE(sim.received().empty());
}

TEST(Reconnect, EchoSettingOutlivesTheClient) {
    Behaviour b;
    b.echo = true;
    ModemSim sim(b);
    {
        PtyClient client(sim.devicePath());
        EXPECT_EQ(client.exchange("ATE0\r", "ATE0\r\r\nOK\r\n"), "ATE0\r\r\nOK\r\n");
    }
    std::this_thread::sleep_for(50ms);
    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
}

// Whatever comes down the line, the modem neither dies nor hangs: after the
// noise, ESC (ends a PDU it may have taken for one) and a fresh AT are answered.
TEST(Robustness, RandomBytesLeaveTheModemAnswering) {
    ModemSim sim;
    PtyClient client(sim.devicePath());
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    for (int round = 0; round < 8; ++round) {
        std::string noise;
        for (int i = 0; i < 4096; ++i) {
            uint32_t r = next();
            // Mostly command-like text, so that the interpreter's paths are walked.
            static const char kPieces[] = "AT+CMGS=CSQEVQZI&F0123456789;?=\r\n\x1A\x1B\"ABCDEF";
            noise += (r % 4 == 0) ? static_cast<char>(r >> 4) : kPieces[(r >> 4) % (sizeof kPieces - 1)];
        }
        client.write(noise);
        client.readFor(30ms);
    }
    client.write("\x1B\r");
    client.readFor(100ms);
    client.write("AT\r");
    EXPECT_NE(client.readUntil("OK\r\n").find("OK\r\n"), std::string::npos);
}

}  // namespace
}  // namespace modemsim::test
