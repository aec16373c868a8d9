// SPDX-License-Identifier: MIT
// The locks of the ports this run of the tool works on. Every run takes a
// port's lock before it opens the port, and an update holds it from its
// first connection to its last, pauses included: another run (a second
// terminal, --list, another --port) never opens a port in the middle of
// someone else's update. A run takes a port it already holds again without
// harm; each take is matched by one give.
#pragma once

#include <cstddef>
#include <cstdint>

// Takes the port's lock for this run. True when the run may open the port:
// the lock is this run's now, or no lock can be made on this system (then
// the run goes on without one, as before). False when another run holds it;
// *holderPid (when not nullptr) then gets its process id, 0 when unknown.
bool TakePortLock(const char* portName, uint32_t* holderPid);
// As TakePortLock, but a lock another run holds is asked for again for up to
// half a second: a run that only looks at the port (its search, --list)
// holds it that long at most, an update holds it much longer.
bool TakePortLockAfterALook(const char* portName, uint32_t* holderPid);
// As TakePortLockAfterALook, for a run that would refuse the port (an update,
// --port, --recover): it waits as long as any look can last, a patient
// second look at a master that seemed silent included (PATIENT_WAIT_MS, and
// a second for the port's opening and closing), so that a run that only
// looks is never taken for an update.
bool TakePortLockAfterAnyLook(const char* portName, uint32_t* holderPid);
// Gives back one take of the port's lock.
void GivePortLock(const char* portName);

// Who holds a port's lock, for the messages that name it: "another run of
// iolink-update (pid 1234)", or without the id when the system does not
// tell; another program that takes the same lock by its name
// ("iolink-device (pid 1234)").
void DescribeLockHolder(uint32_t holderPid, char* text, size_t size);
// What that holder does with the port: "being updated by another run of
// iolink-update (pid 1234)", or "in use by iolink-device (pid 1234)".
void DescribeHeldPort(uint32_t holderPid, char* text, size_t size);

// The line on standard error for a port that another run holds, ending in
// what became of it here ("nothing was flashed").
void HintPortLockHeld(const char* portName, uint32_t holderPid, const char* outcome);
