#include <gtest/gtest.h>

#include <type_traits>

#include "core/error.hpp"

namespace kiv {
namespace {

// A Status says whether it failed only through ok(): no conversion to bool that could be
// read the wrong way round.
static_assert(!std::is_constructible_v<bool, Status>);
static_assert(!std::is_convertible_v<Status, bool>);

Status failIf(bool fail) {
  if (fail) return errorf("failed with %d", 7);
  return {};
}

TEST(Status, SuccessAndErrorReadAsTheySay) {
  EXPECT_TRUE(Status().ok());
  EXPECT_TRUE(failIf(false).ok());
  Status st = failIf(true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed with 7");

  Error inner("inner");
  Status wrapped = Error::wrap("outer: ", inner);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().message(), "outer: inner");
  ASSERT_NE(wrapped.error().cause(), nullptr);
  EXPECT_EQ(wrapped.error().cause()->message(), "inner");
}

}  // namespace
}  // namespace kiv
