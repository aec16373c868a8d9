#include "frontend.h"

#include <cstdio>

#include "link.h"
#include "registry.h"

namespace {

void PrintLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// Runs discovery, and once more in safe mode when the first pass found
// nothing and safe mode was not already on.
void FindMasters() {
    DiscoverMasters();
    if (g_masterCount == 0 && g_safeMode.load() == 0) {
        std::printf("No USB-Masters found. Will try again with \"SafeMode\".\n\r");
        std::fflush(stdout);
        g_safeMode.store(1);
        DiscoverMasters();
    }
}

}  // namespace

int RunUpdater(int argc, char** argv) {
    int exitCode = 1;
    InitConnectionLock();
    if (argc > 1 && argv[1] != nullptr && argv[1][0] == 's') {
        g_safeMode.store(1);
    }
    FindMasters();
    if (g_masterCount == 0) {
        PrintLine("No USB IO-Link Master found. Exiting...");
    } else {
        // Until the update procedure is in place, the tool lists what it found.
        for (uint8_t position = 0; position < g_masterCount; ++position) {
            SetEditionName(position);
            const MasterRecord& record = g_masters[position];
            std::printf("   %s Edition (%s) on %s\n\r", record.editionName, record.versionText,
                        record.portName);
        }
        std::fflush(stdout);
    }
    DeleteConnectionLock();
    return exitCode;
}
