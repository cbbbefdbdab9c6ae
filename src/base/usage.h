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
  // At most this much more, spent by attempts that reported no cost.
  double unknown_cost_usd = 0;
};

// US dollars with four to six decimals: "0.0421", "0.000175", "1.5000".
std::string dollars(double amount);
// "13 秒", "2 分 13 秒", "1 小时 2 分 13 秒"; parts of a second are dropped.
std::string elapsed_text(std::chrono::milliseconds duration);
// "0.0421 美元", and when some of it is not known, "0.0421 美元（另有费用未知，至多 0.0500 美元）".
std::string cost_text(double cost_usd, double unknown_cost_usd);
// "用量：3 轮，0.0421 美元，用时 2 分 13 秒", the cost as cost_text writes it.
std::string usage_line(const InstructionUsage& usage);

}  // namespace zererir
