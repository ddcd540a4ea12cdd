#include "tessal/transport/link/TransactionManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Records every expiry as (id, context).
struct ExpiryLog {
    std::vector<std::pair<uint32_t, void*>> calls;

    static void onTimeout(uint32_t id, void* context) {
        auto* log = static_cast<ExpiryLog*>(context);
        log->calls.emplace_back(id, context);
    }
};

class TestableTransactionManager : public TransactionManager {
public:
    using TransactionManager::setLastId;
};

constexpr uint32_t kLongTimeoutMs = 3600 * 1000;

}  // namespace

TEST(TransactionManagerTest, IdsRiseSkipPendingOnesAndNeverAreZero) {
    ExpiryLog log;
    TestableTransactionManager tm;
    EXPECT_EQ(tm.begin(&ExpiryLog::onTimeout, &log, kLongTimeoutMs), 1u);
    EXPECT_EQ(tm.begin(&ExpiryLog::onTimeout, &log, kLongTimeoutMs), 2u);

    // 3, 4 and 5 pending; with the sequence back at 4 the next id passes 5.
    for (uint32_t expected : {3u, 4u, 5u}) {
        EXPECT_EQ(tm.begin(&ExpiryLog::onTimeout, &log, kLongTimeoutMs), expected);
    }
    tm.end(3);
    tm.end(4);
    tm.setLastId(4);
    EXPECT_EQ(tm.begin(&ExpiryLog::onTimeout, &log, kLongTimeoutMs), 6u);

    // After the largest id comes 1, not 0 ("no transaction" on the wire), and
    // pending ids are passed at the wrap as well.
    tm.setLastId(UINT32_MAX - 1);
    EXPECT_EQ(tm.begin(&ExpiryLog::onTimeout, &log, kLongTimeoutMs), UINT32_MAX);
    EXPECT_EQ(tm.begin(&ExpiryLog::onTimeout, &log, kLongTimeoutMs), 3u);  // 1 and 2 pending
    tm.end(1);
    tm.setLastId(UINT32_MAX);
    EXPECT_EQ(tm.begin(&ExpiryLog::onTimeout, &log, kLongTimeoutMs), 1u);

    tm.performHouseKeeping();
    EXPECT_TRUE(log.calls.empty());
}

TEST(TransactionManagerTest, ExpiryCallsEachOverdueTransactionOnceInIdOrder) {
    ExpiryLog log;
    TestableTransactionManager tm;
    const uint32_t later = tm.begin(&ExpiryLog::onTimeout, &log, kLongTimeoutMs);
    // Time-out 0: due at the next pass. Several begun with 0 in the same
    // millisecond share a deadline; the pass reports them by rising id.
    tm.setLastId(40);
    const uint32_t a = tm.begin(&ExpiryLog::onTimeout, &log, 0);
    tm.setLastId(10);
    const uint32_t b = tm.begin(&ExpiryLog::onTimeout, &log, 0);
    const uint32_t c = tm.begin(&ExpiryLog::onTimeout, &log, 0);
    ASSERT_EQ(a, 41u);
    ASSERT_EQ(b, 11u);
    ASSERT_EQ(c, 12u);

    tm.performHouseKeeping();
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0].first, b);
    EXPECT_EQ(log.calls[1].first, c);
    EXPECT_EQ(log.calls[2].first, a);
    EXPECT_EQ(log.calls[0].second, &log);

    // Expired ones are gone: a late answer ends nothing, a second pass calls
    // nothing, and the one not yet due is still pending.
    tm.end(a);
    tm.performHouseKeeping();
    EXPECT_EQ(log.calls.size(), 3u);
    tm.end(later);
    tm.performHouseKeeping();
    EXPECT_EQ(log.calls.size(), 3u);
}

TEST(TransactionManagerTest, EndClearAndDestructionCallNothing) {
    ExpiryLog log;
    {
        TransactionManager tm;
        const uint32_t ended = tm.begin(&ExpiryLog::onTimeout, &log, 0);
        tm.end(ended);
        tm.end(999);  // never issued
        tm.performHouseKeeping();
        EXPECT_TRUE(log.calls.empty());

        tm.begin(&ExpiryLog::onTimeout, &log, 0);
        tm.begin(&ExpiryLog::onTimeout, &log, 0);
        tm.clear();
        tm.performHouseKeeping();
        EXPECT_TRUE(log.calls.empty());

        tm.begin(&ExpiryLog::onTimeout, &log, 0);
    }
    EXPECT_TRUE(log.calls.empty());
}
