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

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(MASTERLINK_SHARED)
#if defined(MASTERLINK_BUILDING)
#define MASTERLINK_API __declspec(dllexport)
#else
#define MASTERLINK_API __declspec(dllimport)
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

/* Opens a master's port (COM7, ttyUSB0). downloadMode 1 selects the boot
 * loader's line settings (230400 baud, even parity), any other value the
 * normal ones (921600 baud, no parity). Returns the handle or -2, -3, -4. */
MASTERLINK_API int32_t OpenMasterPort(const char* portName, uint8_t downloadMode);

/* Stops the receiver, closes the port and frees the handle: 0, -7 or -1. */
MASTERLINK_API int32_t CloseMasterPort(int32_t handle);

/* Asks the master for its firmware version and edition. 0 on success; info is
 * meaningful only then. */
MASTERLINK_API int32_t IdentifyMaster(int32_t handle, IdentInfo* info);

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

#ifdef __cplusplus
}
#endif

#endif /* MASTERLINK_H */
