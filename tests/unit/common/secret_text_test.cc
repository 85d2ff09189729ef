#include "common/secret_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace vextrolan {
namespace {

TEST(WipeString, ZeroesTheWholeBufferPastTheSizeAndEmptiesIt) {
    std::string s = heapCopy("a pass phrase longer than the text left in it");
    // The bytes past the new size still hold the rest of the pass phrase.
    s.resize(3);
    const char* buffer = s.data();
    const std::size_t room = s.capacity();
    wipeString(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), buffer) << "the buffer is still the string's, so the bytes below are its own";
    EXPECT_EQ(std::string_view(buffer, room), std::string(room, '\0'));
}

// A short text inside the string object would be copied by a move and left in the object moved from.
TEST(HeapCopy, MovingEvenAShortTextHandsItsBufferOver) {
    std::string s = heapCopy("s3cret");
    const char* buffer = s.data();
    std::string moved = std::move(s);
    EXPECT_EQ(moved.data(), buffer);
    EXPECT_EQ(moved, "s3cret");
    EXPECT_GE(heapString(0).capacity(), sizeof(std::string));
}

TEST(AppendWiping, KeepsTheTextWholeThroughEveryGrowth) {
    std::string s;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        std::string piece(static_cast<std::size_t>(i % 13 + 1), static_cast<char>('a' + i % 26));
        appendWiping(s, piece);
        expected += piece;
    }
    EXPECT_EQ(s, expected);
}

}  // namespace
}  // namespace vextrolan
