// SPDX-License-Identifier: MIT
// Port connections, frames, the receiver and the storing of events.
#pragma once

#include <atomic>
#include <cstdint>

#include "masterlink.h"
#include "platform.h"
#include "protocol.h"

#define CONNECTION_SLOTS 20
#define FRAME_BUFFER_SIZE 384
#define ASSEMBLY_BUFFER_SIZE 500
#define EVENT_RING_SLOTS 11

// The most answers a connection awaits of requests that gave up waiting.
#define LATE_ANSWERS_MAX 8

// A request that gave up waiting: its frame type, and until when (in
// milliseconds of the link's clock, 0 for no limit) its answer may come.
struct LateAnswer {
    uint8_t type;
    int64_t dueUntilMs;
};

struct MasterConnection {
    EventEntry eventRing[EVENT_RING_SLOTS];
    PlatformPort portHandle;
    uint16_t requestLength;
    uint16_t responseLength;
    uint16_t eventSequence;
    uint8_t responseFrame[FRAME_BUFFER_SIZE];
    uint8_t requestFrame[FRAME_BUFFER_SIZE];
    // 1 when the latest event's data byte 3 was not EVENT_QUALIFIER_PLAIN.
    std::atomic<uint8_t> latestEventFlag;
    char portName[PLATFORM_PORT_NAME_MAX + 1];
    // SENSOR_NOT_SEEN, SENSOR_LOST or SENSOR_FOUND (protocol.h).
    std::atomic<uint8_t> sensorState;
    // RESPONSE_NONE, RESPONSE_READY or RESPONSE_ABANDONED.
    std::atomic<uint8_t> responseStatus;
    // RECEIVER_RUNNING, RECEIVER_STOP_ASKED or RECEIVER_STOPPED.
    std::atomic<uint8_t> receiverControl;
    // Set by the receiver when the waiting request should look again: an
    // answer was handed over, a frame broke off, the master was lost.
    PlatformSignal answerSignal;
    // Set by the receiver when it stored an event or lost the master, and by
    // a close under way: an event wait (WaitForEvent) looks again.
    PlatformSignal eventSignal;
    // The requester's own: the counter when its request was written (0
    // before the first), from which its wait ends no sooner than
    // MIN_REQUEST_SPACING_MS.
    int64_t requestWrittenAt;
    // The receiver's thread, started joinable with the connection; the close
    // that stops the receiver joins it.
    PlatformThread receiverThread;
    // Under the lock: a request waits for its answer (of a type that answers
    // pendingType); and the requests that gave up waiting, oldest first,
    // whose answers may still come (see handover.cpp).
    uint8_t requestPending;
    uint8_t pendingType;
    // Under the lock: a frame broke off while the request waited (its
    // answer, as far as the link can tell, came broken).
    uint8_t answerBroken;
    uint8_t lateCount;
    LateAnswer lateAnswers[LATE_ANSWERS_MAX];
    // Under the lock: a frame that answers both the waiting request and the
    // last request due, held back from the waiting request until it is told
    // apart (see handover.cpp): `holding`, the frame, which due answer it may
    // be, and until when (milliseconds of the link's clock) it is held.
    uint8_t holding;
    uint8_t heldLateIndex;
    uint16_t heldLength;
    int64_t heldUntilMs;
    uint8_t heldFrame[FRAME_BUFFER_SIZE];
    // Under the lock: commands in progress on this connection (on any
    // thread); a close under way takes no new command and waits for them;
    // a command found the master lost, so the last one to end closes.
    uint16_t commandsInProgress;
    uint8_t closing;
    uint8_t closeWhenIdle;
    uint8_t eventReadIndex;
    uint8_t eventWriteIndex;
    std::atomic<uint8_t> masterPresent;
};

// Global flags, one byte each, written by the tool between exchanges.
extern std::atomic<uint8_t> g_safeMode;
extern std::atomic<uint8_t> g_shortTimeout;
extern std::atomic<uint8_t> g_downloadMode;
// Set by a program that prints only results (the tool's --quiet): the
// sensor's "Sensor Found" and "Sensor Lost" lines are left out (the events
// are stored all the same); the loss of a master is still said.
extern std::atomic<uint8_t> g_sensorLinesOff;
// The short limit of the response wait (SHORT_WAIT_MS at the start). The tool
// lengthens it for one patient question to a master that seemed silent,
// between exchanges.
extern std::atomic<int32_t> g_shortWaitMs;

extern PlatformLock g_connectionLock;
extern MasterConnection* g_connectionTable[CONNECTION_SLOTS];

// Sets up and removes g_connectionLock and g_listingLock (the tool's entry
// point does this first and last; a program that loads the library as a
// module gets it at load).
void InitConnectionLock();
void DeleteConnectionLock();
void LockConnections();
void UnlockConnections();
// g_listingLock guards ListMasters' buffer of the system's listing.
extern PlatformLock g_listingLock;
void LockListing();
void UnlockListing();

// 0 for the handle of an open connection that is not being closed, else -7.
int32_t CheckConnectionHandle(int32_t handle);
// Every command of the library runs between these two on its connection:
// EnterCommand gives -7 for a handle that is not open (or being closed) and,
// for a master already lost, closes the connection and gives -5; else the
// command counts as in progress. LeaveCommand ends it and passes its result
// on; after a result of -5 the connection is closed once no other command is
// in progress.
int32_t EnterCommand(int32_t handle);
int32_t LeaveCommand(int32_t handle, int32_t result);
// Closes a connection that its caller marked closing (closing = 1) under the
// lock, in the same hold in which it found the record in slot `handle`:
// waits for the commands in progress, stops the receiver, closes the port
// and frees the slot. 0, or -1 when the port's close failed (the connection
// is gone all the same). Only the caller that set closing may call it.
int32_t CloseClaimedConnection(int32_t handle, MasterConnection* connection);
// Runs `body` (returning the command's result) as one command.
template <typename Body>
int32_t RunCommand(int32_t handle, Body body) {
    const int32_t entered = EnterCommand(handle);
    if (entered != MLINK_OK) {
        return entered;
    }
    return LeaveCommand(handle, body());
}
// OpenMasterPort that also tells why an open failed: *openError receives a
// PlatformOpenError when the result is the open failure, else 0.
int32_t OpenMasterPortWithReason(const char* portName, uint8_t downloadMode, uint32_t* openError);
int32_t AcquireConnection(int32_t handle, MasterConnection** connection);
void SetRequestType(MasterConnection* connection, uint8_t type);
int32_t SendRequest(MasterConnection* connection, uint16_t frameLength);
int32_t WaitForResponse(MasterConnection* connection);
uint8_t GetResponseType(const MasterConnection* connection);
void ReleaseResponse(MasterConnection* connection);
// The receiver's side: a complete frame (not an event) for the response slot,
// taken only when it answers the request that waits and is no late answer;
// and a frame that broke off (type FRAME_TYPE_UNKNOWN when it broke off
// before its type byte), which counts as the next answer in order: the late
// one due first, or the waiting request's. Only a frame that broke off in
// its payload marks the slot RESPONSE_ABANDONED, while a request waits and no
// response is held.
void HandOverResponse(MasterConnection* connection, const uint8_t* frame, uint32_t length);
void AbandonResponse(MasterConnection* connection, int type, bool inPayload);
void DelayMicroseconds(int32_t microseconds);

int32_t AllocateConnectionSlot(MasterConnection** connection);
void FreeConnectionSlot(int32_t handle);

// The receiver of one connection; runs until receiverControl leaves 0 and
// answers 2 as its last store.
void ReceiverThread(MasterConnection* connection);
// The ring's indexes advance from 10 to 0, else by one.
inline uint8_t NextRingIndex(uint8_t index) {
    return index >= EVENT_RING_SLOTS - 1 ? 0 : static_cast<uint8_t>(index + 1);
}

// The link status word: bit 0 sensor found, bit 1 events unread, bit 2 the
// latest event's data byte 3 was not 0x40.
uint32_t ComputeLinkStatus(MasterConnection* connection);

// Stores one assembled event frame of frameLength bytes in the ring.
void StoreEvent(MasterConnection* connection, const uint8_t* frame, uint16_t frameLength);
// Hands one assembled frame of the length it announced on (receiver.cpp):
// an event to the ring, anything else to HandOverResponse; a frame longer
// than FRAME_BUFFER_SIZE is dropped as an answer that came broken.
void DeliverFrame(MasterConnection* connection, const uint8_t* frame, uint32_t length);

// A trace of the link's traffic, for a program that shows it (the tool's
// --verbose): every open and close of a port, every request sent and the end
// of every wait for an answer. Off until a program sets a function; then the
// function is called on the thread that opens, closes or waits, on any
// thread at once, and must not call the library. Off, a trace point costs
// one atomic load.
enum LinkTraceKind : uint8_t {
    LINK_TRACE_OPEN,     // result: the handle, or the failure (openError why)
    LINK_TRACE_CLOSE,    // result: the close's
    LINK_TRACE_REQUEST,  // bytes: the frame sent; result: the write's
    LINK_TRACE_ANSWER,   // result: the wait's; bytes: the answer when it is 0
};
struct LinkTraceRecord {
    uint8_t kind;
    uint8_t downloadMode;  // the port's speed: 1 the boot loader's
    const char* portName;
    int32_t result;
    uint32_t openError;  // LINK_TRACE_OPEN: a PlatformOpenError, else 0
    const uint8_t* bytes;
    uint32_t length;
};
typedef void (*LinkTraceFunction)(const LinkTraceRecord* record);
// nullptr turns the trace off. A function set stays callable until the
// program ends (a call may still run on another thread after its removal).
void SetLinkTrace(LinkTraceFunction function);
bool LinkTraceOn();
void TraceLink(const LinkTraceRecord& record);

// Console output of the link, flushed at once so that it keeps its place
// among the tool's other messages.
void LinkPrint(const char* text);
