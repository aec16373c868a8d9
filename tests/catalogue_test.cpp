// SPDX-License-Identifier: MIT
// The carried image, the version rules and the updatability rule.
#include <cstring>

#include "catalogue.h"
#include "test_support.h"

namespace {

// Checks how version texts become comparable numbers, what the catalogue's first image is, how
// much of an image a master is sent, and which masters count as updatable. The rating tests work
// on the global registry: the fixture resets it around each test, rate() appends a master and
// captures what the rating prints, and the test then reads the record and the running count.
TEST(VersionNumber, WorkedExamplesLettersAndOddTexts) {
    const struct {
        const char* text;
        int number;
    } cases[] = {
        {"2.0.2", 2002}, {"1.0.4", 1004}, {"1.0.3", 1003}, {"1.0.8", 1008},   {"1.1.0", 1100},
        {"1.0.A", 1010}, {"1.0.B", 1011}, {"1.2.J", 1219}, {"2.0.K", 201},    {"1.0.Z", 101},
        {"1.0.a", 101},  {"9.9.9", 9909}, {"0.0.0", 0},    {"2x0y2", 2002},   {"N/A", 0},
        {"", 0},         {"1.0", 100},    {" .1.2", 102},  {"2.0.\x80", 200},
    };
    // Letters go on from 9: A is 10, J is 19. K, Z and lower case fall to three digits, so 2.0.K
    // (201) ranks below 1.0.4 (1004). The separators are not checked, as 2x0y2 shows.
    for (const auto& c : cases) {
        EXPECT_EQ(VersionNumber(c.text), c.number) << '"' << c.text << '"';
    }
}

TEST(Catalogue, CarriesTheStandInImage) {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    EXPECT_EQ(image.imageSize, 50142u);
    EXPECT_STREQ(image.imageEdition, "SE");
    EXPECT_STREQ(image.imageVersion, "2.0.2");
    // 21 bytes are the 16 of the magic and the 5 of the version right behind it.
    EXPECT_EQ(0, std::memcmp(image.imageData, "IOLM STAND-IN FW2.0.2", 21));
    EXPECT_TRUE(g_firmwareIsStandIn);
}

TEST(DownloadSize, OlderMastersGetAtMostDFFFBytes) {
    // A copy, so that changing the size leaves the shared catalogue alone.
    FirmwareImage large = g_firmwareCatalogue[0];
    large.imageSize = 60000;
    // 0xDFFF is 57343. The limit ends between 1.0.7 and 1.0.8.
    EXPECT_EQ(DownloadSize(&large, VersionNumber("1.0.7")), 57343);
    EXPECT_EQ(DownloadSize(&large, VersionNumber("1.0.8")), 60000);
    large.imageSize = 57343;
    EXPECT_EQ(DownloadSize(&large, VersionNumber("1.0.4")), 57343);
    for (const char* version : {"1.0.4", "1.0.7", "1.0.8", "2.0.2"}) {
        EXPECT_EQ(DownloadSize(&g_firmwareCatalogue[0], VersionNumber(version)), 50142) << version;
    }
}

class Updatable : public ::testing::Test {
  protected:
    void SetUp() override { ResetRegistry(); }
    void TearDown() override { ResetRegistry(); }

    // Registers a master and rates it; returns what the rating printed.
    std::string rate(const char* edition, const char* version) {
        // The slot just past the last master; the registry needs room for all 12 rows of the table
        // below.
        MasterRecord& record = g_masters[g_masterCount];
        std::snprintf(record.editionCode, sizeof record.editionCode, "%s", edition);
        std::snprintf(record.versionText, sizeof record.versionText, "%s", version);
        ::testing::internal::CaptureStdout();
        // The increment takes effect before the call is entered, so CheckUpdatable gets the new
        // record's index while g_masterCount already includes it.
        CheckUpdatable(g_masterCount++);
        return ::testing::internal::GetCapturedStdout();
    }
};

// Compared as a whole, so any other output, even an extra line break, fails the test.
const char kServiceMessage[] =
    "Error your Master is to old (<1.0.4) for updates.\n"
    "Please send it in to Velmorad:\n"
    "\n"
    "Velmorad\n"
    "Am Sensorpark 7\n"
    "12345 Musterstadt\n";

// The edition comes first: DE 1.0.3 is too old as well but gets no message, and "se" does not
// match "SE". A version newer than the image, such as 2.0.A (2010 against 2002), is refused
// silently.
TEST_F(Updatable, EditionAndVersionDecide) {
    const struct {
        const char* edition;
        const char* version;
        bool updatable;
        bool serviceMessage;
    } cases[] = {
        {"SE", "2.0.2", true, false},  // the same version counts
        {"SE", "1.0.4", true, false},  {"SE", "2.0.1", true, false},
        {"SE", "2.0.3", false, false}, {"SE", "2.0.A", false, false},
        {"SE", "1.0.3", false, true},  {"SE", "2.0.K", false, true},  // 201
        {"SE", "0.9.9", false, true},  {"DE", "1.0.3", false, false},
        {"DE", "2.0.1", false, false}, {"se", "2.0.1", false, false},
        {"TS", "1.0.5", false, false},
    };
    uint8_t expectedCount = 0;
    for (const auto& c : cases) {
        const std::string printed = rate(c.edition, c.version);
        const MasterRecord& record = g_masters[g_masterCount - 1];
        EXPECT_EQ(record.catalogueEntry, c.updatable ? 1 : 0) << c.edition << ' ' << c.version;
        EXPECT_EQ(printed, c.serviceMessage ? kServiceMessage : "")
            << c.edition << ' ' << c.version;
        expectedCount = static_cast<uint8_t>(expectedCount + (c.updatable ? 1 : 0));
        // Checked after every row, so a refused master that raises the count is caught at its own
        // row.
        EXPECT_EQ(g_updatableCount, expectedCount);
    }
}

}  // namespace
