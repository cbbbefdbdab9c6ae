#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <utility>

namespace zererir {

namespace {

constexpr std::string_view CANNOT_TAKE_STATUS = "cannot take the status of";
constexpr std::string_view CANNOT_OPEN = "cannot open";
constexpr std::string_view CANNOT_READ = "cannot read";
constexpr std::string_view CANNOT_CREATE = "cannot create";
constexpr std::string_view CANNOT_WRITE = "cannot write";
constexpr std::string_view CANNOT_SYNC = "cannot sync";
constexpr std::string_view CANNOT_CLOSE = "cannot close";
constexpr std::string_view CANNOT_CREATE_TEMPORARY = "cannot create temporary file for";
constexpr std::string_view NO_FREE_TEMPORARY_NAME = "no free temporary file name for";
constexpr std::string_view CANNOT_RENAME_TEMPORARY = "cannot rename temporary file over";

constexpr int MAX_NAME_ATTEMPTS = 100;
// Content produced in pieces is written in blocks of about this size.
constexpr std::size_t WRITE_BUFFER_BYTES = 1 << 20;
// A large file is handed to the disk in chunks of this size while it is written.
constexpr std::int64_t WRITE_BACK_CHUNK_BYTES = 8 << 20;

std::string random_suffix() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
  std::string suffix(8, ' ');
  for (char& c : suffix) c = ALPHABET[pick(generator)];
  return suffix;
}

// Creates NAME.xxxxxxxx next to the entry `name` of `directory` exclusively, never through a
// link put there under that name; returns its descriptor and name. `shown` names the target in
// failures.
std::pair<int, std::string> create_temporary(int directory, const std::string& name,
                                             const std::string& shown) {
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    const std::string candidate = name + "." + random_suffix();
    const int fd = ::openat(directory, candidate.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, candidate};
    if (errno != EEXIST) throw file_error(errno, CANNOT_CREATE_TEMPORARY, shown);
  }
  throw file_error(EEXIST, NO_FREE_TEMPORARY_NAME, shown);
}

// write_all, throwing std::system_error naming `path` on failure. A pending interrupt that
// is to stop long work stops it before the block.
void write_all_or_throw(int fd, std::string_view bytes, const std::string& path) {
  stop_long_work_if_interrupted();
  if (const int error = write_all(fd, bytes); error != 0)
    throw file_error(error, CANNOT_WRITE, path);
}

// Writes a temporary file in blocks, each after a look for a pending interrupt, and keeps
// little of it waiting for the disk: at every chunk the write-back of the new chunk is
// started and that of the ones before is waited for. The final fsync then has little left,
// and no single wait is long, so an interrupt stops even the save of a large file soon.
class BlockWriter {
 public:
  BlockWriter(int fd, const std::string& path) : _fd(fd), _path(path) {}

  void write(std::string_view bytes) {
    write_all_or_throw(_fd, bytes, _path);
    _written += static_cast<std::int64_t>(bytes.size());
    if (_write_back && _written - _started >= WRITE_BACK_CHUNK_BYTES) _hand_to_disk();
  }

 private:
  void _hand_to_disk() {
    const bool handed = _sync_range(_started, _written - _started, SYNC_FILE_RANGE_WRITE) &&
                        _sync_range(0, _started,
                                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                        SYNC_FILE_RANGE_WAIT_AFTER);
    // A file system without ranged write-back leaves everything to the final fsync.
    if (!handed) _write_back = false;
    _started = _written;
  }

  // False when the file system cannot write back a range; throws on any other failure.
  bool _sync_range(std::int64_t offset, std::int64_t length, unsigned int flags) {
    if (length == 0 || ::sync_file_range(_fd, offset, length, flags) == 0) return true;
    if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS) return false;
    throw file_error(errno, CANNOT_SYNC, _path);
  }

  int _fd;
  const std::string& _path;
  bool _write_back = true;
  std::int64_t _written = 0;
  std::int64_t _started = 0;  // the write-back of everything before it has been started
};

// Replaces the entry `name` of `directory` (AT_FDCWD: `name` is a path of its own) with what
// `produce` gives, through an exclusive temporary file renamed over it. Failures name the
// files under `directory_path`, or as `name` says when it is empty.
void replace_file_at(int directory, const std::string& directory_path, const std::string& name,
                     const std::function<void(const ContentSink& sink)>& produce, mode_t mode) {
  const auto shown = [&](const std::string& entry) {
    return directory_path.empty() ? entry : join_path(directory_path, entry);
  };
  const std::string target = shown(name);
  auto [fd, temporary] = create_temporary(directory, name, target);
  const std::string shown_temporary = shown(temporary);
  try {
    if (mode != 0600 && ::fchmod(fd, mode) != 0)
      throw file_error(errno, CANNOT_WRITE, shown_temporary);
    std::string buffer;
    buffer.reserve(WRITE_BUFFER_BYTES);
    BlockWriter writer(fd, shown_temporary);
    produce([&](std::string_view piece) {
      if (buffer.size() + piece.size() > WRITE_BUFFER_BYTES) {
        writer.write(buffer);
        buffer.clear();
      }
      if (piece.size() >= WRITE_BUFFER_BYTES) {
        // A large piece goes out in blocks as well: one write of hundreds of megabytes was
        // measured several times slower than the same bytes a block at a time.
        for (std::size_t at = 0; at < piece.size(); at += WRITE_BUFFER_BYTES)
          writer.write(piece.substr(at, WRITE_BUFFER_BYTES));
      } else {
        buffer.append(piece);
      }
    });
    writer.write(buffer);
    stop_long_work_if_interrupted();  // the sync of a large file takes long as well
    if (::fsync(fd) != 0) throw file_error(errno, CANNOT_SYNC, shown_temporary);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw file_error(errno, CANNOT_CLOSE, shown_temporary);
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0)
      throw file_error(errno, CANNOT_RENAME_TEMPORARY, target);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(directory, temporary.c_str(), 0);
    throw;
  }
}

// A descriptor closed when it goes out of scope; -1 holds none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : _fd(fd) {}
  ~Descriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(_fd, other._fd);
    return *this;
  }
  int get() const { return _fd; }

 private:
  int _fd;
};

}  // namespace

std::string join_path(const std::string& directory, std::string_view name) {
  return directory.ends_with('/') ? directory + std::string(name)
                                  : directory + "/" + std::string(name);
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  return components;
}

std::string normal_form(std::string_view path) {
  std::string result = path.starts_with('/') ? "/" : "";
  const std::vector<std::string_view> components = path_components(path);
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) result += '/';
    result += components[i];
  }
  return result.empty() ? "." : result;
}

std::string system_error_text(int error) { return std::strerror(error); }

std::string system_failure_text(std::string_view step, std::string_view object, int error) {
  std::string text(step);
  if (!object.empty()) text.append(" ").append(object);
  return text + ": " + system_error_text(error);
}

std::system_error file_error(int error, std::string_view what, const std::string& path) {
  return std::system_error(error, std::generic_category(), std::string(what) + " " + path);
}

std::optional<FileStatus> file_status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw file_error(errno, CANNOT_TAKE_STATUS, path);
  }
  return FileStatus{static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ino),
                    S_ISREG(st.st_mode)};
}

int write_all(int fd, std::string_view bytes, std::size_t* written) {
  std::size_t done = 0;
  int error = 0;
  while (error == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n == 0) error = EIO;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return error;
}

ReadableFile::ReadableFile(const std::string& path)
    : _path(path), _fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
  if (_fd < 0) throw file_error(errno, CANNOT_OPEN, _path);
  struct stat st {};
  if (::fstat(_fd, &st) != 0) {
    const int error = errno;
    ::close(_fd);
    throw file_error(error, CANNOT_TAKE_STATUS, _path);
  }
  _regular = S_ISREG(st.st_mode);
  _size_at_open = static_cast<std::int64_t>(st.st_size);
}

ReadableFile::~ReadableFile() { ::close(_fd); }

std::int64_t ReadableFile::read_to_end(std::string& into) {
  return read_blocks(std::numeric_limits<std::int64_t>::max(),
                     [&](std::string_view block) { into.append(block); });
}

std::size_t ReadableFile::read_some(char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(_fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw file_error(errno, CANNOT_READ, _path);
  }
}

std::optional<std::string> read_whole_file(const std::string& path) {
  ReadableFile file(path);
  if (!file.regular()) return std::nullopt;
  // Reserved at once: a string grown block by block holds its old and its new storage at
  // each step, well over the file's size for a large file.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file.size_at_open()) + 1);
  char block[ReadableFile::READ_BLOCK];
  while (const std::size_t n = file.read_some(block, sizeof block)) bytes.append(block, n);
  return bytes;
}

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  const passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') return entry->pw_dir;
  return std::nullopt;
}

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

void create_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw file_error(errno, CANNOT_CREATE, path);
  int error = write_all(fd, content);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw file_error(error, CANNOT_WRITE, path);
}

void atomic_write_text(const std::string& path, const std::string& text, mode_t mode) {
  atomic_write_with(
      path, [&](const ContentSink& sink) { sink(text); }, mode);
}

void atomic_write_with(const std::string& path,
                       const std::function<void(const ContentSink& sink)>& produce, mode_t mode) {
  const std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  replace_file_at(AT_FDCWD, "", path, produce, mode);
}

OpenDirectory::OpenDirectory(const std::string& path)
    : _path(path), _fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (_fd < 0) throw file_error(errno, CANNOT_OPEN, _path);
}

OpenDirectory::~OpenDirectory() { ::close(_fd); }

bool OpenDirectory::lies_within(const std::string& root) const {
  struct stat wanted {};
  if (::stat(root.c_str(), &wanted) != 0) throw file_error(errno, CANNOT_TAKE_STATUS, root);
  struct stat here {};
  if (::fstat(_fd, &here) != 0) throw file_error(errno, CANNOT_TAKE_STATUS, _path);
  // Each step climbs from the directory held open by the step before, so a directory renamed
  // meanwhile is still judged where it really lies.
  Descriptor current;
  std::string shown = _path;
  for (int at = _fd;; at = current.get()) {
    if (here.st_dev == wanted.st_dev && here.st_ino == wanted.st_ino) return true;
    shown = join_path(shown, "..");
    Descriptor parent(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) throw file_error(errno, CANNOT_OPEN, shown);
    struct stat above {};
    if (::fstat(parent.get(), &above) != 0) throw file_error(errno, CANNOT_TAKE_STATUS, shown);
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;  // the root
    here = above;
    current = std::move(parent);
  }
}

void OpenDirectory::atomic_write_text(const std::string& name, const std::string& text,
                                      mode_t mode) const {
  replace_file_at(
      _fd, _path, name, [&](const ContentSink& sink) { sink(text); }, mode);
}

}  // namespace zererir
