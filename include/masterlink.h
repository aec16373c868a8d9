/* SPDX-License-Identifier: MIT */
/* Master communication library: entry points, records and result codes.
 *
 * A connection to one USB IO-Link master is named by a small integer handle
 * (1 to 19) that OpenMasterPort returns. Every call taking a handle returns a
 * signed 32-bit result: 0 for success, a negative MLINK_* code for a failure
 * of the link, and for some commands a positive code from the master.
 * GetResultText turns any result into a short English text.
 *
 * Port names. A port is named as the system lists it (ListMasters): "COM7"
 * on Windows, "ttyUSB0" or "ttyACM0" on Linux (the library opens
 * /dev/ttyUSB0 itself); a name holds at most 6 characters on Windows, 15
 * elsewhere. A path to the port's device is taken as well, up to 255
 * characters: "\\.\COM10" on Windows; on Linux "/dev/ttyUSB0", a
 * /dev/serial/by-id link (both opened as the port they lead to, ttyUSB0),
 * or any other path of a terminal device, such as a pseudo-terminal's
 * "/dev/pts/6". The connection keeps the port's short name for its messages
 * and PortInfo: the name a path leads to, else the path's last component
 * ("6"). An empty or longer text, a path that ends in a folder separator,
 * and a path outside /dev that names no terminal device are refused before
 * anything is done to the file: OpenMasterPortEx reports them as
 * MLINK_OPEN_BAD_NAME (a path into /dev counts as the name it leads to).
 *
 * Set-up. The shared library (masterlink.dll, libmasterlink.so) sets itself
 * up when it is loaded. A program linking the static library calls
 * LinkModuleEntry(NULL, 1, NULL) once before any other call, and
 * LinkModuleEntry(NULL, 0, NULL) once after the last.
 *
 * Commands. A command sends one request frame of its type and waits for the
 * master's answer (about 200 ms, or about 20 s after SetLongResponseWait(1));
 * ReadPortInfo and ReadPortInfoExtended make two such exchanges, and the
 * calls marked "sends nothing" none. The caller provides every
 * record and buffer that a command fills; a command that fails at once on
 * its handle (MLINK_ERR_INVALID_HANDLE, MLINK_ERR_MASTER_LOST) has written
 * nothing into them. No command retries; retrying is the caller's choice.
 *
 * Threads. Every call runs on the caller's thread. OpenMasterPort starts one
 * receiver thread for its connection, which reads the port, hands answers to
 * the waiting command, stores the master's events, and prints the library's
 * messages (see SetOutputStream); CloseMasterPort ends and joins it.
 * Commands on different connections may run on different threads at once.
 * On one connection, run one command at a time (guard it with a lock of
 * your own when several threads use it): commands on the same connection
 * share its request and answer buffers. A CloseMasterPort from another
 * thread waits until the commands in progress on that connection have ended.
 * WaitForEvent is no command in this sense: it may wait on one thread
 * while another runs a command on the same connection.
 * ListMasters, GetLibraryInfo, GetResultText and the output stream calls
 * need no connection and may be called from any thread.
 */
#ifndef MASTERLINK_H
#define MASTERLINK_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Export of the entry points. MASTERLINK_SHARED is defined when the shared
 * library (masterlink.dll, libmasterlink.so) is built or used, never for the
 * static library; MASTERLINK_BUILDING only while the library itself is
 * compiled. The library is compiled with hidden visibility, so on ELF systems
 * only the names marked here leave the shared object. */
#if defined(_WIN32)
#if defined(MASTERLINK_SHARED) && defined(MASTERLINK_BUILDING)
#define MASTERLINK_API __declspec(dllexport)
#elif defined(MASTERLINK_SHARED)
#define MASTERLINK_API __declspec(dllimport)
#else
#define MASTERLINK_API
#endif
#elif defined(MASTERLINK_BUILDING) && defined(__GNUC__)
#define MASTERLINK_API __attribute__((visibility("default")))
#else
#define MASTERLINK_API
#endif

/* Result codes of the link. */
#define MLINK_OK 0
#define MLINK_ERR_WRITE \
    (-1) /* incomplete write, abandoned response, failed close, foreign response */
#define MLINK_ERR_OPEN (-2)           /* opening the port failed (OpenMasterPortEx: why) */
#define MLINK_ERR_CONFIGURE (-3)      /* configuring the port failed; it is closed again */
#define MLINK_ERR_NO_SLOT (-4)        /* all 19 connections are open */
#define MLINK_ERR_MASTER_LOST (-5)    /* the master vanished; the connection is now closed */
#define MLINK_ERR_TIMEOUT (-6)        /* a write moved nothing, or no response in time */
#define MLINK_ERR_INVALID_HANDLE (-7) /* not the handle of an open connection */
#define MLINK_ERR_NO_EVENT (-8)       /* no event is pending */

/* The master answered with a frame type the command does not expect. */
#define MLINK_UNEXPECTED_RESPONSE 4096
/* SendControl: the master answered with status 1. */
#define MLINK_CONTROL_REFUSED 32800

/* Why OpenMasterPortEx could not open a port (its *reason). */
#define MLINK_OPEN_NO_ERROR 0      /* opened, or the failure came later (-3, -4) */
#define MLINK_OPEN_OTHER 1         /* another reason of the system */
#define MLINK_OPEN_NOT_FOUND 2     /* no such port */
#define MLINK_OPEN_NO_PERMISSION 3 /* this user may not open it (Linux: group dialout) */
#define MLINK_OPEN_BUSY 4          /* another program (or connection) has it open */
#define MLINK_OPEN_BAD_NAME 5      /* no port: empty, too long, or a path to no terminal */

/* Identification of a master (IdentifyMaster). */
typedef struct IdentInfo {
    char versionText[13];     /* "N/A" until read, then for example "2.0.2" */
    char editionCode[3];      /* for example "SE" */
    uint8_t versionDigits[3]; /* the three version characters less '0' */
    uint8_t extraBytes[2];    /* two further bytes of the answer, as received */
} IdentInfo;

/* One event the master sent on its own (ReadNextEvent). */
typedef struct EventEntry {
    uint16_t sequence; /* count of events on this connection, from 1 */
    uint16_t eventCode;
    uint8_t data[5];
} EventEntry;

/* Bits of the link status word. */
#define MLINK_STATUS_SENSOR_FOUND 0x1u      /* the last sensor event said found */
#define MLINK_STATUS_EVENTS_UNREAD 0x2u     /* ReadNextEvent has an event to give */
#define MLINK_STATUS_LATEST_EVENT_FLAG 0x4u /* the latest event's data byte 3 was not 0x40 */

/* ---- Finding the masters ------------------------------------------------- */

/* One master among the system's serial ports (ListMasters). */
typedef struct MasterListEntry {
    char portName[16];     /* as the system lists it, for OpenMasterPort:
                              "ttyUSB0", "COM7" */
    char productId[5];     /* the USB product ID, lower case: "aaa0" or "aaa1"
                              (an aaa1 master always runs the edition SE) */
    char serialNumber[64]; /* the USB serial number (at most 63 characters
                              kept); empty when the device has none */
} MasterListEntry;

/* Lists the masters attached to this computer, as iolink-update finds them,
 * without opening any port: the serial ports of the USB devices 0403:aaa0
 * and 0403:aaa1, in the order the system lists them (the first 100 ports of
 * the system's listing are looked at). Writes at most maxEntries records
 * into entries (which may be NULL when maxEntries is 0) and returns how many
 * masters there are, 0 or more: a result above maxEntries says that a larger
 * array would have got the rest. A master whose port is opened by another
 * program is listed all the same. Needs no connection; may be called from
 * any thread (calls from several threads take turns). */
MASTERLINK_API int32_t ListMasters(MasterListEntry* entries, int32_t maxEntries);

/* ---- Connections ---------------------------------------------------------- */

/* Opens a master's port by its name (COM7, ttyUSB0) or the path of its
 * device (/dev/ttyUSB0, /dev/pts/6; see "Port names" above), for this
 * program alone, and starts the connection's
 * receiver thread. downloadMode 1 selects the boot loader's line settings
 * (230400 baud, even parity), any other value the normal ones (921600 baud,
 * no parity). Sends nothing. Returns the handle (1 to 19), or
 * MLINK_ERR_OPEN (-2: the port could not be opened, for whatever reason),
 * MLINK_ERR_CONFIGURE (-3) or MLINK_ERR_NO_SLOT (-4); on failure nothing
 * stays open. */
MASTERLINK_API int32_t OpenMasterPort(const char* portName, uint8_t downloadMode);

/* OpenMasterPort that also says why an open failed: the same results, and
 * *reason (when reason is not NULL) receives an MLINK_OPEN_* code: the
 * reason when the result is MLINK_ERR_OPEN, else MLINK_OPEN_NO_ERROR. The
 * reason comes back with the call rather than from a later one, so that it
 * is the right one whatever other threads open meanwhile. */
MASTERLINK_API int32_t OpenMasterPortEx(const char* portName, uint8_t downloadMode,
                                        int32_t* reason);

/* Stops and joins the receiver thread, closes the port and frees the handle.
 * Waits for commands in progress on the connection on other threads first.
 * Sends nothing. 0, MLINK_ERR_INVALID_HANDLE (-7), or MLINK_ERR_WRITE (-1)
 * when the system's close failed: the handle is free then as well and the
 * port is never closed again. After a command gave MLINK_ERR_MASTER_LOST the
 * connection is already closed: do not close it again. */
MASTERLINK_API int32_t CloseMasterPort(int32_t handle);

/* The library's module attach (reason 1) and detach (reason 0) routine: sets
 * up and removes the library's lock. The shared library calls it itself when
 * it is loaded and unloaded; a program linking the static library calls it
 * (NULL, 1, NULL) before anything else and (NULL, 0, NULL) after the last
 * call. Any other reason does nothing. Always returns 1. */
MASTERLINK_API int32_t LinkModuleEntry(void* module, uint32_t reason, void* reserved);

/* A short English text for any result of the library: 0 and the negative
 * link codes, MLINK_UNEXPECTED_RESPONSE, MLINK_CONTROL_REFUSED, and the
 * master's or device's codes (a status byte 1 to 255, an extended command's
 * 257 to 511, a parameter error code up to 65535, read by their range; the
 * device's codes of the IO-Link standard, 0x8000 to 0x81FF, by their names:
 * 0x8011 "index not available", and 0x8020, which is MLINK_CONTROL_REFUSED
 * as well, says both meanings).
 * Never NULL; a constant text that stays valid for the life of the library.
 * A positive result means what its command says: ReadMasterStatus and
 * RunExtendedCommand also give data bytes, which are no failures. */
MASTERLINK_API const char* GetResultText(int32_t result);

/* ---- Identification and events -------------------------------------------- */

/* Sends the identification request (frame type 0x67, no payload) and fills
 * info from the answer: versionText ("2.0.2"), editionCode ("SE"),
 * versionDigits and extraBytes. Before sending, versionText is set to "N/A"
 * and versionDigits to 0, 0, 0, so they hold that after a later failure.
 * 0; MLINK_ERR_WRITE (-1) for an answer of another type or one too short;
 * or a link code (-1, -5, -6, -7). */
MASTERLINK_API int32_t IdentifyMaster(int32_t handle, IdentInfo* info);

/* Takes the oldest unread event that the receiver stored. The connection
 * keeps the 10 newest unread events; an older one is dropped (its sequence
 * number is then missing). Sends nothing. 0 with entry and the link status
 * word in *status, MLINK_ERR_NO_EVENT (-8) when none is unread, or -5, -7;
 * on any result but 0 neither output is written. */
MASTERLINK_API int32_t ReadNextEvent(int32_t handle, EventEntry* entry, uint32_t* status);

/* ReadNextEvent that waits for an event to come: takes the oldest unread
 * event at once when there is one, else waits until the receiver stores
 * one (the wait ends as the event comes, not on a polling interval), at
 * most timeoutMs milliseconds (0: no wait). Sends nothing. 0 with entry and
 * the link status word in *status; MLINK_ERR_NO_EVENT (-8) when none came
 * in time; MLINK_ERR_MASTER_LOST (-5) as soon as the master vanishes (the
 * connection is then closed); MLINK_ERR_INVALID_HANDLE (-7) for a handle
 * that is not open, and as soon as a CloseMasterPort on another thread
 * begins, which waits for this call to end. On any result but 0 neither
 * output is written. The wait uses no request or answer buffer: one thread
 * may wait here while another runs commands on the same connection. Two
 * waits on one connection never get the same event. */
MASTERLINK_API int32_t WaitForEvent(int32_t handle, EventEntry* entry, uint32_t* status,
                                    uint32_t timeoutMs);

/* The link status word (MLINK_STATUS_* bits) as the connection's receiver
 * left it. Sends nothing. 0, or -5, -7. */
MASTERLINK_API int32_t GetLinkStatus(int32_t handle, uint32_t* status);

/* ---- Boot-loader commands ------------------------------------------------- */

/* Each sends one request and gives 0 when the master answered with status
 * 0, the master's non-zero status byte (1 to 255), MLINK_UNEXPECTED_RESPONSE
 * for an answer of another type (or one without a status byte), or a
 * negative link code (-1, -5, -6, -7). A download runs with the long
 * answer wait (SetLongResponseWait(1)): the erase takes longer than the
 * short one. */

/* Puts the master into its download state (frame type 0xC9; sent on a
 * connection opened at normal speed, downloadMode 0). */
MASTERLINK_API int32_t StartDownload(int32_t handle);
/* Erases the master's application flash (0xCA; on a connection opened with
 * downloadMode 1). */
MASTERLINK_API int32_t EraseFlash(int32_t handle);
/* Writes length bytes of data (0 to 255) at the 16-bit flash address
 * (0xCB; payload: length, address low byte, address high byte, data). */
MASTERLINK_API int32_t WriteFlashBlock(int32_t handle, uint16_t address, uint8_t length,
                                       const uint8_t* data);
/* Ends the download and restarts the master's firmware (0xCD). Reopen the
 * port at normal speed afterwards. */
MASTERLINK_API int32_t RestartMaster(int32_t handle);

/* ---- The IO-Link port of the master and its device ------------------------ */

/* A device parameter by index and subindex (ReadParameter, WriteParameter). */
typedef struct ParameterRecord {
    uint8_t data[256]; /* read: the data; write: the bytes to send */
    uint16_t index;
    uint8_t subindex;
    uint8_t count;        /* valid bytes in data (0 to 255) */
    uint8_t errorCode[2]; /* an error answer's two bytes, as received */
} ParameterRecord;

/* Port state and device identification (ReadPortInfo). */
typedef struct PortInfo {
    char portName[5];      /* "N/A" until filled; then the port name's last 4
                              characters (ttyUSB0 gives "USB0", COM7 "COM7") */
    uint8_t deviceId[3];   /* bytes 9 to 11 of the device's parameter 0 */
    uint8_t vendorId[2];   /* bytes 7 and 8 */
    uint8_t functionId[2]; /* bytes 12 and 13 */
    uint8_t portState0;    /* the master's port state bytes 0 to 3, as received */
    uint8_t portState3;
    uint8_t portState1;
    uint8_t portState2;
} PortInfo;

/* Port state and the device's first parameter page (ReadPortInfoExtended);
 * the page's bytes 2 to 13 as received, and the port state bytes 0 to 2. */
typedef struct PortInfoExtended {
    char portName[5]; /* empty until filled; then as in PortInfo */
    uint8_t portState1;
    uint8_t minCycleTime;        /* page byte 2 */
    uint8_t mSequenceCapability; /* page byte 3 */
    uint8_t revisionId;          /* page byte 4 */
    uint8_t processDataIn;       /* page byte 5 */
    uint8_t processDataOut;      /* page byte 6 */
    uint8_t vendorId[2];         /* page bytes 7 and 8 */
    uint8_t deviceId[3];         /* page bytes 9 to 11 */
    uint8_t functionId[2];       /* page bytes 12 and 13 */
    uint8_t portState0;
    uint8_t linkStatus; /* low byte of the link status word */
    uint8_t portState2;
} PortInfoExtended;

/* GetLibraryInfo: the library's number, date and version texts. */
typedef struct LibraryInfo {
    char libraryNumber[20];
    char libraryDate[20];
    char libraryVersion[20];
} LibraryInfo;

/* The most payload a frame carries: process-data buffers hold this many. */
#define MLINK_MAX_PAYLOAD 379

/* Control command (frame type 1, payload: selector, value). The answer's
 * type is not examined; its first payload byte is the master's status:
 * 0 (status 0 or 21), MLINK_CONTROL_REFUSED (32800: status 1), MLINK_ERR_WRITE
 * (-1: another status, or no status byte), or a link code. */
MASTERLINK_API int32_t SendControl(int32_t handle, uint8_t value, uint8_t selector);
/* Control command with the selector 0 (payload: 0, value). Any answer gives
 * 0; nothing of it is read. Or a link code. */
MASTERLINK_API int32_t SendControlValue(int32_t handle, uint8_t value);

/* Two exchanges: the port state query (frame type 14, two zero bytes; the
 * answer's four state bytes) and a read of the device's parameter index 0,
 * subindex 0 (as ReadParameter). Clears info and sets its portName to "N/A"
 * first; fills the port state after the first exchange, the rest only when
 * both succeeded. 0; MLINK_ERR_WRITE (-1) for a state answer of another type
 * or one too short; the parameter read's results (a device error code,
 * MLINK_UNEXPECTED_RESPONSE); or a link code. */
MASTERLINK_API int32_t ReadPortInfo(int32_t handle, PortInfo* info);
/* As ReadPortInfo, for the larger record: clears info (portName empty), then
 * fills the port state bytes 0 to 2 and linkStatus after the state query and
 * the page's fields after the parameter read. The same results. */
MASTERLINK_API int32_t ReadPortInfoExtended(int32_t handle, PortInfoExtended* info);

/* Reads a device parameter (frame type 2; payload: index low byte, high
 * byte, subindex). Set record->index and record->subindex; count need not be
 * set. Before sending, data, count and errorCode are cleared. A data answer
 * (type 9) fills count (0 to 255) and data: 0. An error answer (type 6)
 * fills errorCode and gives its two bytes, the first as high byte (1 to
 * 65535; the device's ISDU error code, such as 0x8011 for an index it does
 * not have). Another answer: MLINK_UNEXPECTED_RESPONSE. Or a link code. A
 * device may take longer than the short answer wait: SetLongResponseWait. */
MASTERLINK_API int32_t ReadParameter(int32_t handle, ParameterRecord* record);
/* Writes a device parameter (frame type 3; payload: index low byte, high
 * byte, subindex, count, the first count bytes of data). Set index,
 * subindex, count and data. Once the request is sent (or failed to be),
 * data, count and errorCode are cleared: the record no longer holds what was
 * written. A done answer (type 8): 0. An error answer (type 7): as
 * ReadParameter. Another answer: MLINK_UNEXPECTED_RESPONSE. Or a link code. */
MASTERLINK_API int32_t WriteParameter(int32_t handle, ParameterRecord* record);

/* Process data. Reading buffers hold MLINK_MAX_PAYLOAD (379) bytes; counts
 * are in bytes. An answer's whole payload is data. */

/* Reads the input process data (frame type 10, no payload). *count is only
 * written (no need to set it): on 0 it holds the bytes in buffer, and
 * *linkStatus the link status word. MLINK_ERR_WRITE (-1) for an answer of
 * another type, outputs untouched; or a link code. */
MASTERLINK_API int32_t ReadProcessData10(int32_t handle, uint8_t* buffer, int32_t* count,
                                         uint32_t* linkStatus);
/* ReadProcessData10 with frame type 13 (the master's second process-data
 * read); the same in every other respect. */
MASTERLINK_API int32_t ReadProcessData13(int32_t handle, uint8_t* buffer, int32_t* count,
                                         uint32_t* linkStatus);
/* Sends *count bytes of data as output process data (frame type 11). 0 for
 * an answer of type 11 (nothing of it is read); MLINK_ERR_WRITE (-1) for
 * another, or for *count outside 0 to 379 (then nothing is sent); or a link
 * code. */
MASTERLINK_API int32_t WriteProcessData(int32_t handle, const uint8_t* data, const int32_t* count);
/* Sends *sendCount bytes (0 to 379) of output process data and receives the
 * input process data in one exchange (frame type 12). *receiveCount is only
 * written: on 0 it holds the bytes in receiveBuffer, and *linkStatus the link
 * status word. MLINK_ERR_WRITE (-1) for an answer of another type or a
 * sendCount outside 0 to 379; or a link code. */
MASTERLINK_API int32_t ExchangeProcessData(int32_t handle, const uint8_t* sendData,
                                           const int32_t* sendCount, uint8_t* receiveBuffer,
                                           int32_t* receiveCount, uint32_t* linkStatus);

/* ---- Further commands of the master -------------------------------------- */

/* Asks the master for its status byte (frame type 0xDD, no payload): 0 to
 * 255 is the byte itself (no failure); MLINK_ERR_WRITE (-1) for an answer of
 * another type or without a byte; or a link code. */
MASTERLINK_API int32_t ReadMasterStatus(int32_t handle);
/* Sends an extended command (frame type 0xDE; payload: code, sendCount,
 * sendCount bytes of sendData) and takes the answer (status, count, data):
 * status not 0: 0x100 | status (257 to 511), outputs untouched;
 * count 1: the one data byte as the result (0 to 255), outputs untouched;
 * any other count: 0, *receiveCount = count and the data in receiveBuffer
 * (at least 255 bytes; *receiveCount need not be set).
 * MLINK_ERR_WRITE (-1) for an answer of another type or one shorter than it
 * announces; or a link code. */
MASTERLINK_API int32_t RunExtendedCommand(int32_t handle, uint8_t code, uint8_t sendCount,
                                          const uint8_t* sendData, uint8_t* receiveCount,
                                          uint8_t* receiveBuffer);

/* ---- Local calls ----------------------------------------------------------- */

/* Fills info with the library's number "5001", date "28.02.2008" and
 * version "0.2". Always 0. */
MASTERLINK_API int32_t GetLibraryInfo(LibraryInfo* info);
/* The stream the library prints its messages to ("USB-Master on ... Lost",
 * "Sensor Lost", "Sensor Found"): standard output unless a program chose
 * another with SetOutputStream; NULL while it keeps them quiet. */
MASTERLINK_API FILE* GetOutputStream(void);
/* Where the library's messages go from now on; NULL keeps them quiet. The
 * messages are printed outside the library's lock, from the receiver
 * threads, each flushed at once. */
MASTERLINK_API void SetOutputStream(FILE* stream);
/* 1: every command waits the long limit for its answer (20 s), as the
 * firmware download does; 0: the short one (200 ms), with which the library
 * starts. A wait ends as soon as its answer is there, but never sooner than
 * 10 ms after its request. Slow answers (an erase, a
 * device parameter that the IO-Link device takes long to give) need 1. An
 * answer that comes after its command gave up the short wait is dropped, not
 * taken for the next command's, when that command's own answer follows it;
 * a command that gave up the long wait has no answer to come, so one lost
 * answer costs one wait. A wait ends at once with MLINK_ERR_MASTER_LOST when
 * the master vanishes. The setting is for all connections. */
MASTERLINK_API void SetLongResponseWait(uint8_t enabled);

#ifdef __cplusplus
}
#endif

#endif /* MASTERLINK_H */
