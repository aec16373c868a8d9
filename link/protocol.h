// SPDX-License-Identifier: MIT
// The protocol's words, in one place: the frame's layout, every frame type
// the library sends or takes, the event codes and bytes it reads, the states
// of a connection's shared bytes, and the timings of the link and of the
// update that the benchmark's floors are made of. link/, commands/, app/ and
// bench/ take their names from here. The simulated master (sim/) does not:
// it keeps its own reading of the protocol, as a check on this one.
#pragma once

// ---- the frame ----
// Bytes 0-1 the frame's length, low byte first (the whole frame, header
// included); byte 2 the sync byte; byte 3 the type; byte 4 spare; the
// payload from byte 5.
#define FRAME_SYNC 0x02
#define FRAME_HEADER_SIZE 5
#define FRAME_LENGTH_LOW 0
#define FRAME_LENGTH_HIGH 1
#define FRAME_SYNC_BYTE 2
#define FRAME_TYPE_BYTE 3
#define FRAME_SPARE_BYTE 4  // zero in a request
// A frame that broke off before its type byte was read.
#define FRAME_TYPE_UNKNOWN (-1)

// ---- frame types ----
// A request's answer has the request's type, except where named below.
#define FRAME_TYPE_CONTROL 0x01          // the port's mode, and its control values
#define FRAME_TYPE_PARAMETER_READ 0x02   // answered by DATA or READ_ERROR
#define FRAME_TYPE_PARAMETER_WRITE 0x03  // answered by WRITE_DONE or WRITE_ERROR
#define FRAME_TYPE_EVENT 0x04            // the master's own: an event, never an answer
#define FRAME_TYPE_PARAMETER_READ_ERROR 0x06
#define FRAME_TYPE_PARAMETER_WRITE_ERROR 0x07
#define FRAME_TYPE_PARAMETER_WRITE_DONE 0x08
#define FRAME_TYPE_PARAMETER_DATA 0x09
#define FRAME_TYPE_PROCESS_DATA_10 0x0A  // process data in (ReadProcessData10)
#define FRAME_TYPE_PROCESS_DATA_WRITE 0x0B
#define FRAME_TYPE_PROCESS_DATA_EXCHANGE 0x0C
#define FRAME_TYPE_PROCESS_DATA_13 0x0D  // the master's second process-data read
#define FRAME_TYPE_PORT_STATE 0x0E
#define FRAME_TYPE_IDENTIFY 0x67
#define FRAME_TYPE_START_DOWNLOAD 0xC9
#define FRAME_TYPE_ERASE_FLASH 0xCA
#define FRAME_TYPE_WRITE_FLASH_BLOCK 0xCB
#define FRAME_TYPE_RESTART_MASTER 0xCD
#define FRAME_TYPE_MASTER_STATUS 0xDD
#define FRAME_TYPE_EXTENDED_COMMAND 0xDE

// ---- payloads ----
// The identification's answer: the version's three digits, the edition's
// two letters, one unused byte, two extra bytes.
#define IDENTIFY_PAYLOAD_SIZE 8
// A flash block's request: its length and address (low byte first), then
// the block.
#define FLASH_BLOCK_HEADER_SIZE 3
// The answer of a download command: its status byte.
#define STATUS_PAYLOAD_SIZE 1

// ---- event frames ----
// Bytes of an event frame that hold its data and code (frame bytes 0 to 11):
// the data in bytes 5 to 9, the code in bytes 10 and 11 (low byte first).
#define EVENT_FRAME_SIZE 12
#define EVENT_DATA_FIRST_BYTE 5
#define EVENT_CODE_LOW_BYTE 10
#define EVENT_CODE_HIGH_BYTE 11
// The master's event of its port: the sensor plugged or pulled, told by the
// event's data byte 1.
#define EVENT_CODE_SENSOR 0x0010
#define EVENT_SENSOR_LOST 0xC0
#define EVENT_SENSOR_FOUND 0x80
// Data byte 3 of an event: this value leaves a connection's latestEventFlag
// at 0, any other sets it to 1.
#define EVENT_QUALIFIER_PLAIN 0x40

// ---- results ----
// An extended command whose answer carries a status byte other than 0 gives
// EXTENDED_STATUS_FLAG | status (257 to 511).
#define EXTENDED_STATUS_FLAG 0x100

// ---- a connection's shared bytes ----
// responseStatus: the response slot.
#define RESPONSE_NONE 0       // no unreleased response
#define RESPONSE_READY 1      // a response waits in responseFrame
#define RESPONSE_ABANDONED 2  // the receiver abandoned a frame in its payload
// receiverControl: the receiver's stop.
#define RECEIVER_RUNNING 0
#define RECEIVER_STOP_ASKED 1
#define RECEIVER_STOPPED 2
// sensorState: what the port's last sensor event said.
#define SENSOR_NOT_SEEN 0
#define SENSOR_LOST 1
#define SENSOR_FOUND 2

// ---- the line ----
// Normal speed: 921600 baud, 8 data bits, no parity, one stop bit (10 bits a
// byte); download mode: 230400 baud with even parity (11 bits a byte). The
// operating-system layer sets them (platform.h).
#define LINK_NORMAL_BAUD 921600
#define LINK_NORMAL_BITS_A_BYTE 10
#define LINK_DOWNLOAD_BAUD 230400
#define LINK_DOWNLOAD_BITS_A_BYTE 11

// ---- timings of the link ----
// The limits of the response wait, in milliseconds: the short one (while
// g_shortTimeout is set) and the long one.
#define SHORT_WAIT_MS 200
#define LONG_WAIT_MS 20000
// A wait ends no sooner than this after its request was written, however
// early the answer came: requests stay at least this far apart, as the
// masters have always seen them (the wait used to look first after 10 ms).
#define MIN_REQUEST_SPACING_MS 10
// Without the link's clock the response wait looks this often.
#define RESPONSE_POLL_MS 10
// The pause between the bytes of a request at normal speed (a request in
// download mode goes in one piece).
#define REQUEST_BYTE_PACING_US 5
// Inside a frame, a read that found nothing counts as a miss of this long;
// a frame whose bytes stop for RECEIVER_MISS_LIMIT misses is abandoned.
#define RECEIVER_MISS_US 100
#define RECEIVER_MISS_LIMIT 200

// ---- timings and sizes of the update ----
// The firmware goes in blocks of this many bytes (the tail filled with 0xFF).
#define UPDATE_BLOCK_SIZE 64
// The pause between the connection that starts the download and the one in
// download mode, and after the restart.
#define UPDATE_REOPEN_PAUSE_MS 400
#define UPDATE_RESTART_PAUSE_MS 1000
// The delay before the restart command.
#define UPDATE_RESTART_DELAY_US 50
