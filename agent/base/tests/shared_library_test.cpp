// Libraries loaded on first use: a missing library or function is an error naming it, never a
// crash at the first call.
#include "base/shared_library.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(SharedLibrary, BindsAFunctionAndNamesWhatIsMissing) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().text();
  size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(libc->bind(length, "strlen"));
  EXPECT_EQ(length("four"), 4u);

  void (*absent)() = nullptr;
  auto bound = libc->bind(absent, "kelto_no_such_function");
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().text().find("libc.so.6 has no kelto_no_such_function"), std::string::npos)
      << bound.error().text();
  EXPECT_EQ(absent, nullptr);

  auto missing = SharedLibrary::open("libkelto-absent.so.1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("cannot load libkelto-absent.so.1"), std::string::npos)
      << missing.error().text();
}

}  // namespace
}  // namespace kelto
