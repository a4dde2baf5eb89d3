/*
 * libsms: drives a GSM modem on a serial port with AT commands in PDU mode.
 *
 * One modem is open at a time; every function may be called from any thread
 * and is serialised by the library (one mutex; each runs on its caller's
 * thread). No function throws, and every wait on the modem is bounded.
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

/* Results of Sms_Send (and Sms_Connection's 1/0), and of the store
 * functions below (SMS_NOT_CONNECTED, SMS_REFUSED). Only SMS_SENT means sent.
 * Sms_Send's tell how far the message got, so that a caller can tell a
 * message that is certainly not at the phone from one that may be:
 *   nothing of it reached the modem   SMS_NOT_CONNECTED, SMS_BAD_NUMBER, SMS_TEXT_TOO_LONG,
 *                                     SMS_STOPPED
 *   the modem or the network said no  SMS_FAILED (also: stopped after a part)
 *   handed over, never confirmed      SMS_UNCONFIRMED
 * After SMS_NOT_CONNECTED and SMS_UNCONFIRMED no modem is open: every later
 * Sms_Send answers SMS_NOT_CONNECTED without touching the line until
 * Sms_Connection succeeds again. After the other results the modem stays
 * open as it was. */
enum {
    /* Every part was accepted: the modem answered "+CMGS: <mr>" and OK (also
     * with an <mr> that cannot be read: the network took the part, but no
     * report can be matched to it; see Sms_LastReferences). */
    SMS_SENT = 1,
    /* Refused while the modem keeps answering: ERROR, +CMS ERROR or +CME ERROR
     * to AT+CMGS or to a part's PDU (Sms_LastCause says whose fault it is).
     * Later parts are not offered. The modem stays open. For a concatenated
     * message refused at its second or a later part, the parts before it were
     * accepted and may have reached the phone. The same when sending was
     * stopped (Sms_StopSending) after a part of the message had been
     * accepted: its later parts were not offered. */
    SMS_FAILED = 0,
    /* Nothing of this message reached the modem: no modem is open, or the
     * line went away (the modem was unplugged or hung up) or the modem stopped
     * answering (no prompt within its bound, no answer while being brought
     * back in step) before the first byte of the first part's PDU was
     * written; also a modem that restarted and did not take its set-up
     * again, or whose echo came back with the prompt (a restart it did not
     * announce: the prompt is cancelled, nothing follows it). The modem
     * counts as closed afterwards. */
    SMS_NOT_CONNECTED = -1,
    /* The number is not '+' and digits; nothing was sent to the modem. */
    SMS_BAD_NUMBER = -2,
    /* The text needs more parts than a concatenated message can carry;
     * nothing was sent to the modem. */
    SMS_TEXT_TOO_LONG = -3,
    /* The message may or may not have reached the phone: the PDU of at least
     * one part was handed to the modem but no final answer came for it (the
     * line went away, the network bound passed without it, or only an OK
     * without "+CMGS:" came), or a later part could not be given because the
     * modem went away (or restarted, as for SMS_NOT_CONNECTED) after an
     * earlier part had been accepted. A modem that restarts while a part's
     * answer is awaited never gives it: that part is in doubt. A caller that
     * must not send a message twice leaves its resending to a person. The
     * modem counts as closed afterwards. */
    SMS_UNCONFIRMED = -4,
    /* Sending is stopped (Sms_StopSending) and no part of this message had
     * been begun: nothing of it reached the modem, which stays open as it was.
     * The message may be sent whole later. */
    SMS_STOPPED = -6,
    /* Never an answer of Sms_Send: the answer of Sms_ListMessages and
     * Sms_DeleteMessage when the modem answered ERROR, +CMS ERROR or
     * +CME ERROR (the modem stays open), or when the arguments were refused
     * (nothing sent). */
    SMS_REFUSED = -5
};

/* Bounds of the modem's answers, each counted from the moment the last byte
 * of the command has crossed the line (at the port's speed, 10 bits a byte),
 * and each ending the wait whatever else arrives meanwhile (unsolicited
 * lines, noise: they are kept or dropped, never taken for the answer):
 *   a local command (AT, ATE0, AT+CPIN?, AT+CSQ, AT+CGSN,
 *     AT+CRSM, AT+CCID, AT+CPINR, AT+CEREG? ...)           1 s
 *   one "AT" probe while bringing the modem in step     0.5 s
 *   AT+CPMS, AT+CNMI at connect, AT+CMGD                 5 s (the SIM may be slow)
 *   AT+CPIN=<pin> (the SIM checks the PIN)               5 s
 *   the SIM ready after its PIN (AT+CPIN? READY, asked  20 s from the PIN's
 *     every 0.25 s, and AT+CPMS no longer "busy")          entry, in all; the
 *                                                         same for a SIM that
 *                                                         answers AT+CPIN?
 *                                                         with "SIM busy"
 *   Sms_NetworkStatus's questions                        3 s in all
 *   AT+CMGL: see Sms_ListMessages
 *   the prompt "> " after AT+CMGS=<length>                5 s
 *   "+CMGS: <mr>" and OK after a part's PDU              60 s (the network's
 *     answer: the longest bound, the longest a single part can hold a caller)
 * Before a send that follows a refusal or line noise, the modem is brought
 * back in step first: probes for at most 3 s, then AT+CSQ within 1 to 4 s.
 * A modem that has restarted since (it said so with a start-up line: RDY,
 * +CFUN:, +CPIN:, Call Ready, SMS Ready, ^SYSSTART, +PBREADY; or the echo
 * of a command came back after ATE0) has lost its settings: before its
 * next part, listing or deletion it is set up again as at connect (ATE0,
 * AT+CMEE=1, AT+CPIN? READY, AT+CMGF=0, the store and the AT+CNMI form it
 * took), within 7 s in all; one that falls silent or refuses a step of it
 * is gone. A SIM that took the PIN at connect and asks for it again after
 * the restart is given it once more, when its ICCID is the one read at
 * connect, with the SIM's 20 s added (refused: it is dropped as at
 * connect). The lines a SIM gives once it has taken its PIN ("+CPIN:
 * READY", "Call Ready", "SMS Ready", "+PBREADY") are no sign of a restart
 * once the connect entered one: a modem restarting with that SIM says
 * "+CPIN: SIM PIN". Status lines (^RSSI:, ^MODE:, ^BOOT:, +QIND: ...) and
 * +CREG:/+CEREG: lines the modem sends unasked are dropped.
 * Handing bytes to the driver is bounded by twice their time on the line plus
 * 1 s. A modem that lets a bound pass without its answer is taken to be
 * gone, also one that kept sending unsolicited lines all the while. */

/* Opens the modem on `port` (0 = infrared, n >= 1 = n-th serial port, or the
 * device set with Sms_SetPortDevice) at `speed` bit/s (a standard rate:
 * 1200 ... 921600) and makes it ready for PDU-mode sending: echo off, numeric
 * errors, the IMEI (AT+CGSN), the SIM ready (AT+CPIN?: READY goes on; SIM
 * PIN: the SIM's ICCID and PIN tries are read, then the PIN of Sms_SetPin
 * is entered, once, and the SIM awaited; see "The SIM, the network and the
 * service centre" below for every other case), PDU mode, then the message
 * store and the indications (see "Status reports and incoming messages"
 * below; a modem that refuses those still connects), and whether the modem
 * has AT+CEREG.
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
 * at that step's bound. Whether it connected or not, Sms_SimInfo then says
 * what it found of the SIM and why it did not connect. */
int32_t Sms_Connection(const char* vendor, int32_t port, int32_t speed, char** chip, int32_t* extra);

/* The most ports one Sms_ConnectionScan takes. */
#define SMS_SCAN_PORTS 64

/* Opens the modem on the first of `count` ports (`ports`, numbered as for
 * Sms_Connection) where one is ready, in the order given, and says which:
 * the port, chip name and signal that Sms_Connection on each port in turn,
 * until one answered 1, would have given, only sooner. The probes go to
 * every port at once and are awaited together (one wait on all the lines,
 * each getting its own bytes: ESC and CR, "AT", a second "AT" when the
 * first brings nothing within 0.5 s, and AT+CSQ once one is answered), so
 * ports where nothing answers cost 0.8 s in all, not 0.8 s each. The ports
 * that answered are then taken in the order given through the rest of
 * Sms_Connection's sequence (echo off, numeric errors, SIM ready ... the
 * model): the first that completes it stays open, the others are closed. A
 * port that answers the probes but fails a later step (a SIM that asks for
 * a PIN, a modem that falls silent) costs what it costs Sms_Connection, and
 * the next port that answered is taken (a PIN refused there is not entered
 * on the ports after it); the probes of the ports after it go
 * on meanwhile as far as they can (one whose first probe went unanswered
 * gets its second afterwards). A port listed twice, or two port numbers
 * mapped to one device, is tried at its first place only.
 * Returns 1 when a modem is ready: *connectedPort is its port number as
 * given, *chip and *extra are as for Sms_Connection. Returns 0 when none
 * is: *connectedPort is -1, *chip null, *extra 99, and Sms_LastError gives
 * the reason of the first port given as Sms_Connection on it alone gives it
 * (the port the caller chose: "/dev/ttyS4: no modem answers"). Any output
 * pointer may be null. A call with another vendor text answers 0 and
 * changes nothing; any other call first closes a modem already open.
 * `count` must be 1 to SMS_SCAN_PORTS and `ports` not null, else the call
 * answers 0 with that as its reason.
 * Bounds, counted from the call: a port with no device fails at once; one
 * where nothing answers fails within 0.8 s and its probes' time on the
 * line; one that answers a probe has the answer to its AT+CSQ
 * within 1 s more (2 s after a probe it left unanswered); then the port
 * chosen goes through the rest of the sequence within Sms_Connection's
 * bounds. Each port that answered and failed a later step ahead of it in
 * the order adds its own sequence up to that step, and at most 0.3 s more
 * (second probes of the ports still under way). So nine ports where
 * nothing answers fail in 0.8 s, and a modem on the last of nine ports
 * after eight silent ones is ready 0.8 s and its sequence after the call. */
int32_t Sms_ConnectionScan(const char* vendor, const int32_t* ports, int32_t count, int32_t speed,
                           char** chip, int32_t* extra, int32_t* connectedPort);

/* Sends `text` to `number`. Returns one of the SMS_* results above, checked
 * in this order: no modem open (SMS_NOT_CONNECTED); the number is not an
 * optional '+' and 1 to 20 digits once spaces, '-', '(' and ')' are dropped
 * (SMS_BAD_NUMBER; an empty or null number too); the text needs more than
 * 255 parts (SMS_TEXT_TOO_LONG); sending is stopped (SMS_STOPPED). Nothing
 * reaches the modem in those cases, and an open modem stays open.
 * The text is UTF-8 (invalid bytes go as U+FFFD); it goes in GSM 7-bit when
 * every character is in that alphabet or its extension table, else in UCS-2,
 * and as a concatenated message when one part cannot hold it. Each PDU
 * names the service centre of Sms_SetServiceCentre, else the SIM's own is
 * used. The parts go one after the other, each waiting for
 * its answer; the first that does not end in "+CMGS: <mr>" and OK ends the
 * call with SMS_FAILED, SMS_NOT_CONNECTED or SMS_UNCONFIRMED as described
 * above. A call lasts at most the bringing in step of the bounds above
 * (only after a refusal or noise), plus the setting up again after a
 * restart (7 s, before each part that follows one), plus, for each part
 * sent, its prompt bound, its network bound, and the time of its bytes on
 * the line and in the driver (bounded as above): for one part of a modem
 * that falls silent after its PDU, about a minute. An internal failure
 * (out of memory) closes the modem and answers SMS_UNCONFIRMED if a PDU was
 * being handed over, else SMS_NOT_CONNECTED. Calls from other threads wait
 * until this one returns. */
int32_t Sms_Send(const char* number, const char* text);

/* Stops sending when `stop` is not 0; 0 lets it go on. It only sets a flag,
 * so it may be called from any thread and from a signal handler, and it
 * returns at once, also while an Sms_Send runs. Once stopped, a running
 * Sms_Send begins no further part: the part in flight goes on to its answer
 * or its bound, then the call answers SMS_FAILED if a part of the message
 * was accepted (the rest not offered) or SMS_STOPPED if none had been begun;
 * SMS_UNCONFIRMED and the others keep their meaning. A later Sms_Send answers
 * SMS_STOPPED without touching the line. So a send ends within one part's
 * bounds from the call: bringing the modem in step (only before the first
 * part), setting it up again after a restart (7 s, before a part), or one
 * part's prompt and network bounds with its bytes' time:
 * 68.2 s at 9600 bit/s. The other functions are not affected. Meant for a
 * program that ends on a signal: it cuts no message shorter than it must. */
void Sms_StopSending(int32_t stop);

/* Closes the modem if one is open; harmless otherwise. Always returns 1. */
int32_t Sms_Disconnection(void);

/* The size of a reason of Sms_LastError, the terminating zero included: a
 * reason is never longer (the library cuts one with a long device path). */
#define SMS_ERROR_BYTES 512

/* The reason the last failed call gave, as a person reads it: what was
 * asked and what came back, or what was missing, such as
 *   "/dev/ttyUSB0: SIM wants its PIN and none is set"
 *   "/dev/ttyUSB0: the SIM refused the PIN (+CME ERROR: 16 incorrect
 *    password, 2 tries left)"
 *   "/dev/ttyUSB0: SIM wants its PUK"
 *   "/dev/ttyUSB0: no SIM"
 *   "/dev/ttyS3: open: No such file or directory"
 *   "/dev/ttyS0: no modem answers"
 *   "+CMS ERROR: 500 to the PDU"          (a one-part message refused)
 *   "part 2 of 3: no answer to the PDU within 60 s"
 *   "no modem is open"
 * The text is for people (a journal, an error report): its wording may
 * change, and a caller decides by the results above (and Sms_SimInfo's
 * connect), never by this text. It never holds the PIN's digits.
 * Set by the seven calls that can fail: Sms_Connection and
 * Sms_ConnectionScan when they return 0, Sms_Send when it returns anything
 * but SMS_SENT (SMS_BAD_NUMBER and SMS_STOPPED too), Sms_Poll,
 * Sms_ListMessages, Sms_DeleteMessage and Sms_NetworkStatus when they
 * return SMS_NOT_CONNECTED or SMS_REFUSED. Each of the seven clears it
 * (length 0) when it succeeds. No other call changes it:
 * Sms_Disconnection, Sms_LastReferences, Sms_Indications,
 * Sms_SetPortDevice, Sms_SetStatusReports, Sms_StopSending, Sms_SimInfo,
 * Sms_SetPin and Sms_SetServiceCentre leave the reason of the call before
 * them. There is one reason for the process, the
 * last call's, whichever thread made it.
 * Writes the reason to `buf`, zero-terminated, in at most `size` bytes with
 * the zero, cut at a UTF-8 character boundary if it does not fit (a buffer of
 * SMS_ERROR_BYTES always holds it whole). The text is UTF-8, except that a
 * device path is given byte for byte as Sms_SetPortDevice had it. Writes
 * nothing when `size` is 0 or less; `buf` may then be null. Returns the
 * reason's length in bytes without the zero, whatever `size` is: 0 when the
 * last of the seven calls succeeded or none has been made yet. Calls from
 * other threads wait (also while an Sms_Send runs). */
int32_t Sms_LastError(char* buf, int32_t size);

/* ---- Why a send failed -------------------------------------------------
 *
 * SMS_FAILED says the modem or the network said no; its cause says whose
 * fault that is, read from the code of the answer: +CMS ERROR as TS 27.005
 * 3.2.5 numbers it (0..127 the RP-causes of 3GPP TS 24.011 Annex E, 128..255
 * TP-FCS of TS 23.040 9.2.3.22, 300..340 and 500 the modem's own, 512 on the
 * manufacturer's), +CME ERROR as TS 27.007 9.2; an <err> in words
 * (AT+CMEE=2, or a modem that always answers so) as the code the standards
 * give those words, letter case, blanks and what stands in parentheses
 * aside ("Unassigned (unallocated) number" is 1, "(U)SIM not inserted" 310).
 * So a caller knows whether to give the message up, to try it again later,
 * or to hold every message until the modem can send again. */

/* Kinds of SmsCause. */
enum {
    SMS_CAUSE_NONE = 0,      /* the last Sms_Send did not answer SMS_FAILED (or none was made) */
    SMS_CAUSE_MESSAGE = 1,   /* of the message: it fails the same way however often it is tried
                                (an unassigned or barred number, a PDU the network or the modem
                                will not take; a stop after a part was accepted: see below) */
    SMS_CAUSE_TEMPORARY = 2, /* of this try: the same message may go later (congestion, a
                                temporary failure, the service centre busy, a plain ERROR, a
                                code the library does not know, a manufacturer's code) */
    SMS_CAUSE_LINE = 3       /* of the modem, its SIM or the network: no message can go now (no
                                network service, a network timeout, the network out of order, the
                                SMSC address unknown, no SIM, a PIN or PUK wanted, a SIM failure,
                                the modem's memory full or failed) */
};

/* The size of SmsCause's text, the terminating zero included. */
#define SMS_CAUSE_BYTES 160

typedef struct SmsCause {
    int32_t kind; /* SMS_CAUSE_* */
    int32_t code; /* the <err> of +CMS ERROR or +CME ERROR; -1 when the answer had none (ERROR,
                     an <err> in words) and for a stop */
    int32_t cme;  /* 1: it was +CME ERROR; 0: +CMS ERROR or ERROR */
    /* Parts of the message the modem accepted before the refusal: 0 when its
     * first part was refused; more, and the message may be at the phone in
     * part, so that sending it again would send those parts twice. */
    int32_t partsAccepted;
    /* The answer with the standard's words for its code, UTF-8, zero-terminated:
     *   "+CMS ERROR: 38 network out of order", "+CME ERROR: 10 SIM not inserted"
     *   "+CMS ERROR: 777"                   a code without words in the library
     *   "+CMS ERROR: network out of order"  a modem that answers in words: its own
     *                                       (cut at a character if they do not fit)
     *   "ERROR"
     *   "sending stopped after part 1 of 3" */
    char text[SMS_CAUSE_BYTES];
} SmsCause;

/* The cause of the last Sms_Send, set by every Sms_Send and by nothing else:
 * when it answered SMS_FAILED, the refusal, whether it came to a part's
 * AT+CMGS (before the prompt) or to its PDU; also when sending was stopped
 * (Sms_StopSending) after a part had been accepted: kind SMS_CAUSE_MESSAGE,
 * code -1, partsAccepted the parts that went. After any other result of
 * Sms_Send, kind SMS_CAUSE_NONE, code -1, cme and partsAccepted 0, text
 * empty; the same before the first Sms_Send. Sms_Connection,
 * Sms_ConnectionScan and Sms_Disconnection leave it as it is. There is one
 * cause for the process, the last Sms_Send's, whichever thread made it: a
 * caller that sends from several threads reads it under its own lock with
 * the send.
 * Fills `*cause` when `cause` is not null (null: only the kind is returned).
 * Returns the kind. Calls from other threads wait (also while an Sms_Send
 * runs). */
int32_t Sms_LastCause(SmsCause* cause);

/* ---- Status reports and incoming messages ------------------------------
 *
 * The connect sequence of Sms_Connection also selects the SIM's message
 * store (AT+CPMS="SM","SM","SM") and asks the modem to say when a message
 * arrives (+CMTI) and to pass on status reports (+CDS, or +CDSI when it only
 * stores them), in the first AT+CNMI form it takes; a modem that takes none
 * connects and sends all the same (Sms_Indications tells). Those lines are
 * kept wherever they arrive, also in the middle of a send, until Sms_Poll
 * takes them. */

/* Sizes of the texts below, the terminating zero included. Every text is
 * zero-terminated UTF-8, cut at a character boundary if it does not fit;
 * one that is not known is empty.
 *   SMS_ADDRESS_BYTES  a number ("+" and up to 20 digits) or a name of up
 *                      to 11 letters
 *   SMS_TIME_BYTES     "YYYY-MM-DD hh:mm:ss+hh:mm" (25 characters): the
 *                      service centre's local time and its offset from UTC;
 *                      two-digit years 90..99 are 1990..1999, 00..89 are
 *                      2000..2089
 *   SMS_STORAGE_BYTES  a store's name: "SM", "ME", "SR", "MT" ...
 *   SMS_TEXT_BYTES     one part's text always fits: 160 septets, 70 UCS-2
 *                      units, or 140 octets of 8-bit data as 280 hex digits */
#define SMS_ADDRESS_BYTES 64
#define SMS_TIME_BYTES 32
#define SMS_STORAGE_BYTES 16
#define SMS_TEXT_BYTES 512

/* What TP-ST of a status report says (3GPP TS 23.040 9.2.3.15), by range. */
enum {
    SMS_REPORT_DELIVERED = 0, /* 0x00-0x1F: done (0x00 received, 0x01 forwarded but unconfirmed,
                                 0x02 replaced ...) */
    SMS_REPORT_TRYING = 1,    /* 0x20-0x3F: temporary error, the service centre still tries: a
                                 later report follows */
    SMS_REPORT_FAILED = 2,    /* 0x40-0x5F: permanent error, no more attempts */
    SMS_REPORT_GAVE_UP = 3,   /* 0x60-0x7F: temporary error, but no more attempts */
    SMS_REPORT_RESERVED = 4   /* 0x80-0xFF: not defined; to be taken as final */
};

/* Kinds of SmsEvent. */
enum {
    SMS_EVENT_REPORT = 1,       /* a status report the modem passed on (+CDS) */
    SMS_EVENT_NEW_MESSAGE = 2,  /* a message was stored (+CMTI): read it with Sms_ListMessages */
    SMS_EVENT_STORED_REPORT = 3 /* a status report was stored (+CDSI): Sms_ListMessages has it
                                   when `storage` is the store it lists ("SM" after connect) */
};

/* One event of Sms_Poll. Fields that do not apply to its kind are -1 or "". */
typedef struct SmsEvent {
    int32_t kind;                           /* SMS_EVENT_* */
    int32_t reference;                      /* REPORT: TP-MR 0..255, as "+CMGS: <mr>" gave it for the part */
    int32_t status;                         /* REPORT: TP-ST 0..255 */
    int32_t outcome;                        /* REPORT: SMS_REPORT_* of the status */
    int32_t index;                          /* NEW_MESSAGE, STORED_REPORT: the index in the store */
    char storage[SMS_STORAGE_BYTES];        /* NEW_MESSAGE, STORED_REPORT: the store */
    char recipient[SMS_ADDRESS_BYTES];      /* REPORT: TP-RA, the number the part went to */
    char serviceCentreTime[SMS_TIME_BYTES]; /* REPORT: TP-SCTS, when the service centre took the part */
    char dischargeTime[SMS_TIME_BYTES]; /* REPORT: TP-DT, when it was delivered or the status last changed */
} SmsEvent;

/* Kinds of SmsStored. */
enum {
    SMS_STORED_MESSAGE = 1, /* an SMS-DELIVER: a message, or one part of a concatenated one */
    SMS_STORED_REPORT = 2,  /* an SMS-STATUS-REPORT */
    SMS_STORED_OTHER = 3    /* anything else (an outgoing message stored on the SIM, a PDU that
                               does not decode): text holds its PDU in hex, so it can be deleted */
};

/* One entry of the store, as Sms_ListMessages reads it. */
typedef struct SmsStored {
    int32_t index;                          /* for Sms_DeleteMessage */
    int32_t kind;                           /* SMS_STORED_* */
    int32_t stat;                           /* 27.005 <stat>: 0 received unread, 1 received read,
                                               2 stored unsent, 3 stored sent */
    char sender[SMS_ADDRESS_BYTES];         /* MESSAGE: TP-OA; REPORT: TP-RA */
    int32_t senderIsName;                   /* MESSAGE: 1 when TP-OA is alphanumeric (no number to answer) */
    char text[SMS_TEXT_BYTES];              /* MESSAGE: this part's text (GSM 7-bit with its extension
                                               table, or UCS-2, as UTF-8), or its 8-bit data as
                                               upper-case hex digits when isHex; OTHER: the PDU's hex */
    int32_t isHex;                          /* MESSAGE: 1 when the message was 8-bit data */
    char serviceCentreTime[SMS_TIME_BYTES]; /* MESSAGE, REPORT: TP-SCTS */
    int32_t concatReference;                /* MESSAGE: the concatenation reference (8- or 16-bit),
                                               0 for a message of one part */
    int32_t concatTotal;                    /* MESSAGE: parts of the whole message, 0 for one part */
    int32_t concatSequence;                 /* MESSAGE: this part, 1..concatTotal, 0 for one part */
    int32_t reference;                      /* REPORT: TP-MR; else -1 */
    int32_t status;                         /* REPORT: TP-ST; else -1 */
    int32_t outcome;                        /* REPORT: SMS_REPORT_*; else -1 */
    char dischargeTime[SMS_TIME_BYTES];     /* REPORT: TP-DT */
    int32_t nulsReplaced;                   /* MESSAGE: how many U+0000 characters the part's text had;
                                               a zero-terminated text cannot hold one, so `text` has
                                               U+FFFD in each one's place and the rest of the text after it */
} SmsStored;

/* When `on` is not 0, every part of every later Sms_Send asks for a status
 * report (TP-SRR); 0 (the default) stops it. Kept across connections. */
void Sms_SetStatusReports(int32_t on);

/* The message references ("+CMGS: <mr>", 0..255) of the parts the last
 * Sms_Send got accepted, in part order: all of them after SMS_SENT, those
 * before the refusal after SMS_FAILED or SMS_UNCONFIRMED, none when nothing
 * was accepted (or no Sms_Send has run since the library was loaded).
 * Returns their count; writes the first `max` of them to `refs` (`refs` may
 * be null when `max` is 0). A report names its part by this reference, so
 * the references of parts whose reports are still awaited must be kept by
 * the caller: the modem counts them round from 255 to 0.
 * A part whose "+CMGS:" carries no reference that can be read (not 0..255 in
 * decimal digits: "abc", 300, -7) has none: no report can be matched to it,
 * and no reference is ever made up for it. As a report on the message would
 * then speak for only some of its parts, none of that message's references
 * are given: the call returns 0. */
int32_t Sms_LastReferences(int32_t* refs, int32_t max);

/* Takes up to `max` events: status reports the modem passed on and
 * indications of messages or reports it stored, in the order they came,
 * including those that came during earlier calls (a send, a listing) and
 * those left from a modem that has since closed. Reads only what the driver
 * already holds: nothing is sent to the modem and the call never waits.
 * Writes them to `events` and returns their count (0: nothing waiting);
 * the rest stay for the next call. Returns SMS_NOT_CONNECTED when no modem
 * is open and no event is left (a modem found gone here is closed). `events`
 * may be null when `max` is 0. A +CDS whose PDU is not a status report is
 * dropped; at most 1024 events are kept, the oldest dropped beyond that. */
int32_t Sms_Poll(SmsEvent* events, int32_t max);

/* Reads every entry of the store (AT+CMGL=4 in PDU mode) and decodes it.
 * Returns the number of entries the modem listed, in its order, and writes
 * the first `max` of them to `out` (`out` may be null when `max` is 0);
 * reading an entry marks it read on the modem. Concatenated messages come
 * part by part: the caller joins parts with equal sender, concatReference
 * and concatTotal. Listing does not delete: see Sms_DeleteMessage.
 * Returns SMS_NOT_CONNECTED when no modem is open or it went away or fell
 * silent (it is then closed), SMS_REFUSED when it answered with an error.
 * Bounded: bringing the modem in step first if needed (as for Sms_Send),
 * then the answer must start within 10 s and each byte of it follow the one
 * before within 5 s (unsolicited lines in between are not the answer), at
 * most 10 s plus the time 256 KiB take on the line in all (255 entries of
 * the longest kind are about 95 KiB: 100 s at 9600 bit/s);
 * a longer answer counts as silence. Calls from other threads wait. */
int32_t Sms_ListMessages(SmsStored* out, int32_t max);

/* Deletes entry `index` of the store (AT+CMGD=<index>). Returns 1 when the
 * modem answered OK (also for an index that held nothing, on modems that
 * say OK to that), SMS_REFUSED for an error answer or an index outside
 * 0..65535 (nothing sent), SMS_NOT_CONNECTED as for Sms_ListMessages.
 * Bounded: bringing the modem in step first if needed, then 5 s. */
int32_t Sms_DeleteMessage(int32_t index);

/* What the open modem took of AT+CNMI: 1 = it indicates stored messages
 * (+CMTI), 2 = it passes on status reports (+CDS), 4 = it stores them and
 * says so (+CDSI); a sum of those, 0 when none or no modem is open. A
 * caller reads the store now and then anyway: an indication sent while no
 * one had the line open is lost. */
int32_t Sms_Indications(void);

/* Maps port number `port` to a device path. A null or empty path restores the
 * default: port 0 is /dev/ircomm0, port n >= 1 is /dev/ttyS(n-1). */
void Sms_SetPortDevice(int32_t port, const char* path);

/* ---- The SIM, the network and the service centre -----------------------
 *
 * Sms_Connection and Sms_ConnectionScan keep what they learnt of the SIM
 * (Sms_SimInfo); Sms_NetworkStatus asks the open modem about the network.
 *
 * At connect, after AT+CPIN?:
 *   READY                  the ICCID is read, and the connect goes on
 *   SIM PIN                the ICCID (AT+CRSM READ BINARY of EF ICCID, else
 *                          AT+CCID; neither: not known) and the PIN tries left
 *                          (AT+CPINR="SIM PIN", when the modem has it) are
 *                          read; then with no PIN set: PIN_NEEDED; with 0
 *                          tries left: PUK_NEEDED, nothing entered; else the
 *                          PIN is entered once (AT+CPIN="<pin>") and the SIM
 *                          awaited (AT+CPIN? READY, then the store no longer
 *                          busy: +CMS ERROR: 314 or +CME ERROR: 14 asked
 *                          again): refused (+CME ERROR: 16, 12, or their
 *                          words): PIN_REFUSED and the PIN dropped; not
 *                          ready within 20 s: SIM_FAILED; no answer to the
 *                          entry: NO_MODEM and the PIN dropped (it may have
 *                          been counted)
 *   SIM PUK                the ICCID and tries are read: PUK_NEEDED, nothing
 *                          entered, never a PUK
 *   +CME ERROR: 10         SIM_MISSING
 *   +CME ERROR: 14         asked again for up to 20 s, then SIM_FAILED
 *   anything else          SIM_FAILED (PH-SIM PIN, SIM PIN2, +CME ERROR: 13
 *                          SIM failure, 15 SIM wrong ...)
 * A modem whose SIM is not ready counts as answered and failed in a scan,
 * whose next port is then taken. */

/* Why the last Sms_Connection or Sms_ConnectionScan did not connect. */
enum {
    SMS_CONNECT_OK = 0,          /* it connected (or no connect was made yet) */
    SMS_CONNECT_NO_MODEM = 1,    /* no device, nothing answered, or the modem fell silent or
                                    refused a step of the sequence that is not of the SIM */
    SMS_CONNECT_SIM_MISSING = 2, /* AT+CPIN? answered "SIM not inserted" (+CME ERROR: 10) */
    SMS_CONNECT_PIN_NEEDED = 3,  /* the SIM asks for its PIN and none is set (Sms_SetPin) */
    SMS_CONNECT_PIN_REFUSED = 4, /* the PIN set was entered and the SIM said it is wrong
                                    (+CME ERROR: 16); it is not entered again until
                                    Sms_SetPin gives one again */
    SMS_CONNECT_PUK_NEEDED = 5,  /* the SIM wants its PUK (SIM PUK), or has no PIN tries left
                                    (AT+CPINR): no PIN is entered and never a PUK (nor a new
                                    PIN: a person unblocks the SIM) */
    SMS_CONNECT_SIM_FAILED = 6   /* any other state of the SIM: a SIM failure, a wrong SIM,
                                    SIM busy past its bound, PH-SIM PIN and the like */
};

/* Sizes of SmsSimInfo's and SmsNetwork's texts, the terminating zero included. */
#define SMS_ICCID_BYTES 24
#define SMS_IMEI_BYTES 24
#define SMS_OPERATOR_BYTES 64
#define SMS_TECHNOLOGY_BYTES 16

typedef struct SmsSimInfo {
    int32_t connect;             /* SMS_CONNECT_* of the last connect */
    int32_t port;                /* the port it is about: the one connected; after a failed scan the
                                    first port, in the order given, whose modem answered the probes;
                                    -1 when none did */
    int32_t pinTries;            /* PIN tries left as AT+CPINR gave them, -1 when not known (a SIM
                                    that was READY is not asked; after a refused PIN, the tries
                                    left then) */
    int32_t pinEntered;          /* 1: this connect entered the PIN (taken, or refused: see connect) */
    char iccid[SMS_ICCID_BYTES]; /* the SIM's ICCID, digits only ("" when not read): read
                                    before any PIN is entered (AT+CRSM of EF ICCID, else
                                    AT+CCID) */
    char imei[SMS_IMEI_BYTES];   /* the modem's IMEI (AT+CGSN), digits only; "" when not read */
} SmsSimInfo;

/* What the last Sms_Connection or Sms_ConnectionScan learnt of the SIM and
 * the modem, also when it failed (so a caller can tell a SIM that wants its
 * PIN, and which SIM it is, before it sets one). Fills `*info` when not null;
 * returns its connect. Before any connect: SMS_CONNECT_OK, port -1, pinTries
 * -1, the texts empty. A connect that found no modem: SMS_CONNECT_NO_MODEM,
 * port -1. A call with another vendor text changes nothing. Calls from
 * other threads wait. */
int32_t Sms_SimInfo(SmsSimInfo* info);

/* The PIN the connects that follow enter when the SIM asks for it (AT+CPIN
 * answered "SIM PIN"), 4 to 8 digits; null, empty or anything else: none.
 * Entered at most once: a PIN the SIM refuses (or whose entry went
 * unanswered) is dropped (as Sms_SetPin(null)), so only a new call gives it
 * again. A SIM that wants its PUK, or has 0 tries left, is never given one.
 * After the PIN is taken the connect waits for the SIM to be ready
 * (AT+CPIN? READY, the message store no longer busy) within 20 s. The
 * library keeps the PIN only in memory and never writes it into a reason.
 * Kept across connections. */
void Sms_SetPin(const char* pin);

/* 27.007 <stat> of +CREG / +CEREG. */
enum {
    SMS_REG_NOT_SEARCHING = 0,
    SMS_REG_HOME = 1,
    SMS_REG_SEARCHING = 2,
    SMS_REG_DENIED = 3,
    SMS_REG_UNKNOWN = 4,
    SMS_REG_ROAMING = 5
    /* 6..10 as 27.007 gives them: 6, 7, 9 and 10 count as registered */
};

typedef struct SmsNetwork {
    int32_t registration;                  /* the <stat> of +CREG, or of +CEREG when that one is registered
                                              and +CREG is not; -1 when the modem gave neither */
    int32_t registered;                    /* 1 when registration is 1, 5, 6, 7, 9 or 10 */
    int32_t rssi;                          /* +CSQ <rssi>: 0..31, 99 not known */
    int32_t dbm;                           /* the signal in dBm: -113 + 2 * rssi (-113..-51); 0 not known */
    int32_t act;                           /* +COPS <AcT>: 0 GSM, 2 UTRAN, 7 E-UTRAN ...; else that
                                              of +CREG/+CEREG when they give one; -1 not known */
    char operatorName[SMS_OPERATOR_BYTES]; /* +COPS <oper> as the modem gives it; "" none */
    char technology[SMS_TECHNOLOGY_BYTES]; /* from act (27.007 +COPS <AcT>): 0, 1 "GSM", 2 "UMTS",
                                              3 "EDGE", 4-6 "HSPA", 7, 10 "LTE", 8 "EC-GSM-IoT",
                                              9 "NB-IoT", 11, 12 "NR", 13 "EN-DC"; "" not known */
} SmsNetwork;

/* Asks the open modem about its network in one exchange (AT+CREG?, AT+CEREG?
 * on modems that took it at connect, AT+CSQ and AT+COPS? on one command
 * line; a modem that refuses the line is asked one by one from then on,
 * until it is closed). Answers are read as 27.007 gives them and as modems
 * vary them (<n>,<stat> or <stat> alone, location and AcT after it, numbers
 * quoted or bare); one that cannot be read leaves its fields not known.
 * Returns 1 and fills `*net` (when not null); SMS_NOT_CONNECTED when no
 * modem is open or it went away or fell silent (it is then closed);
 * SMS_REFUSED when it refused every question. `*net` is filled with "not
 * known" (registration -1, rssi 99, dbm 0, act -1, texts empty) whatever
 * the result. Bounded: bringing the modem in step first if needed (and
 * setting it up again after a restart, as for Sms_Send), then 3 s. Sets
 * Sms_LastError as the other calls that can fail. Calls from other threads
 * wait. */
int32_t Sms_NetworkStatus(SmsNetwork* net);

/* The service centre address every PDU of later Sms_Send carries: '+' and
 * 1 to 20 digits (blanks, '-', '(' and ')' dropped), international (type
 * 0x91); digits without '+' go as type 0x81 (TS 23.040 9.1.2.5, the field
 * counted in octets as 27.005 3.3.5 has it). AT+CMGS=<length> counts the
 * TPDU without it. Null or empty: the SIM's own (the PDU's address length
 * 00, as before any call). Returns 1, or 0 for an address that is not one
 * (nothing changes). Kept across connections. */
int32_t Sms_SetServiceCentre(const char* address);

#ifdef __cplusplus
}
#endif

#endif
