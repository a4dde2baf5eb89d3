// A GSM modem on a pseudo-terminal, for tests and the demo: answers the AT
// commands of PDU-mode sending, decodes every submitted PDU, reassembles
// concatenated messages and records number and text. It can be told to
// misbehave in the ways real modems and lines do.
//
// The line: devicePath() is the slave side of a pty whose terminal settings
// are raw from the start. Clients may open and close it as often as they like;
// bytes the modem sent while nobody had the line open, or that were never
// read before the client closed it, are lost, as on a serial port.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace modemsim {

struct Behaviour {
    bool silent = false;      // answer nothing at all (no echo either); input is read and dropped
    bool echo = false;        // echo commands until ATE0, as a modem fresh from power-on
    bool requirePin = false;  // AT+CPIN? answers "+CPIN: SIM PIN" until a PIN is given
                              // (AT+CPIN=<any pin>); AT+CMGS answers +CMS ERROR: 311 meanwhile
    int failSend = 0;    // the k-th AT+CMGS (1-based, counted over the sim's life) answers +CMS ERROR; 0 =
                         // never (the prompt is given and the PDU read first: the network refuses it)
    int cmsError = 500;  // the error code for failSend
    int answerDelayMs =
        0;                 // wait this long before every answer (the "> " prompt included; echo is immediate)
    int lineRate = 0;      // emulate a line of this many bit/s (10 bits a byte) both ways; 0 = instant
    int hangupOnSend = 0;  // the k-th AT+CMGS: close the line after the PDU arrives; 0 = never
                           // (nothing is recorded for it, and the sim is dead afterwards)
    bool garbage = false;  // send noise bytes between answers
    bool unsolicited = false;                // send unsolicited lines (RING, +CMTI, +CREG) between answers
    std::string model = "MODEMSIM GSM 1.0";  // AT+CGMM answer
    int signal = 21;                         // AT+CSQ rssi
};

struct Received {
    std::string number;  // destination as submitted ("+" and digits, or digits)
    std::string text;    // whole text, UTF-8, parts joined
    int parts = 1;
};

class ModemSim {
public:
    explicit ModemSim(Behaviour behaviour = {});  // throws std::system_error when no pty can be had
    ~ModemSim();                                  // stops the answering thread and closes the line
    ModemSim(const ModemSim&) = delete;
    ModemSim& operator=(const ModemSim&) = delete;

    const std::string& devicePath() const;          // the slave side, e.g. /dev/pts/7
    void setBehaviour(const Behaviour& behaviour);  // thread-safe, takes effect at the next command

    std::vector<Received> received() const;  // complete messages in arrival order
    std::size_t sendCommands() const;  // AT+CMGS commands seen so far (also those refused before the prompt)
    void clearReceived();              // forgets complete messages and parts still waiting for their siblings
    std::vector<Received>
    takeReceived();  // hands over the complete messages and forgets them; waiting parts stay
    bool waitForMessages(std::size_t n, std::chrono::milliseconds timeout) const;

    bool hungUp() const;  // the line was closed on purpose (hangupOnSend); nothing answers any more

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace modemsim
