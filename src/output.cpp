/*
 * Appends tagged, timestamped entries to a log file and writes a JSON status document, both under
 * the workspace given at construction. log() opens and closes its file on each call, and
 * write_status() builds the whole document anew from its arguments, so neither needs an earlier
 * call. The times in both come from one local-time formatter.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "config.h"

std::string local_time(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[64];
  // strftime returns 0 when the result does not fit in the buffer, so an overlong one gives an
  // empty string.
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, length);
}

Output::Output(const std::string& workspace)
    : log_path(join_path(workspace, "output.log")),
      status_path(join_path(workspace, "status.json")) {}

std::string Output::_timestamp() { return local_time("%Y-%m-%d %H:%M:%S"); }

void Output::log(std::string_view tag, std::string_view text) const {
  std::string entry = "[" + _timestamp() + "] [" + std::string(tag) + "] " + std::string(text);
  if (!entry.ends_with('\n')) entry += '\n';
  // O_APPEND puts each write at the current end of the file, even if another descriptor has
  // extended it.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + log_path);
  std::size_t written = 0;
  // write() may take only part of the entry: if 30 of 50 bytes go, the next turn sends the 20 from
  // offset 30.
  while (written < entry.size()) {
    const ssize_t n = ::write(fd, entry.data() + written, entry.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept first because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot write " + log_path);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void Output::write_status(std::string_view state_name, const std::optional<std::string>& current,
                          const std::vector<std::string>& queue,
                          const std::vector<Approval>& pending_approvals,
                          const std::optional<std::string>& session_started) const {
  nlohmann::ordered_json approvals = nlohmann::ordered_json::array();
  for (const Approval& approval : pending_approvals) {
    approvals.push_back({{"id", approval.id},
                         {"tool", approval.tool},
                         {"summary", approval.summary},
                         {"since", approval.since}});
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["state"] = std::string(state_name);
  document["current"] = text_or_null(current);
  document["queue"] = queue;
  document["pending_approvals"] = std::move(approvals);
  document["session_started"] = text_or_null(session_started);
  document["updated_at"] = _timestamp();
  atomic_write_text(status_path, render_document(document));
}
