#include "base/usage.h"

#include <cstdio>

namespace zererir {

std::string dollars(double amount) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", amount);
  std::string text = buffer;
  // Costs of a few cents are read to the hundredth of a cent; smaller ones keep the digits
  // that make them other than zero.
  const std::size_t point = text.find('.');
  while (text.size() > point + 5 && text.back() == '0') text.pop_back();
  return text;
}

std::string elapsed_text(std::chrono::milliseconds duration) {
  const std::int64_t total = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = total % 3600 / 60;
  const std::int64_t seconds = total % 60;
  std::string text;
  if (hours > 0) text += std::to_string(hours) + " 小时 ";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + " 分 ";
  return text + std::to_string(seconds) + " 秒";
}

std::string cost_text(double cost_usd, double unknown_cost_usd) {
  std::string text = dollars(cost_usd) + " 美元";
  if (unknown_cost_usd > 0) text += "（另有费用未知，至多 " + dollars(unknown_cost_usd) + " 美元）";
  return text;
}

std::string usage_line(const InstructionUsage& usage) {
  return "用量：" + std::to_string(usage.turns) + " 轮，" +
         cost_text(usage.cost_usd, usage.unknown_cost_usd) + "，用时 " +
         elapsed_text(usage.duration);
}

}  // namespace zererir
