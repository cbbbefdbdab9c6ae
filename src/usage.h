// What one instruction used (turns, cost, running time) and how the log writes amounts of
// money and lengths of time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zererir {

struct InstructionUsage {
  std::int64_t turns = 0;                 // over all its attempts
  double cost_usd = 0;                    // over all its attempts, as the engine reported it
  std::chrono::milliseconds duration{0};  // wall clock from its start to its end
};

// US dollars with four to six decimals: "0.0421", "0.000175", "1.5000".
std::string dollars(double amount);
// "13 秒", "2 分 13 秒", "1 小时 2 分 13 秒"; parts of a second are dropped.
std::string elapsed_text(std::chrono::milliseconds duration);
// "用量：3 轮，0.0421 美元，用时 2 分 13 秒"
std::string usage_line(const InstructionUsage& usage);

}  // namespace zererir
