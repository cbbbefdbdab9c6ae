// Reading output.log as the daemon writes it.
#pragma once

#include <string>
#include <vector>

namespace zererir {

// The entries of an output.log text as the log writes them, each without its timestamp:
// "[TAG] TEXT". A text that spans several lines stays one entry (its lines joined by "\n");
// text before the first entry forms an entry of its own. The running time of a usage entry
// depends on the machine's speed and stands as "…": "[系统] 用量：1 轮，0.0000 美元，用时 …".
std::vector<std::string> log_entries(const std::string& log_text);

}  // namespace zererir
