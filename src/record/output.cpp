#include "record/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/local_time.h"

namespace zererir {

namespace {

constexpr const char* TIMESTAMP_FORMAT = "%Y-%m-%d %H:%M:%S";
constexpr std::string_view CANNOT_OPEN = "cannot open";
constexpr std::string_view CANNOT_WRITE = "cannot write";

std::string not_regular_message(const std::string& path) {
  return "cannot write " + path + ": not a regular file";
}

}  // namespace

Output::Output(const std::string& workspace)
    : log_path(join_path(workspace, OUTPUT_LOG_FILE)),
      status_path(join_path(workspace, STATUS_FILE)) {}

std::string Output::_timestamp() { return local_time(TIMESTAMP_FORMAT); }

void Output::log(std::string_view tag, std::string_view text) const {
  std::string entry = "[" + _timestamp() + "] [" + std::string(tag) + "] " + std::string(text);
  if (!entry.ends_with('\n')) entry += '\n';
  // O_NONBLOCK: a FIFO in the log's place would otherwise hold the open until a reader
  // comes, and the whole daemon with it.
  const int fd =
      ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  const std::string not_regular = not_regular_message(log_path);
  // ENXIO: a FIFO without a reader (or a device without its driver).
  if (fd < 0 && errno == ENXIO) throw std::runtime_error(not_regular);
  if (fd < 0) throw file_error(errno, CANNOT_OPEN, log_path);
  struct stat before {};
  int error = 0;
  if (::fstat(fd, &before) != 0) {
    error = errno;
  } else if (!S_ISREG(before.st_mode)) {
    ::close(fd);
    throw std::runtime_error(not_regular);
  }
  // One write per entry, so an entry lands whole or not at all. A write cut short (a file
  // size limit, a full disk) is continued only to learn the error, and what it left is taken
  // back.
  std::size_t written = 0;
  if (error == 0) error = write_all(fd, entry, &written);
  if (error != 0 && written > 0 && ::ftruncate(fd, before.st_size) != 0) error = errno;
  ::close(fd);
  if (error != 0) throw file_error(error, CANNOT_WRITE, log_path);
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

}  // namespace zererir
