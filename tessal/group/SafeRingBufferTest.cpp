#include "tessal/group/SafeRingBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

TEST(SafeRingBufferTest, ReadsWhatWasWrittenAcrossTheWrap) {
    SafeRingBuffer<short, 8> ring;
    std::vector<short> out(8);
    short first[6] = {1, 2, 3, 4, 5, 6};
    ring.write(first, 6);
    ASSERT_TRUE(ring.read(out.data(), 4));
    EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + 4), (std::vector<short>{1, 2, 3, 4}));
    short second[5] = {7, 8, 9, 10, 11};  // wraps at 8
    ring.write(second, 5);
    EXPECT_EQ(ring.count(), 7u);
    EXPECT_FALSE(ring.read(out.data(), 8));  // asks for more than is held: nothing taken
    ASSERT_TRUE(ring.read(out.data(), 7));
    EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + 7), (std::vector<short>{5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(ring.count(), 0u);
}

TEST(SafeRingBufferTest, KeepsTheNewestWhenFull) {
    SafeRingBuffer<short, 8000ul> ring;
    std::vector<short> samples(9000);
    std::iota(samples.begin(), samples.end(), 0);
    // 6000, then 3000 more: the oldest 1000 are overwritten.
    ring.write(samples.data(), 6000);
    ring.write(samples.data() + 6000, 3000);
    EXPECT_EQ(ring.count(), 8000u);
    std::vector<short> out(8000);
    ASSERT_TRUE(ring.read(out.data(), 8000));
    EXPECT_EQ(out.front(), 1000);
    EXPECT_EQ(out.back(), 8999);

    // One write larger than the ring keeps its last 8000 samples.
    ring.write(samples.data(), 9000);
    ASSERT_TRUE(ring.read(out.data(), 8000));
    EXPECT_EQ(out.front(), 1000);
    EXPECT_EQ(out.back(), 8999);

    // After clearing, the ring is empty and writes start afresh.
    ring.write(samples.data(), 10);
    ring.clear();
    EXPECT_EQ(ring.count(), 0u);
    ring.write(samples.data() + 5, 3);
    ASSERT_TRUE(ring.read(out.data(), 3));
    EXPECT_EQ(out[0], 5);
}
