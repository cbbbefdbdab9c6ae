// How the log writes amounts of money and lengths of time.
#include "base/usage.h"

#include <gtest/gtest.h>

namespace zererir {

namespace {

TEST(UsageTextTest, AmountsAndLengthsOfTime) {
  // At most six decimals are written, and trailing zeros are dropped down to four: 1.5 gives
  // 1.5000, while 0.00000049 rounds to zero at the sixth place.
  const std::pair<double, std::string> amounts[] = {
      {0, "0.0000"},   {0.0421, "0.0421"},        {0.000175, "0.000175"},
      {1.5, "1.5000"}, {12.3456789, "12.345679"}, {0.00000049, "0.0000"},
  };
  for (const auto& [amount, text] : amounts) EXPECT_EQ(dollars(amount), text) << amount;

  using std::chrono::milliseconds;
  // Part seconds are cut off, not rounded, so 59999 ms is 59 秒; below a larger unit, zero units
  // are still written.
  const std::pair<milliseconds, std::string> lengths[] = {
      {milliseconds(0), "0 秒"},
      {milliseconds(59999), "59 秒"},
      {milliseconds(133000), "2 分 13 秒"},
      {milliseconds(3600000), "1 小时 0 分 0 秒"},
      {milliseconds(3733000), "1 小时 2 分 13 秒"},
  };
  for (const auto& [length, text] : lengths) EXPECT_EQ(elapsed_text(length), text);

  EXPECT_EQ(usage_line({3, 0.0421, milliseconds(133000)}),
            "用量：3 轮，0.0421 美元，用时 2 分 13 秒");
}

}  // namespace

}  // namespace zererir
