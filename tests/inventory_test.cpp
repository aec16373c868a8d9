// SPDX-License-Identifier: MIT
// The texts of --list --json: whatever bytes a device reports, each string is
// valid JSON in valid UTF-8, and what was valid UTF-8 comes through as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "inventory.h"
#include "registry.h"

namespace {

// What WriteJsonString writes for `size` bytes at `text`.
std::string JsonOf(const char* text, size_t size) {
    FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) {
        return "";
    }
    WriteJsonString(file, text, size);
    std::string written(static_cast<size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    EXPECT_EQ(std::fread(written.data(), 1, written.size(), file), written.size());
    std::fclose(file);
    return written;
}

std::string JsonOf(const std::string& text) {
    return JsonOf(text.c_str(), text.size() + 1);
}

TEST(JsonString, ValidUtf8PassesEverythingElseIsEscapedOrReplaced) {
    const std::string r = "\\ufffd";  // one replacement character
    const struct {
        const char* what;
        std::string text;
        std::string json;  // between the quotes
    } cases[] = {
        {"ASCII", "SER-0042", "SER-0042"},
        {"quote and backslash", "q\"b\\s", "q\\\"b\\\\s"},
        {"C0 controls and DEL", "\x01\t\n\x1f\x7f", "\\u0001\\u0009\\u000a\\u001f\\u007f"},
        {"C1 controls", "\xc2\x80x\xc2\x9f", "\\u0080x\\u009f"},
        {"two bytes", "\xc2\xa0\xc3\xa9\xdf\xbf", "\xc2\xa0\xc3\xa9\xdf\xbf"},
        {"three bytes", "\xe0\xa0\x80\xe2\x82\xac\xed\x9f\xbf\xef\xbf\xbd",
         "\xe0\xa0\x80\xe2\x82\xac\xed\x9f\xbf\xef\xbf\xbd"},
        {"four bytes", "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {"stray continuation bytes",
         "a\x80"
         "b\xbf\xbf",
         "a" + r + "b" + r + r},
        {"bytes that begin nothing", "\xc0\xc1\xf5\xf8\xfe\xff", r + r + r + r + r + r},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
         r + r + r + r + r + r + r + r + r},
        {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", r + r + r + r + r + r},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
        {"cut short before ASCII",
         "\xe2\x82"
         "A\xf0\x9f\x98"
         "B\xc3"
         "C",
         r + "A" + r + "B" + r + "C"},
        {"cut short at the end", "x\xf0\x9f\x98", "x" + r},
        {"cut short by a lead byte", "\xe2\xc3\xa9", r + "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonOf(c.text), "\"" + c.json + "\"") << c.what;
    }
}

// The size bounds what is read: a field full to its last byte has no
// terminator, and a sequence the bound cuts is cut short.
TEST(JsonString, ReadsNoFurtherThanItsSize) {
    const char full[4] = {'a', 'b', '\xc3', '\xa9'};
    EXPECT_EQ(JsonOf(full, sizeof full), "\"ab\xc3\xa9\"");
    EXPECT_EQ(JsonOf(full, 3), "\"ab\\ufffd\"");
    EXPECT_EQ(JsonOf(full, 1), "\"a\"");
    EXPECT_EQ(JsonOf(full, 0), "\"\"");
    EXPECT_EQ(JsonOf("ab\0cd", 6), "\"ab\"");
}

}  // namespace

namespace {

// Plain --list writes a device's control characters as \xNN: a serial
// number never moves the terminal's cursor or rings its bell.
TEST(PlainList, ControlCharactersOfADeviceAreShownNotSent) {
    ResetRegistry();
    g_masterCount = 1;
    MasterRecord& record = g_masters[0];
    record = MasterRecord{};
    std::snprintf(record.portName, sizeof record.portName, "ttyUSB0");
    std::snprintf(record.productId, sizeof record.productId, "aaa0");
    std::snprintf(record.serialNumber, sizeof record.serialNumber, "A\x1b[2J\x07Z\xc3\xa9");
    std::snprintf(record.versionText, sizeof record.versionText, "2.0\r1");
    std::snprintf(record.editionCode, sizeof record.editionCode, "SE");
    std::snprintf(record.editionName, sizeof record.editionName, "Standard");
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ListMasters(false, file);
    std::string written(static_cast<size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    ASSERT_EQ(std::fread(written.data(), 1, written.size(), file), written.size());
    std::fclose(file);
    EXPECT_NE(written.find("serial A\\x1B[2J\\x07Z\xc3\xa9, version 2.0\\x0D1, edition SE"),
              std::string::npos)
        << written;
    EXPECT_EQ(written.find_first_of("\x1b\x07\r"), std::string::npos) << written;
    ResetRegistry();
}

}  // namespace
