// Every test's name is readable ASCII, so that CTest lists and reports
// show words rather than the bytes of a parameter record.
#include <gtest/gtest.h>

#include <string>

namespace {

bool readable(const char* text) {
  for (const char* c = text; *c != '\0'; ++c)
    if (*c < 0x21 || *c > 0x7E) return false;
  return true;
}

TEST(TestNames, AreReadableAscii) {
  const ::testing::UnitTest* all = ::testing::UnitTest::GetInstance();
  int checked = 0;
  for (int s = 0; s < all->total_test_suite_count(); ++s) {
    const ::testing::TestSuite* suite = all->GetTestSuite(s);
    EXPECT_TRUE(readable(suite->name())) << suite->name();
    for (int t = 0; t < suite->total_test_count(); ++t) {
      const char* name = suite->GetTestInfo(t)->name();
      EXPECT_TRUE(readable(name)) << suite->name() << "." << name;
      checked++;
    }
  }
  EXPECT_GT(checked, 100);
}

}  // namespace
