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
 * device set with Sms_SetPortDevice) at `speed` bit/s and makes it ready for
 * PDU-mode sending. Returns 1 when the modem is ready, else 0.
 * On success *chip points to the modem's model name, valid until the next call
 * into the library (copy it), and *extra holds the signal quality (0..31, 99 =
 * unknown). Either output pointer may be null. A port where no device exists
 * or nothing answers fails in well under two seconds. */
int32_t Sms_Connection(const char* vendor, int32_t port, int32_t speed, char** chip, int32_t* extra);

/* Sends `text` to `number`. Returns one of the SMS_* results above. */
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
