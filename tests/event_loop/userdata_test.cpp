// The conversion of a completion's opaque user data back to its typed
// pointer.
#include <gtest/gtest.h>

#include "event_loop/watcher/common.h"

namespace morvane {
namespace {

TEST(UserdataValue, GivesThePointerBackUnchanged) {
  long value = 0;
  EXPECT_EQ(userdataValue<long>(&value), &value);
  EXPECT_EQ(userdataValue<long>(nullptr), nullptr);
  EXPECT_EQ(userdataOpaque(&value), static_cast<void*>(&value));
}

TEST(UserdataValueDeathTest, MisalignedPointerAborts) {
  alignas(8) char storage[16];
  EXPECT_DEATH(userdataValue<long>(storage + 1), "not aligned");
}

}  // namespace
}  // namespace morvane
