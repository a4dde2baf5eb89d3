/*
 * libsms: drives a GSM modem on a serial port with AT commands in PDU mode.
 *
 * One modem is open at a time; every function may be called from any thread
 * and is serialised by the library. No function throws, and every wait on the
 * modem is bounded.
 *
 * Texts are zero-terminated UTF-8. A null pointer stands for an empty text.
 */
#ifndef SMSDP_SMS_H
#define SMSDP_SMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The identification the caller passes to Sms_Connection: exactly 47 bytes.
 * Any other text is answered with 0 (a library that does not match its caller). */
#define SMS_VENDOR_TEXT "smsdp GSM modem library: AT commands, PDU mode."

/* Results of Sms_Send (and Sms_Connection's 1/0). Only SMS_SENT means sent.
 * They tell how far the message got, so that a caller can tell a message
 * that is certainly not at the phone from one that may be:
 *   nothing of it reached the modem   SMS_NOT_CONNECTED, SMS_BAD_NUMBER, SMS_TEXT_TOO_LONG
 *   the modem or the network said no  SMS_FAILED
 *   handed over, never confirmed      SMS_UNCONFIRMED
 * After SMS_NOT_CONNECTED and SMS_UNCONFIRMED no modem is open: every later
 * Sms_Send answers SMS_NOT_CONNECTED without touching the line until
 * Sms_Connection succeeds again. After the other results the modem stays
 * open as it was. */
enum {
    /* Every part was accepted: the modem answered "+CMGS: <mr>" and OK. */
    SMS_SENT = 1,
    /* Refused while the modem keeps answering: ERROR, +CMS ERROR or +CME ERROR
     * to AT+CMGS or to a part's PDU. Later parts are not offered. The modem
     * stays open. For a concatenated message refused at its second or a later
     * part, the parts before it were accepted and may have reached the phone. */
    SMS_FAILED = 0,
    /* Nothing of this message reached the modem: no modem is open, or the
     * line went away (the modem was unplugged or hung up) or the modem stopped
     * answering (no prompt within its bound, no answer while being brought
     * back in step) before the first byte of the first part's PDU was
     * written. The modem counts as closed afterwards. */
    SMS_NOT_CONNECTED = -1,
    /* The number is not '+' and digits; nothing was sent to the modem. */
    SMS_BAD_NUMBER = -2,
    /* The text needs more parts than a concatenated message can carry;
     * nothing was sent to the modem. */
    SMS_TEXT_TOO_LONG = -3,
    /* The message may or may not have reached the phone: the PDU of at least
     * one part was handed to the modem but no final answer came for it (the
     * line went away, the network bound passed in silence, or only an OK
     * without "+CMGS:" came), or a later part could not be given because the
     * modem went away after an earlier part had been accepted. A caller that
     * must not send a message twice leaves its resending to a person. The
     * modem counts as closed afterwards. */
    SMS_UNCONFIRMED = -4
};

/* Bounds of the modem's answers, each counted from the moment the last byte
 * of the command has crossed the line (at the port's speed, 10 bits a byte):
 *   a local command (AT, ATE0, AT+CPIN?, AT+CSQ ...)     1 s
 *   one "AT" probe while bringing the modem in step     0.5 s
 *   the prompt "> " after AT+CMGS=<length>                5 s
 *   "+CMGS: <mr>" and OK after a part's PDU              60 s (the network's
 *     answer: the longest bound, the longest a single part can hold a caller)
 * Before a send that follows a refusal or line noise, the modem is brought
 * back in step first: probes for at most 3 s, then AT+CSQ within 1 to 4 s.
 * Handing bytes to the driver is bounded by twice their time on the line plus
 * 1 s. A modem that lets a bound pass without a word is taken to be gone. */

/* Opens the modem on `port` (0 = infrared, n >= 1 = n-th serial port, or the
 * device set with Sms_SetPortDevice) at `speed` bit/s (a standard rate:
 * 1200 ... 921600) and makes it ready for PDU-mode sending: echo off, numeric
 * errors, SIM ready (a SIM that asks for a PIN does not connect), PDU mode.
 * Returns 1 when the modem is ready, else 0. A modem already open is closed
 * first, whether or not the new one connects (a call with another vendor
 * text changes nothing).
 * On success *chip points to the modem's model name (AT+CGMM, else ATI, else
 * "unknown"), valid until the next call into the library (copy it), and
 * *extra holds the signal quality (0..31, 99 = unknown). On failure *chip is
 * null and *extra 99. Either output pointer may be null. A port where no
 * device exists (an unplugged USB modem, a link to nowhere) fails at once;
 * one where nothing answers fails within 0.8 s (probes of 0.5 s and 0.3 s:
 * a modem that answers its first probe up to 0.8 s late still connects). A
 * modem that answers the probes but not a later step of the sequence fails
 * at that step's bound. */
int32_t Sms_Connection(const char* vendor, int32_t port, int32_t speed, char** chip, int32_t* extra);

/* Sends `text` to `number`. Returns one of the SMS_* results above, checked
 * in this order: no modem open (SMS_NOT_CONNECTED); the number is not an
 * optional '+' and 1 to 20 digits once spaces, '-', '(' and ')' are dropped
 * (SMS_BAD_NUMBER; an empty or null number too); the text needs more than
 * 255 parts (SMS_TEXT_TOO_LONG). Nothing reaches the modem in those cases,
 * and an open modem stays open.
 * The text is UTF-8 (invalid bytes go as U+FFFD); it goes in GSM 7-bit when
 * every character is in that alphabet or its extension table, else in UCS-2,
 * and as a concatenated message when one part cannot hold it. The SIM's
 * service centre is used. The parts go one after the other, each waiting for
 * its answer; the first that does not end in "+CMGS: <mr>" and OK ends the
 * call with SMS_FAILED, SMS_NOT_CONNECTED or SMS_UNCONFIRMED as described
 * above. A call lasts at most the bringing in step of the bounds above
 * (only after a refusal or noise) plus, for each part sent, its prompt bound,
 * its network bound, and the time of its bytes on the line and in the
 * driver (bounded as above): for one part of a modem that falls silent
 * after its PDU, about a minute. An internal failure
 * (out of memory) closes the modem and answers SMS_UNCONFIRMED if a PDU was
 * being handed over, else SMS_NOT_CONNECTED. Calls from other threads wait
 * until this one returns. */
int32_t Sms_Send(const char* number, const char* text);

/* Closes the modem if one is open; harmless otherwise. Always returns 1. */
int32_t Sms_Disconnection(void);

/* Maps port number `port` to a device path. A null or empty path restores the
 * default: port 0 is /dev/ircomm0, port n >= 1 is /dev/ttyS(n-1). */
void Sms_SetPortDevice(int32_t port, const char* path);

#ifdef __cplusplus
}
#endif

#endif
