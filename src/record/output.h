// The daemon's voice towards people: output.log entries and the status.json snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "record/state.h"

namespace zererir {

inline constexpr std::string_view TAG_USER = "用户";
inline constexpr std::string_view TAG_REPLY = "回复";
inline constexpr std::string_view TAG_TOOL = "工具";
inline constexpr std::string_view TAG_APPROVAL = "待审批";
inline constexpr std::string_view TAG_SYSTEM = "系统";
inline constexpr std::string_view TAG_ERROR = "错误";

// Holds the two file paths and nothing else: every call opens, writes and closes.
class Output {
 public:
  explicit Output(const std::string& workspace);

  // Appends "[timestamp] [tag] text" and an LF unless text ends with one, in one write that
  // lands whole or not at all. Throws std::system_error when output.log cannot be opened or
  // written, std::runtime_error when it is not a regular file; neither waits.
  void log(std::string_view tag, std::string_view text) const;

  // Replaces status.json; only the four members id, tool, summary and since of each
  // approval are written. updated_at is the time of this call.
  void write_status(std::string_view state_name, const std::optional<std::string>& current,
                    const std::vector<std::string>& queue,
                    const std::vector<Approval>& pending_approvals,
                    const std::optional<std::string>& session_started) const;

  // Local time as "%Y-%m-%d %H:%M:%S".
  static std::string _timestamp();

  std::string log_path;
  std::string status_path;
};

}  // namespace zererir
