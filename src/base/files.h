// The bottom layer of file handling: the names of the workspace files, path joining and
// normal forms, file status, the system's error texts, and the reads and writes every other
// unit builds on. Failures are std::system_error naming the path.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/interrupt.h"

namespace zererir {

// The four workspace files, in the order the self-check lists them.
inline constexpr std::string_view INSTRUCTIONS_FILE = "instructions.md";
inline constexpr std::string_view OUTPUT_LOG_FILE = "output.log";
inline constexpr std::string_view STATUS_FILE = "status.json";
inline constexpr std::string_view STATE_FILE = ".state.json";
inline constexpr std::array<std::string_view, 4> WORKSPACE_FILES = {
    INSTRUCTIONS_FILE, OUTPUT_LOG_FILE, STATUS_FILE, STATE_FILE};

// The four workspace files that make up the protocol; tool uses aimed at them are refused.
inline const std::set<std::string, std::less<>> PROTOCOL_FILES(WORKSPACE_FILES.begin(),
                                                               WORKSPACE_FILES.end());

// The home directory of the daemon's user, which the engine inherits: HOME if set, else the
// user database's entry for the real user; none when neither gives one.
std::optional<std::string> home_directory();

// `name` joined to `directory` with one separator; nothing is resolved.
std::string join_path(const std::string& directory, std::string_view name);

// The components of `path` between its separators, in order, without the empty and "."
// ones; ".." stays, as nothing is resolved. The views point into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// The normal form of a path: empty and "." components dropped, ".." kept, links not
// resolved, the empty text as ".".
std::string normal_form(std::string_view path);

// The system's text for the error `error` (an errno value), as strerror gives it.
std::string system_error_text(int error);

// The message of a failed step: "STEP OBJECT: TEXT" with the system's text for `error`, or
// "STEP: TEXT" when `object` is empty. file_error's what() has the same form.
std::string system_failure_text(std::string_view step, std::string_view object, int error);

// The error `error` (an errno value) as std::system_error with the text "WHAT PATH".
std::system_error file_error(int error, std::string_view what, const std::string& path);

// What the watcher needs to know of a file: its size in bytes, its inode number, and
// whether it is a regular file (a FIFO, a device or a directory in its place counts as no
// file at all: nothing is read from it).
struct FileStatus {
  std::int64_t size = 0;
  std::int64_t inode = 0;
  bool regular = true;
};

// The status of the file at `path` (links followed), or nothing when it does not exist. Any
// other failure throws std::system_error naming the path.
std::optional<FileStatus> file_status(const std::string& path);

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls. Returns 0
// once everything is written, else the errno of the write that failed (EIO for one that wrote
// nothing); `written`, when given, receives the number of bytes written before that.
int write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

// An open, read-only file; every failure throws std::system_error naming the path. The open
// does not wait (a FIFO put in the file's place would block it until a writer comes), and
// what was opened is checked to be a regular file before anything is read.
class ReadableFile {
 public:
  // Files are hashed and read in blocks of this size.
  static constexpr std::size_t READ_BLOCK = 64 * 1024;

  explicit ReadableFile(const std::string& path);
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // Whether the file opened is a regular file; nothing may be read from any other.
  bool regular() const { return _regular; }
  // The size the file had when it was opened.
  std::int64_t size_at_open() const { return _size_at_open; }

  // Reads on from the current position in blocks, handing each to `sink`, until `limit`
  // bytes are read or the end of the file; returns the number of bytes read. Gives up
  // between two blocks when an interrupt is to stop long work (Interrupted).
  template <typename Sink>
  std::int64_t read_blocks(std::int64_t limit, Sink&& sink) {
    std::vector<char> block(READ_BLOCK);
    std::int64_t total = 0;
    while (total < limit) {
      stop_long_work_if_interrupted();
      const auto wanted =
          static_cast<std::size_t>(std::min<std::int64_t>(limit - total, READ_BLOCK));
      const std::size_t n = read_some(block.data(), wanted);
      if (n == 0) break;
      sink(std::string_view(block.data(), n));
      total += static_cast<std::int64_t>(n);
    }
    return total;
  }

  // Appends everything from the current position to the end of the file to `into`.
  std::int64_t read_to_end(std::string& into);
  // One read of at most `size` bytes, repeated when interrupted; 0 at the end of the file.
  std::size_t read_some(char* into, std::size_t size);

 private:
  std::string _path;
  int _fd;
  bool _regular = false;
  std::int64_t _size_at_open = 0;
};

// The whole content of the file at `path`, opened as ReadableFile opens it; nothing when what
// was opened is no regular file. Failures throw std::system_error naming the path. Unlike
// read_blocks it never gives up for an interrupt: files read whole are small or read during
// the start-up.
std::optional<std::string> read_whole_file(const std::string& path);

// Creates the file, which must not exist yet, holding exactly `content`, and forces it to
// disk before returning.
void create_file(const std::string& path, std::string_view content);

// Whether `path` is `root` or lies below it, component by component; both are taken as
// written, so callers resolve them first where links matter.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// Replaces the content of the file at `path` so that a reader sees either the old or the new
// content: exclusive temporary file NAME.xxxxxxxx (mode `mode`, 0600 unless given, whatever
// the umask) in the same directory, write, fsync, rename. Missing parent directories are created.
// Throws std::system_error naming the path, or Interrupted when an interrupt is to stop long work
// before the rename; the temporary file is removed on any failure, and the file keeps its old
// content.
void atomic_write_text(const std::string& path, const std::string& text, mode_t mode = 0600);

// Receives the content of a file in pieces, in order.
using ContentSink = std::function<void(std::string_view piece)>;
// atomic_write_text for content that is produced piece by piece by `produce`, so a large
// file is never held whole in memory; written through a buffer of bounded size.
void atomic_write_with(const std::string& path,
                       const std::function<void(const ContentSink& sink)>& produce,
                       mode_t mode = 0600);

// A directory held open, so that what is written through it lands in the directory that was
// opened even after its path has been renamed away or replaced by a symbolic link.
class OpenDirectory {
 public:
  // Opens the directory `path` (links in it followed); throws std::system_error naming it.
  explicit OpenDirectory(const std::string& path);
  ~OpenDirectory();
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  // Whether this directory is the directory `root` (links followed) or lies below it, told by
  // device and inode along its parents, so no name on the way is trusted. Throws
  // std::system_error when `root` or a parent cannot be looked at.
  bool lies_within(const std::string& root) const;

  // atomic_write_text for the file `name` (one component) in this directory: the temporary
  // file is created with O_EXCL|O_NOFOLLOW, and it, the rename and the removal on failure
  // all go through the descriptor. Throws as atomic_write_text does.
  void atomic_write_text(const std::string& name, const std::string& text,
                         mode_t mode = 0600) const;

 private:
  std::string _path;  // failures name the files in it by this path
  int _fd;  // O_PATH: enough to create, rename and remove entries, and to climb to parents
};

}  // namespace zererir
