// SPDX-License-Identifier: MIT
// The boot-loader commands against the simulated master's boot loader.
#include <cstring>
#include <thread>

#include "catalogue.h"
#include "exchange.h"
#include "test_support.h"

namespace {

using sim::Fault;
using sim::FaultSpec;

// Drives the download commands through the library against a simulated master and checks the
// request bytes, the results and the state of the connection afterwards. Tests reach the boot
// loader through enterBootLoader, which starts the download on a normal-speed handle and hands
// back a second handle at download speed; faults set on the master then change or withhold its
// answers. The speed and the length of the wait hang on the globals g_downloadMode and
// g_shortTimeout, so a test that opens a port at normal speed after a download must first set
// g_downloadMode back to 0.
class Download : public SimulatedMasters {
  protected:
    // Starts the download at normal speed and reopens at download speed, as
    // the update does (with the long response wait); returns the
    // download-speed handle.
    int32_t enterBootLoader(sim::SimMaster& master, const std::string& tty = "ttyUSB0") {
        // Set on entry, so a test that wants the short wait must set the flag after this helper
        // has run, as LinkCodesPassThrough does.
        g_shortTimeout.store(0);
        const int32_t handle = openPort(tty);
        EXPECT_EQ(StartDownload(handle), 0);
        EXPECT_EQ(CloseMasterPort(handle), 0);
        // The simulator changes over on its own time, so its state is polled before the port is
        // reopened at the new speed.
        EXPECT_TRUE(WaitUntil([&] { return master.inBootLoader(); }));
        g_downloadMode.store(1);
        const int32_t loader = OpenMasterPort(tty.c_str(), 1);
        // Handle 0 is refused as invalid, so a good one is above it. A failed expectation does not
        // stop the helper, and the bad handle still goes back to the test.
        EXPECT_GT(loader, 0);
        return loader;
    }
};

// The type is the request code whose answer is to carry the status, for example 0xC9 for the
// start; the other fields keep their defaults.
FaultSpec StatusFault(uint8_t type, uint8_t status) {
    FaultSpec fault;
    fault.kind = Fault::Status;
    fault.type = type;
    fault.status = status;
    return fault;
}

TEST_F(Download, RequestsOnTheWire) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = enterBootLoader(master);
    uint8_t data[64];
    for (uint8_t i = 0; i < 64; ++i) {
        // Runs from 0xA0 to 0xDF without a repeat, so a shifted or swapped data byte shows in the
        // comparison.
        data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    EXPECT_EQ(EraseFlash(handle), 0);
    EXPECT_EQ(WriteFlashBlock(handle, 0x0140, 64, data), 0);
    EXPECT_EQ(WriteFlashBlock(handle, 0xC3C0, 2, data), 0);
    // With no data the pointer may be null, and a request still goes out: eight bytes with a count
    // of 0 and the address as 34 12.
    EXPECT_EQ(WriteFlashBlock(handle, 0x1234, 0, nullptr), 0);
    EXPECT_EQ(RestartMaster(handle), 0);

    // The first byte is the length of the whole request: 5 bytes of header, 1 of count, 2 of
    // address and 64 of data make 72, or 0x48. The address goes low byte first, so 0x0140 becomes
    // 40 01.
    std::vector<uint8_t> block = {0x48, 0x00, 0x02, 0xCB, 0x00, 0x40, 0x40, 0x01};
    block.insert(block.end(), data, data + 64);
    // The first entry is the start request that enterBootLoader sent at normal speed; the others
    // follow in the order of the calls above.
    const std::vector<std::vector<uint8_t>> expected = {
        {0x05, 0x00, 0x02, 0xC9, 0x00},
        {0x05, 0x00, 0x02, 0xCA, 0x00},
        block,
        {0x0A, 0x00, 0x02, 0xCB, 0x00, 0x02, 0xC0, 0xC3, 0xA0, 0xA1},
        {0x08, 0x00, 0x02, 0xCB, 0x00, 0x00, 0x34, 0x12},
        {0x05, 0x00, 0x02, 0xCD, 0x00},
    };
    EXPECT_EQ(master.requests(), expected);
    EXPECT_EQ(master.ignoredCount(), 0u);
}

TEST_F(Download, MasterStatusIsTheResult) {
    struct Case {
        uint8_t type;
        uint8_t status;
    };
    for (const Case c : {Case{0xC9, 0x05}, Case{0xCA, 0x01}, Case{0xCB, 0xFF}, Case{0xCD, 0x7F}}) {
        // Takes its number from the masters added so far, so each case has a port of its own.
        const std::string tty = "ttyUSB" + std::to_string(masters_.size());
        sim::SimMaster& master = addMaster(tty);
        int32_t handle = 0;
        // The start is refused at normal speed, so this case cannot use enterBootLoader, which
        // expects the start to succeed.
        if (c.type == 0xC9) {
            master.setFault(StatusFault(c.type, c.status));
            handle = openPort(tty);
            EXPECT_EQ(StartDownload(handle), c.status);
            EXPECT_FALSE(master.inBootLoader());
        } else {
            handle = enterBootLoader(master, tty);
            master.setFault(StatusFault(c.type, c.status));
            const uint8_t data[4] = {1, 2, 3, 4};
            const int32_t result = c.type == 0xCA   ? EraseFlash(handle)
                                   : c.type == 0xCB ? WriteFlashBlock(handle, 0, 4, data)
                                                    : RestartMaster(handle);
            EXPECT_EQ(result, c.status) << std::hex << int(c.type);
        }
        // A refused command must release the response state too. This has to be read before the
        // close, while the handle still has its connection.
        EXPECT_EQ(g_connectionTable[handle]->responseStatus.load(), 0);
        CloseMasterPort(handle);
        // The next case begins with a normal-speed open again.
        g_downloadMode.store(0);
    }
}

TEST_F(Download, ForeignOrEmptyAnswerIsUnexpectedAndReleased) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = enterBootLoader(master);
    MasterConnection* connection = g_connectionTable[handle];
    FaultSpec foreign;
    foreign.kind = Fault::WrongType;
    foreign.type = 0xCB;
    // Limits the fault to one answer: the erase, 0xCA, is answered as 0xCB.
    foreign.count = 1;
    master.setFault(foreign);
    EXPECT_EQ(EraseFlash(handle), MLINK_UNEXPECTED_RESPONSE);
    EXPECT_EQ(connection->responseStatus.load(), 0);
    // An answer of the right type without its status byte is no status.
    FaultSpec silent;
    silent.kind = Fault::NoAnswer;
    master.setFault(silent);
    // Counted before the thread starts, so its wait ends on the erase request itself, whichever
    // thread runs first.
    const size_t before = master.requestCount();
    std::thread answerer([&] {
        master.waitForRequests(before + 1, 1000);
        master.sendRaw({0x05, 0x00, 0x02, 0xCA, 0x00});
    });
    EXPECT_EQ(EraseFlash(handle), MLINK_UNEXPECTED_RESPONSE);
    answerer.join();
    EXPECT_EQ(connection->responseStatus.load(), 0);
    // The next command gets its own answer.
    master.setFault({});
    EXPECT_EQ(EraseFlash(handle), 0);
}

TEST_F(Download, LinkCodesPassThrough) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const uint8_t data[1] = {0};
    EXPECT_EQ(StartDownload(0), MLINK_ERR_INVALID_HANDLE);
    EXPECT_EQ(EraseFlash(20), MLINK_ERR_INVALID_HANDLE);
    EXPECT_EQ(WriteFlashBlock(-1, 0, 1, data), MLINK_ERR_INVALID_HANDLE);
    EXPECT_EQ(RestartMaster(5), MLINK_ERR_INVALID_HANDLE);
    // At normal speed the boot loader hears only garbage: no answer.
    CloseMasterPort(enterBootLoader(master));
    // The master stays in its boot loader while the port is opened at normal speed, which makes
    // the two sides disagree.
    g_downloadMode.store(0);
    g_shortTimeout.store(1);
    const int32_t handle = openPort("ttyUSB0");
    EXPECT_EQ(EraseFlash(handle), MLINK_ERR_TIMEOUT);
    // Shows that bytes did reach the master, which tells this timeout from a request that was
    // never sent.
    EXPECT_GE(master.ignoredCount(), 1u);
}

TEST_F(Download, NoAnswerWaitsTheLongLimit) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = enterBootLoader(master);
    FaultSpec silent;
    silent.kind = Fault::NoAnswer;
    master.setFault(silent);
    const long long waited =
        MillisecondsOf([&] { EXPECT_EQ(EraseFlash(handle), MLINK_ERR_TIMEOUT); });
    // The timeout code would be the same after a short wait; only the measured time proves that
    // the long limit applied.
    EXPECT_GE(waited, 19900);
    EXPECT_LT(waited, 30000);
}

// The master vanishes while a download command waits for its answer (the
// erase may take the whole long wait): the command ends as the loss is seen,
// with "master lost", not after the long wait; the connection is closed.
TEST_F(Download, UnplugWhileACommandWaitsEndsItAtOnce) {
    for (const bool erase : {true, false}) {
        startOver();
        sim::SimMaster& master = addMaster("ttyUSB0");
        const int32_t handle = enterBootLoader(master);
        // Ten seconds keeps the erase unanswered when the unplug comes, and lies far above the two
        // seconds allowed below.
        master.setEraseTime(10000);
        ::testing::internal::CaptureStdout();
        int32_t result = 0;
        long long waited = 0;
        if (erase) {
            std::thread unplug([&] {
                master.waitForRequests(2, 2000);  // the start request, then the erase
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                master.unplug();
            });
            waited = MillisecondsOf([&] { result = EraseFlash(handle); });
            unplug.join();
        } else {
            FaultSpec vanish;
            // Here the simulator unplugs itself when the write arrives, so no second thread is
            // needed.
            vanish.kind = Fault::UnplugOnRequest;
            master.setFault(vanish);
            const uint8_t block[64] = {0x5A};
            waited = MillisecondsOf([&] { result = WriteFlashBlock(handle, 0x0040, 64, block); });
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "USB-Master on ttyUSB0 Lost") << erase;
        EXPECT_EQ(result, MLINK_ERR_MASTER_LOST) << erase;
        EXPECT_LT(waited, 2000) << erase;
        // The failed command has already emptied the table entry, so this test does not close the
        // handle.
        EXPECT_EQ(g_connectionTable[handle], nullptr) << erase;
        g_downloadMode.store(0);
    }
}

TEST_F(Download, CarriedImageLandsInFlashAndTheMasterRestartsWithIt) {
    sim::SimMaster& master = addMaster("ttyUSB0", {"1.0.8", "SE", {0, 0}});
    const int32_t handle = enterBootLoader(master);
    const FirmwareImage& image = g_firmwareCatalogue[0];
    ASSERT_EQ(EraseFlash(handle), 0);
    uint8_t block[64];
    for (uint32_t address = 0; address < image.imageSize; address += 64) {
        const uint32_t length = std::min<uint32_t>(64, image.imageSize - address);
        // Only the last block can be shorter than 64 bytes; its tail then stays 0xFF, and the
        // write is still a full block.
        std::memset(block, 0xFF, sizeof block);
        std::memcpy(block, image.imageData + address, length);
        ASSERT_EQ(WriteFlashBlock(handle, static_cast<uint16_t>(address), 64, block), 0);
    }
    EXPECT_EQ(RestartMaster(handle), 0);
    CloseMasterPort(handle);
    g_downloadMode.store(0);

    const std::vector<uint8_t> flash = master.flash();
    EXPECT_EQ(0, std::memcmp(flash.data(), image.imageData, image.imageSize));
    // One write for each block: 784 blocks of 64 bytes end at 0xC400, so the last address, 0xC3C0,
    // fits the 16-bit parameter.
    EXPECT_EQ(master.flashWrites().size(), 784u);
    const int32_t normal = openPort("ttyUSB0");
    IdentInfo info;
    ASSERT_EQ(IdentifyMaster(normal, &info), 0);
    // The master started out as 1.0.8, so this version can only come from the image just written.
    EXPECT_STREQ(info.versionText, "2.0.2");
    EXPECT_STREQ(info.editionCode, "SE");
}

}  // namespace
