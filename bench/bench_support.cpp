// SPDX-License-Identifier: MIT
// What the update benchmark's parts share; see bench_support.h.
#include "bench_support.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "link.h"
#include "masterlink.h"
#include "registry.h"
#include "update.h"

namespace bench {

namespace {

// Measures what an update costs in wall time, CPU time and time on the serial line. Wrappers put
// into the platform's port operations count bytes and turn them into line time at each port's
// current settings. Snapshots of these counters and the clocks are taken between the phases of an
// update, and the difference of two snapshots is one sample. The counters must be installed before
// a port is opened, or its bytes have no known rate. One mutex guards the tally and the rates.
std::mutex g_tallyMutex;
LineTally g_tally;
std::map<PlatformPort, double> g_secondsPerByte;
uint64_t g_bytesOnUnknownPorts = 0;
PlatformOps g_realOps;

// Bytes on a port without recorded settings still enter the byte counts but add no line time;
// g_bytesOnUnknownPorts shows how many the line time leaves out.
void CountBytes(PlatformPort port, uint32_t count, bool out) {
    if (count == 0) {
        return;
    }
    std::lock_guard lock(g_tallyMutex);
    (out ? g_tally.bytesOut : g_tally.bytesIn) += count;
    const auto found = g_secondsPerByte.find(port);
    if (found == g_secondsPerByte.end()) {
        g_bytesOnUnknownPorts += count;
        return;
    }
    g_tally.lineSeconds += found->second * count;
}

bool CountingSetLineSettings(PlatformPort port, const PlatformLineSettings* settings) {
    const bool applied = g_realOps.portSetLineSettings(port, settings);
    if (applied) {
        uint32_t baud = 0;
        int parity = 0;
        int dataBits = 8;
        int stopBits = 1;
        PlatformDescribeLineSettings(settings, &baud, &parity, &dataBits, &stopBits);
        // The leading 1 is the start bit. Eight data bits, parity and one stop bit make 11 bits,
        // at 115200 baud about 95.5 microseconds a byte.
        const int bitsPerByte = 1 + dataBits + (parity != 0 ? 1 : 0) + stopBits;
        std::lock_guard lock(g_tallyMutex);
        g_secondsPerByte[port] = baud > 0 ? static_cast<double>(bitsPerByte) / baud : 0.0;
    }
    return applied;
}

bool CountingWrite(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
    const bool result = g_realOps.portWrite(port, data, size, written);
    // Counts what the write reports as written, not the size asked for, and does so even when the
    // call returns false.
    if (written != nullptr) {
        CountBytes(port, *written, true);
    }
    return result;
}

int CountingReadByte(PlatformPort port, uint8_t* byte, uint32_t* error) {
    const int result = g_realOps.portReadByte(port, byte, error);
    if (result == PLATFORM_READ_GOT_BYTE) {
        CountBytes(port, 1, false);
    }
    return result;
}

// The rate is dropped before the real close, because the system may give the same handle value to
// another port right after it, whose new rate would then be erased.
bool CountingClose(PlatformPort port) {
    {
        std::lock_guard lock(g_tallyMutex);
        g_secondsPerByte.erase(port);
    }
    return g_realOps.portClose(port);
}

}  // namespace

// The real operations are saved first, since the wrappers call them through g_realOps. That table
// is read without the mutex, so this has to run before other threads use a port.
void InstallCounters() {
    g_realOps = *PlatformDefaultOps();
    g_platformOps.portSetLineSettings = CountingSetLineSettings;
    g_platformOps.portWrite = CountingWrite;
    g_platformOps.portReadByte = CountingReadByte;
    g_platformOps.portClose = CountingClose;
}

uint64_t BytesOnUnknownPorts() {
    std::lock_guard lock(g_tallyMutex);
    return g_bytesOnUnknownPorts;
}

LineTally CurrentTally() {
    std::lock_guard lock(g_tallyMutex);
    return g_tally;
}

// ---- CPU time --------------------------------------------------------------------

// CPU time (user and system) of the whole process: every thread, the
// simulator's included.
int64_t ProcessCpuNanoseconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) {
        return 0;
    }
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// If the directory cannot be opened the set stays empty, as the error goes to the error code
// instead of an exception.
std::set<long> TaskIds() {
    std::set<long> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        char* end = nullptr;
        const std::string name = entry.path().filename().string();
        const long id = std::strtol(name.c_str(), &end, 10);
        if (end != nullptr && *end == '\0') {
            ids.insert(id);
        }
    }
    return ids;
}

// The first field of schedstat is the thread's time on the CPU in nanoseconds. The result is -1
// when it cannot be read, for example after the thread has ended.
int64_t TaskCpuNanoseconds(long id) {
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/schedstat");
    long long value = -1;
    if (!(file >> value)) {
        return -1;
    }
    return value;
}

// Keeps the threads that appeared between the two lists: {10, 11} before and {10, 11, 14} after
// leave 14. A trial reading follows, and if it fails the list is emptied, so that each later
// reading gives -1.
SimThreadClock::SimThreadClock(const std::set<long>& before, const std::set<long>& after) {
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(ids_));
    if (nanoseconds() < 0) {
        ids_.clear();
    }
}

// One unreadable thread makes the whole sum -1, since a partial sum would look like CPU time
// running backwards.
int64_t SimThreadClock::nanoseconds() const {
    if (ids_.empty()) {
        return -1;
    }
    int64_t total = 0;
    for (const long id : ids_) {
        const int64_t one = TaskCpuNanoseconds(id);
        if (one < 0) {
            return -1;
        }
        total += one;
    }
    return total;
}

// ---- phases ----------------------------------------------------------------------

const char* const kPhaseNames[kPhaseCount] = {
    "discovery",      "start and reopen",     "erase", "blocks", "restart and identification",
    "whole (phases)", "whole (UpdateMaster)",
};

// The wall clock is read last, so the time the other readings take falls into the phase that ends
// at this mark, not into the next one.
Snapshot Take(const SimThreadClock& simClock) {
    Snapshot snapshot;
    snapshot.tally = CurrentTally();
    snapshot.simCpu = simClock.nanoseconds();
    snapshot.processCpu = ProcessCpuNanoseconds();
    snapshot.wall = Clock::now();
    return snapshot;
}

// The snapshots must be given in order, as the byte counts are plain differences. At 10 bits a
// byte and 115200 baud, 640 bytes between them give a lineMs of about 55.6. The simulator's CPU
// time is filled in only when both snapshots have it.
Sample Between(const Snapshot& from, const Snapshot& to) {
    Sample sample;
    sample.wallMs = std::chrono::duration<double, std::milli>(to.wall - from.wall).count();
    sample.cpuMs = static_cast<double>(to.processCpu - from.processCpu) / 1e6;
    if (from.simCpu >= 0 && to.simCpu >= 0) {
        sample.simCpuMs = static_cast<double>(to.simCpu - from.simCpu) / 1e6;
    }
    sample.bytesOut = to.tally.bytesOut - from.tally.bytesOut;
    sample.bytesIn = to.tally.bytesIn - from.tally.bytesIn;
    sample.lineMs = (to.tally.lineSeconds - from.tally.lineSeconds) * 1e3;
    return sample;
}

void Diagnose(const char* text) {
    std::fprintf(stderr, "update_bench: %s\n", text);
}

sim::Identity CarriedIdentity() {
    const FirmwareImage& carried = g_firmwareCatalogue[0];
    sim::Identity identity;
    identity.version = carried.imageVersion;
    identity.edition = carried.imageEdition;
    return identity;
}

bool StartPresented(sim::SimMaster& master, sim::FakeTree& tree, SimThreadClock* clock) {
    const FirmwareImage& carried = g_firmwareCatalogue[0];
    // Listed before start() so that the difference to the later list holds the simulator's
    // threads; any other thread started in between would be counted with them.
    const std::set<long> tasksBefore = TaskIds();
    if (!master.start()) {
        Diagnose("cannot start a simulated master");
        return false;
    }
    *clock = SimThreadClock(tasksBefore, TaskIds());
    master.registerImage(
        std::vector<uint8_t>(carried.imageData, carried.imageData + carried.imageSize),
        carried.imageVersion, carried.imageEdition);
    sim::FakeUsbSerial device;
    device.ttyName = "ttyUSB0";
    device.devTarget = master.slavePath();
    tree.addUsbSerial(device);
    tree.activate();
    return true;
}

// An update leaves g_shortTimeout at 0, so without this the next run would begin with the long
// wait.
void FreshToolState() {
    ResetRegistry();
    g_safeMode.store(0);
    g_shortTimeout.store(1);
    g_downloadMode.store(0);
}

// Cuts the image as DownloadImage does, tail filled with 0xFF, but without progress output or
// reports. The two must stay alike for the measured phase to match a real update.
int WriteImage(int32_t handle, const FirmwareImage& image, int downloadSize) {
    int failures = 0;
    int address = 0;
    for (; address < downloadSize - downloadSize % UPDATE_BLOCK_SIZE;
         address += UPDATE_BLOCK_SIZE) {
        if (WriteFlashBlock(handle, static_cast<uint16_t>(address & 0xFFFF), UPDATE_BLOCK_SIZE,
                            image.imageData + address) != 0) {
            ++failures;
        }
    }
    const int tail = downloadSize % UPDATE_BLOCK_SIZE;
    if (tail != 0) {
        uint8_t block[UPDATE_BLOCK_SIZE];
        std::memset(block, 0xFF, sizeof block);
        std::memcpy(block, image.imageData + address, static_cast<size_t>(tail));
        if (WriteFlashBlock(handle, static_cast<uint16_t>(address & 0xFFFF), UPDATE_BLOCK_SIZE,
                            block) != 0) {
            ++failures;
        }
    }
    return failures;
}

// The size is compared first so that memcmp cannot read past the flash; bytes beyond the image,
// such as the tail's filler, are not compared.
bool FlashHoldsImage(const sim::SimMaster& master, const FirmwareImage& image) {
    const std::vector<uint8_t> flash = master.flash();
    return flash.size() >= image.imageSize &&
           std::memcmp(flash.data(), image.imageData, image.imageSize) == 0;
}

// Follows the steps of FlashHeld with a mark between phases, without the port lock or the device
// check. Discovery must have registered an updatable master as the first record. After an early
// false the later marks are not set, so the samples of that run cannot be used.
bool UpdateInPhases(const SimThreadClock& simClock, std::array<Snapshot, 5>* marks) {
    const MasterRecord& record = g_masters[0];
    const FirmwareImage& image = g_firmwareCatalogue[record.catalogueEntry - 1];

    (*marks)[0] = Take(simClock);
    int32_t handle = OpenMasterPort(record.portName, 0);
    g_shortTimeout.store(0);
    if (StartDownload(handle) != 0) {
        Diagnose("StartDownload failed");
        CloseMasterPort(handle);
        return false;
    }
    CloseMasterPort(handle);
    g_platformOps.sleepMilliseconds(UPDATE_REOPEN_PAUSE_MS);
    g_downloadMode.store(1);
    handle = OpenMasterPort(record.portName, 1);
    if (handle <= 0) {
        Diagnose("reopening at download speed failed");
        g_downloadMode.store(0);
        return false;
    }

    (*marks)[1] = Take(simClock);
    const int32_t erased = EraseFlash(handle);
    if (erased != 0) {
        std::fprintf(stderr, "update_bench: EraseFlash failed (%d)\n", erased);
        CloseMasterPort(handle);
        g_downloadMode.store(0);
        return false;
    }

    (*marks)[2] = Take(simClock);
    const int downloadSize = DownloadSize(&image, VersionNumber(record.versionText));
    // Failed blocks do not stop the run; they are judged after the last mark, together with the
    // restart and the identification.
    const int failures = WriteImage(handle, image, downloadSize);

    (*marks)[3] = Take(simClock);
    DelayMicroseconds(UPDATE_RESTART_DELAY_US);
    const int32_t restarted = RestartMaster(handle);
    CloseMasterPort(handle);
    g_downloadMode.store(0);
    g_platformOps.sleepMilliseconds(UPDATE_RESTART_PAUSE_MS);
    handle = OpenMasterPort(record.portName, 0);
    if (handle <= 0) {
        Diagnose("reopening after the restart failed");
        return false;
    }
    IdentInfo info;
    const int32_t identified = IdentifyMaster(handle, &info);
    CloseMasterPort(handle);
    (*marks)[4] = Take(simClock);

    if (failures != 0 || restarted != 0 || identified != 0) {
        std::fprintf(stderr,
                     "update_bench: %d block writes failed, RestartMaster gave %d, "
                     "IdentifyMaster gave %d\n",
                     failures, restarted, identified);
        return false;
    }
    return true;
}

// Works on a copy, so the caller's order stays. For 9, 1, 4, 2 the middle values are 2 and 4 and
// the result is 3; no values give 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) {
        return 0.0;
    }
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace bench
