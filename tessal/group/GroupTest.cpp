#include <gtest/gtest.h>

#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"

TEST(GroupTest, Placeholder) {}
