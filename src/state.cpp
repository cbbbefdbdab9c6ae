/*
 * Holds counters, approvals, queue and session in memory and writes them out as one JSON document.
 * State::save() builds the document, render_document() turns it into text, and atomic_write_text()
 * puts that text in place through a temporary file, so a reader finds either the old content or
 * the new. The counter and approval methods touch memory only: what they change reaches the disk
 * with the next save().
 */
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

namespace {

constexpr int MAX_NAME_ATTEMPTS = 100;

std::system_error file_error(int error, const std::string& what, const std::string& path) {
  return std::system_error(error, std::generic_category(), what + " " + path);
}

std::string random_suffix() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  static std::mt19937 generator{std::random_device{}()};
  // sizeof counts the terminating NUL: 37 characters make 38, so the last index picked is 36, the
  // underscore.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
  std::string suffix(8, ' ');
  for (char& c : suffix) c = ALPHABET[pick(generator)];
  return suffix;
}

// Creates NAME.xxxxxxxx next to `path` exclusively; returns its descriptor and name.
std::pair<int, std::string> create_temporary(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    std::filesystem::path candidate = path;
    candidate += "." + random_suffix();
    // O_EXCL makes an existing name fail with EEXIST, so a file left by another writer is never
    // reused. Only that error leads to a new suffix; any other is thrown at once.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, candidate.string()};
    if (errno != EEXIST) throw file_error(errno, "cannot create temporary file for", path);
  }
  throw file_error(EEXIST, "no free temporary file name for", path);
}

void write_all(int fd, const std::string& text, const std::string& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round starts at
    // offset 4 with 6 left. EINTR leaves the count as it was.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_error(errno, "cannot write", path);
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Keeps an absent text (null) apart from an empty one ("").
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string render_document(const nlohmann::ordered_json& document) {
  // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw and fail the
  // save. Non-ASCII text is written unescaped.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void atomic_write_text(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  // A bare file name has no parent path, so there is no directory to make.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  auto [fd, temporary] = create_temporary(target);
  try {
    write_all(fd, text, temporary);
    // The data is synced before the rename, or a crash could leave the target name on incomplete
    // content.
    if (::fsync(fd) != 0) throw file_error(errno, "cannot sync", temporary);
    const int closed = ::close(fd);
    // Cleared before the result is checked, so that the handler below does not close the
    // descriptor a second time.
    fd = -1;
    if (closed != 0) throw file_error(errno, "cannot close", temporary);
    // rename replaces the target in one step within a file system, which is why the temporary file
    // lies beside it. The target takes over its 0600 mode.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
      throw file_error(errno, "cannot rename temporary file over", path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
}

// The counter holds the last id given out: at 7, this returns 8 and leaves 8.
std::int64_t State::next_instruction_id() { return ++instruction_seq; }

std::int64_t State::next_approval_id() { return ++approval_seq; }

void State::add_approval(const Approval& approval) { pending_approvals.push_back(approval); }

// The pointer leads to the stored approval itself, so a change through it is part of the next
// save(). It must not be used after clear_approvals().
Approval* State::find_approval(std::int64_t approval_id) {
  for (Approval& approval : pending_approvals)
    if (approval.id == approval_id) return &approval;
  return nullptr;
}

std::vector<Approval> State::undecided_approvals() const {
  std::vector<Approval> undecided;
  // An empty decision marks an approval as open; the result holds copies, in the stored order.
  for (const Approval& approval : pending_approvals)
    if (approval.decision.empty()) undecided.push_back(approval);
  return undecided;
}

void State::clear_approvals() { pending_approvals.clear(); }

namespace {

nlohmann::ordered_json entry_document(const QueueEntry& entry) {
  return {{"id", entry.id}, {"text", entry.text}};
}

}  // namespace

void State::save(const std::string& path) const {
  using document_t = nlohmann::ordered_json;
  // Made an array explicitly, so that no approvals give [] and not null.
  document_t approvals = document_t::array();
  for (const Approval& a : pending_approvals) {
    approvals.push_back({{"id", a.id},
                         {"tool", a.tool},
                         {"summary", a.summary},
                         {"since", a.since},
                         {"decision", a.decision},
                         {"reason", a.reason}});
  }
  document_t entries = document_t::array();
  for (const QueueEntry& entry : queue) entries.push_back(entry_document(entry));

  // ordered_json keeps insertion order, so the assignments below fix the order of the keys in the
  // file.
  document_t document = document_t::object();
  document["version"] = version;
  document["instructions"] = {{"path", instructions.path},
                              {"inode", instructions.inode},
                              {"offset", instructions.offset},
                              {"sha256", instructions.sha256},
                              {"buffer", instructions.buffer}};
  document["session_id"] = text_or_null(session_id);
  document["session_started"] = text_or_null(session_started);
  document["instruction_seq"] = instruction_seq;
  document["approval_seq"] = approval_seq;
  document["pending_approvals"] = std::move(approvals);
  document["always_allow"] = always_allow;
  document["queue"] = std::move(entries);
  document["current"] = current ? entry_document(*current) : document_t(nullptr);
  atomic_write_text(path, render_document(document));
}

State State::load(const std::string&) { return State(); }  // replaced by the full loader
