/*
 * Checks how ticket keys are read from a file's contents and written back. decodeTicketKeys
 * accepts either raw 80-byte records or one base64 line per record and returns the raw bytes
 * joined in file order; encodeTicketKeys produces the line form. countingRecord and kCountingLine
 * give the same key in both forms, so the parameterised cases build good and bad contents by
 * joining or cutting them. Refused input must give an exact message.
 */
#include "config/ticket_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace vextrolan {
namespace {

// Bytes 0..79, and the same record as its base64 line.
std::string countingRecord(char first = 0) {
    std::string r;
    // The start value shifts the whole run: '\x80' gives the bytes 0x80 to 0xCF, and '\n' gives 10
    // to 89.
    for (std::size_t i = 0; i < kTicketKeySize; ++i) r.push_back(static_cast<char>(first + static_cast<char>(i)));
    return r;
}
const std::string kCountingLine =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk8=";

TEST(TicketKeys, RecordsAreWrittenAsOneBase64LineEachAndReadBack) {
    const std::string two = countingRecord() + countingRecord('\x80');
    const std::string lines = encodeTicketKeys(two);
    EXPECT_EQ(lines.substr(0, kCountingLine.size() + 1), kCountingLine + "\n");
    // 80 bytes make 108 base64 characters with one '=' at the end, so two lines with their line
    // breaks are 218 bytes.
    EXPECT_EQ(lines.size(), 2 * (kCountingLine.size() + 1));
    Result<std::string> back = decodeTicketKeys(lines);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, two);
}

struct FormCase {
    const char* name;
    std::string text;
    std::string records;
};

class TicketKeyForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(TicketKeyForms, GiveTheRecordsInFileOrder) {
    Result<std::string> records = decodeTicketKeys(GetParam().text);
    ASSERT_TRUE(records) << records.error().text;
    EXPECT_EQ(*records, GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TicketKeyForms,
    ::testing::Values(
        // Raw bytes, "\n" among them, are not read as lines.
        FormCase{"raw", countingRecord() + countingRecord('\n'), countingRecord() + countingRecord('\n')},
        FormCase{"lines_with_crlf_blank_lines_and_spaces", "\n  " + kCountingLine + " \r\n\r\n\t" + kCountingLine,
                 countingRecord() + countingRecord()}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::string text;
    const char* error;
};

class BadTicketKeys : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadTicketKeys, AreRefusedWithoutNamingAByte) {
    Result<std::string> records = decodeTicketKeys(GetParam().text);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().text, GetParam().error);
}

// The last three cases fail in different ways: the 44-character line decodes to 32 bytes, the
// leading '=' keeps the length of 108 but is not valid there, and 'A' in place of the final '='
// makes 81 bytes. Line numbers count from 1.
INSTANTIATE_TEST_SUITE_P(
    Files, BadTicketKeys,
    ::testing::Values(
        BadCase{"empty", "", "the file holds no key"}, BadCase{"blank_lines", "\n \r\n", "the file holds no key"},
        BadCase{"raw_short", countingRecord().substr(1),
                "the file is 79 bytes long, neither 80-byte keys nor their base64 lines"},
        BadCase{"raw_long", countingRecord() + "x",
                "the file is 81 bytes long, neither 80-byte keys nor their base64 lines"},
        BadCase{"line_of_a_shorter_key", kCountingLine + "\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",
                "line 2 is not the base64 form of an 80-byte key"},
        BadCase{"padding_inside", "=" + kCountingLine.substr(1), "line 1 is not the base64 form of an 80-byte key"},
        BadCase{"unpadded", kCountingLine.substr(0, kCountingLine.size() - 1) + "A",
                "line 1 is not the base64 form of an 80-byte key"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan
