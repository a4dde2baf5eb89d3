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

/* Results of Sms_Send (and Sms_Connection's 1/0). Only SMS_SENT means sent. */
enum {
    SMS_SENT = 1,           /* every part of the message was accepted by the network */
    SMS_FAILED = 0,         /* refused by the modem or the network, or no answer in time */
    SMS_NOT_CONNECTED = -1, /* no modem is open */
    SMS_BAD_NUMBER = -2,    /* the number is not '+' and digits; nothing was sent to the modem */
    SMS_TEXT_TOO_LONG = -3  /* the text needs more parts than a concatenated message can carry */
};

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
 * device exists fails at once; one where nothing answers in under a second. */
int32_t Sms_Connection(const char* vendor, int32_t port, int32_t speed, char** chip, int32_t* extra);

/* Sends `text` to `number`. Returns one of the SMS_* results above, checked
 * in this order: no modem open (SMS_NOT_CONNECTED); the number is not an
 * optional '+' and 1 to 20 digits once spaces, '-', '(' and ')' are dropped
 * (SMS_BAD_NUMBER; an empty or null number too); the text needs more than
 * 255 parts (SMS_TEXT_TOO_LONG). Nothing reaches the modem in those cases.
 * The text is UTF-8 (invalid bytes go as U+FFFD); it goes in GSM 7-bit when
 * every character is in that alphabet or its extension table, else in UCS-2,
 * and as a concatenated message when one part cannot hold it. The SIM's
 * service centre is used. SMS_FAILED when the modem or the network refuses
 * any part or does not answer in time (later parts are then not sent); when
 * the line itself went away, the modem also counts as closed, so later calls
 * answer SMS_NOT_CONNECTED. */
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
