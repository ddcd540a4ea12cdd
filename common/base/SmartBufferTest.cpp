/*
 * Checks the growth rule, the handling of null sources and zero counts, copies whose source lies
 * in the buffer's own array, and that a fixed buffer ignores writes until reset.
 */
#include "common/base/SmartBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> bytes(size_t count, uint8_t first = 1) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; i++) {
        out[i] = static_cast<uint8_t>(first + i);
    }
    return out;
}

TEST(SmartBufferTest, AssignGrowsByTheRuleAndReusesWhatFits) {
    SmartBuffer<uint8_t> buffer;
    const auto source = bytes(150);

    buffer.assign(source.data(), 100);
    // An empty buffer gets exactly 100 + 1.
    EXPECT_EQ(buffer.capacity(), 101u);
    EXPECT_EQ(buffer.length(), 100u);

    buffer.assign(source.data(), 150);
    // 150 does not fit in 101: 2.5 x 150 + 1 = 376.
    EXPECT_EQ(buffer.capacity(), 376u);
    EXPECT_EQ(buffer.length(), 150u);
    EXPECT_EQ(0, std::memcmp(buffer.data(), source.data(), 150));

    buffer.assign(source.data() + 7, 50);
    EXPECT_EQ(buffer.capacity(), 376u);
    EXPECT_EQ(buffer.length(), 50u);
    // 50 fits in 376, so it is copied in place; the two allocations are the arrays of 101 and 376.
    EXPECT_EQ(buffer.inPlaceCount(), 1u);
    EXPECT_EQ(buffer.allocationCount(), 2u);
    EXPECT_EQ(0, std::memcmp(buffer.data(), source.data() + 7, 50));
}

TEST(SmartBufferTest, AssignWithoutSourceOrCount) {
    const auto source = bytes(20);
    struct Case {
        const char* name;
        const uint8_t* source;
        uint64_t count;
        uint64_t capacity;  // after assigning into a buffer of capacity 21
        uint64_t length;
    };
    for (const auto& c : std::vector<Case>{
             {"source, count 0: empty, array kept", source.data(), 0, 21, 0},
             {"no source, count 0: array freed", nullptr, 0, 0, 0},
             {"no source, room that fits", nullptr, 10, 21, 10},
             {"no source, room that does not fit", nullptr, 30, 31, 30},
         }) {
        SCOPED_TRACE(c.name);
        SmartBuffer<uint8_t> buffer;
        // Assigning 20 first gives every case an array of 21; a room request of 30 does not fit
        // and gets exactly 31, with the old contents dropped.
        buffer.assign(source.data(), 20);
        buffer.assign(c.source, c.count);
        EXPECT_EQ(buffer.capacity(), c.capacity);
        EXPECT_EQ(buffer.length(), c.length);
        // The array is null exactly when the capacity is 0.
        EXPECT_EQ(buffer.data() == nullptr, c.capacity == 0);
    }
}

TEST(SmartBufferTest, AppendGrowsFromTheTotalAndKeepsOldContents) {
    SmartBuffer<int16_t> buffer;
    const std::vector<int16_t> a{1, 2, 3, 4};
    const std::vector<int16_t> b{5, 6, 7};

    buffer.append(a.data(), a.size());
    EXPECT_EQ(buffer.capacity(), 5u);
    buffer.append(b.data(), 1);  // fits: 5 of 5
    EXPECT_EQ(buffer.capacity(), 5u);
    EXPECT_EQ(buffer.inPlaceCount(), 1u);
    buffer.append(b.data() + 1, 2);  // 7 needed: 2.5 x 7 + 1
    // 18.5, truncated by the conversion to an integer.
    EXPECT_EQ(buffer.capacity(), 18u);
    ASSERT_EQ(buffer.length(), 7u);
    EXPECT_EQ(std::vector<int16_t>(buffer.data(), buffer.data() + 7), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(SmartBufferTest, AppendWithoutSource) {
    const auto source = bytes(8);
    SmartBuffer<uint8_t> buffer;
    buffer.append(source.data(), 8);

    buffer.append(nullptr, 5);  // fits: nothing changes
    EXPECT_EQ(buffer.capacity(), 9u);
    EXPECT_EQ(buffer.length(), 8u);

    buffer.append(nullptr, 12);  // does not fit: new empty array of 13
    EXPECT_EQ(buffer.capacity(), 13u);
    // The replacement array starts empty, so the 8 bytes held before are gone.
    EXPECT_EQ(buffer.length(), 0u);

    // A real source with count 0 changes nothing.
    buffer.append(source.data(), 0);
    EXPECT_EQ(buffer.capacity(), 13u);

    buffer.append(nullptr, 0);  // same as reset
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
}

TEST(SmartBufferTest, WritesFromInsideTheBufferSurviveGrowth) {
    SmartBuffer<uint8_t> buffer;
    const auto source = bytes(10);
    buffer.assign(source.data(), 10);
    // The source is the buffer's own array, which the append replaces.
    buffer.append(buffer.data(), 10);
    // Needed 20 exceeds capacity 11, so the old contents and the source are copied into a new
    // array of 51 before the old one is freed.
    ASSERT_EQ(buffer.length(), 20u);
    EXPECT_EQ(0, std::memcmp(buffer.data(), source.data(), 10));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 10, source.data(), 10));

    // 10 fits in 51, so memmove copies in place from an overlapping source: bytes 5..9, then the
    // copy of 0..4 held at 10..14.
    buffer.assign(buffer.data() + 5, 10);
    EXPECT_EQ(0, std::memcmp(buffer.data(), source.data() + 5, 5));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 5, source.data(), 5));
}

TEST(SmartBufferTest, FixedBufferIgnoresWritesUntilReset) {
    SmartBuffer<float> buffer;
    float* adopted = new float[4]{1.0f, 2.0f, 3.0f, 4.0f};
    buffer.adoptFixed(adopted, 4, 3);
    const std::vector<float> other{9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f};

    // While fixed, assign and append return at once, even the null, 0 assign that would otherwise
    // free the array.
    buffer.assign(other.data(), other.size());
    buffer.append(other.data(), other.size());
    buffer.assign(nullptr, 0);
    EXPECT_EQ(buffer.data(), adopted);
    EXPECT_EQ(buffer.capacity(), 4u);
    EXPECT_EQ(buffer.length(), 3u);
    EXPECT_EQ(buffer.data()[0], 1.0f);

    buffer.reset();
    EXPECT_FALSE(buffer.isFixed());
    EXPECT_EQ(buffer.data(), nullptr);
    // After reset the buffer is empty and unfixed, so the rule applies again: 2 + 1.
    buffer.assign(other.data(), 2);
    EXPECT_EQ(buffer.capacity(), 3u);
}

}  // namespace
