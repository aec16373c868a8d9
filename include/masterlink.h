/* SPDX-License-Identifier: MIT */
/* Master communication library: entry points, records and result codes.
 *
 * A connection to one USB IO-Link master is named by a small integer handle
 * (1 to 19) that OpenMasterPort returns. Every call taking a handle returns a
 * signed 32-bit result: 0 for success, a negative MLINK_* code for a failure
 * of the link, and for some commands a positive code from the master.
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
#define MLINK_ERR_OPEN (-2)           /* opening the port failed */
#define MLINK_ERR_CONFIGURE (-3)      /* configuring the port failed; it is closed again */
#define MLINK_ERR_NO_SLOT (-4)        /* all 19 connections are open */
#define MLINK_ERR_MASTER_LOST (-5)    /* the master vanished; the connection is now closed */
#define MLINK_ERR_TIMEOUT (-6)        /* a write moved nothing, or no response in time */
#define MLINK_ERR_INVALID_HANDLE (-7) /* not the handle of an open connection */
#define MLINK_ERR_NO_EVENT (-8)       /* no event is pending */

/* The master answered with a frame type the command does not expect. */
#define MLINK_UNEXPECTED_RESPONSE 4096

/* Identification of a master (IdentifyMaster). */
typedef struct IdentInfo {
    char versionText[13]; /* "N/A" until read, then for example "2.0.2" */
    char editionCode[3];  /* for example "SE" */
    uint8_t versionDigits[3];
    uint8_t extraBytes[2];
} IdentInfo;

/* One event the master sent on its own (ReadNextEvent). */
typedef struct EventEntry {
    uint16_t sequence; /* count of events on this connection, from 1 */
    uint16_t eventCode;
    uint8_t data[5];
} EventEntry;

/* Bits of the link status word. */
#define MLINK_STATUS_SENSOR_FOUND 0x1u
#define MLINK_STATUS_EVENTS_UNREAD 0x2u
#define MLINK_STATUS_LATEST_EVENT_FLAG 0x4u

/* Opens a master's port (COM7, ttyUSB0). downloadMode 1 selects the boot
 * loader's line settings (230400 baud, even parity), any other value the
 * normal ones (921600 baud, no parity). Returns the handle or -2, -3, -4. */
MASTERLINK_API int32_t OpenMasterPort(const char* portName, uint8_t downloadMode);

/* Stops the receiver, closes the port and frees the handle: 0, -7 or -1.
 * After -1 (the system's close failed) the handle is free as well and the
 * port is never closed again. */
MASTERLINK_API int32_t CloseMasterPort(int32_t handle);

/* Asks the master for its firmware version and edition. 0 on success; info is
 * meaningful only then. */
MASTERLINK_API int32_t IdentifyMaster(int32_t handle, IdentInfo* info);

/* Takes the oldest unread event: 0 with the entry and the link status word,
 * MLINK_ERR_NO_EVENT when none is unread, or a link code; on any result but 0
 * neither output is written. */
MASTERLINK_API int32_t ReadNextEvent(int32_t handle, EventEntry* entry, uint32_t* status);

/* The library's module attach (reason 1) and detach (reason 0) routine: sets
 * up and removes the library's lock. Called by the system when the library is
 * loaded as a module of its own; always returns 1. */
MASTERLINK_API int32_t LinkModuleEntry(void* module, uint32_t reason, void* reserved);

/* Boot-loader commands. Each gives 0 when the master answered with status 0,
 * the master's non-zero status byte (1 to 255), MLINK_UNEXPECTED_RESPONSE
 * for an answer of another type (or one without a status byte), or a
 * negative link code. */

/* Puts the master into its download state (sent at normal speed). */
MASTERLINK_API int32_t StartDownload(int32_t handle);
/* Erases the master's application flash (at download speed). */
MASTERLINK_API int32_t EraseFlash(int32_t handle);
/* Writes length bytes of data at the 16-bit flash address. */
MASTERLINK_API int32_t WriteFlashBlock(int32_t handle, uint16_t address, uint8_t length,
                                       const uint8_t* data);
/* Ends the download and restarts the master's firmware. */
MASTERLINK_API int32_t RestartMaster(int32_t handle);

/* ---- The IO-Link port of the master and its device ---------------------- */

/* A device parameter by index and subindex (ReadParameter, WriteParameter). */
typedef struct ParameterRecord {
    uint8_t data[256]; /* read: the data; write: the bytes to send */
    uint16_t index;
    uint8_t subindex;
    uint8_t count;        /* valid bytes in data */
    uint8_t errorCode[2]; /* an error answer's two bytes, as received */
} ParameterRecord;

/* Port state and device identification (ReadPortInfo). */
typedef struct PortInfo {
    char portName[5]; /* "N/A" until filled; see ReadPortInfo */
    uint8_t deviceId[3];
    uint8_t vendorId[2];
    uint8_t functionId[2];
    uint8_t portState0;
    uint8_t portState3;
    uint8_t portState1;
    uint8_t portState2;
} PortInfo;

/* Port state and the device's first parameter page (ReadPortInfoExtended). */
typedef struct PortInfoExtended {
    char portName[5];
    uint8_t portState1;
    uint8_t minCycleTime;
    uint8_t mSequenceCapability;
    uint8_t revisionId;
    uint8_t processDataIn;
    uint8_t processDataOut;
    uint8_t vendorId[2];
    uint8_t deviceId[3];
    uint8_t functionId[2];
    uint8_t portState0;
    uint8_t linkStatus; /* low byte of the link status word */
    uint8_t portState2;
} PortInfoExtended;

typedef struct LibraryInfo {
    char libraryNumber[20];
    char libraryDate[20];
    char libraryVersion[20];
} LibraryInfo;

/* The most payload a frame carries: process-data buffers hold this many. */
#define MLINK_MAX_PAYLOAD 379

/* Control command: 0 (status 0 or 21), 32800 (status 1), -1 (other status). */
MASTERLINK_API int32_t SendControl(int32_t handle, uint8_t value, uint8_t selector);
MASTERLINK_API int32_t SendControlValue(int32_t handle, uint8_t value);
MASTERLINK_API int32_t ReadPortInfo(int32_t handle, PortInfo* info);
MASTERLINK_API int32_t ReadPortInfoExtended(int32_t handle, PortInfoExtended* info);
/* 0, the device's two-byte error code (1 to 65535), 4096, or a link code. */
MASTERLINK_API int32_t ReadParameter(int32_t handle, ParameterRecord* record);
MASTERLINK_API int32_t WriteParameter(int32_t handle, ParameterRecord* record);
/* Process data: buffers of MLINK_MAX_PAYLOAD bytes; counts in bytes. */
MASTERLINK_API int32_t ReadProcessData10(int32_t handle, uint8_t* buffer, int32_t* count,
                                         uint32_t* linkStatus);
MASTERLINK_API int32_t ReadProcessData13(int32_t handle, uint8_t* buffer, int32_t* count,
                                         uint32_t* linkStatus);
MASTERLINK_API int32_t WriteProcessData(int32_t handle, const uint8_t* data, const int32_t* count);
MASTERLINK_API int32_t ExchangeProcessData(int32_t handle, const uint8_t* sendData,
                                           const int32_t* sendCount, uint8_t* receiveBuffer,
                                           int32_t* receiveCount, uint32_t* linkStatus);
/* 0 to 255: the master's status byte. */
MASTERLINK_API int32_t ReadMasterStatus(int32_t handle);
/* receiveBuffer holds at least 255 bytes. */
MASTERLINK_API int32_t RunExtendedCommand(int32_t handle, uint8_t code, uint8_t sendCount,
                                          const uint8_t* sendData, uint8_t* receiveCount,
                                          uint8_t* receiveBuffer);
MASTERLINK_API int32_t GetLinkStatus(int32_t handle, uint32_t* status);
MASTERLINK_API int32_t GetLibraryInfo(LibraryInfo* info);
/* The stream the library prints its messages to ("USB-Master on ... Lost",
 * "Sensor Lost", "Sensor Found"): standard output unless a program chose
 * another with SetOutputStream; NULL while it keeps them quiet. */
MASTERLINK_API FILE* GetOutputStream(void);
/* Where the library's messages go from now on; NULL keeps them quiet. The
 * messages are printed outside the library's lock, from the receiver
 * threads, each flushed at once. */
MASTERLINK_API void SetOutputStream(FILE* stream);
/* 1: every command waits the long limit for its answer (2000 polls of 10 ms,
 * about 20 s), as the firmware download does; 0: the short one (20 polls,
 * about 200 ms), with which the library starts. Slow answers (an erase, a
 * device parameter that the IO-Link device takes long to give) need 1. An
 * answer that comes after its command gave up is never taken for a later
 * command's answer; a wait ends at once with MLINK_ERR_MASTER_LOST when the
 * master vanishes. */
MASTERLINK_API void SetLongResponseWait(uint8_t enabled);

#ifdef __cplusplus
}
#endif

#endif /* MASTERLINK_H */
