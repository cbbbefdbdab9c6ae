#include "intake/file_events.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <asio/error.hpp>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/wakeable_wait.h"

namespace zererir {

namespace {

// What happens to a file under its name, seen from its directory.
constexpr std::uint32_t DIRECTORY_EVENTS = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE |
                                           IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// What happens to the file a symbolic link leads to.
constexpr std::uint32_t TARGET_EVENTS =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::string_view MOUNT_POINT_REASON =
    "the file is a mount point of its own, and writes through its other paths raise no events "
    "in its directory";
constexpr std::string_view DISABLED_REASON = "turned off by a test switch";
constexpr std::string_view DIRECTORY_GONE_REASON = "the watch of the directory ended";

std::string directory_of(const std::string& path) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  return directory.empty() ? "." : directory;
}

bool is_symbolic_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether the name itself is the root of a mount (a file bind-mounted into the workspace, as
// containers do). A kernel that cannot tell counts as no.
bool is_mount_point(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0)
    return false;
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

FileEvents::FileEvents(const asio::any_io_executor& executor, std::string path, bool enabled)
    : _path(std::move(path)),
      _name(std::filesystem::path(_path).filename().string()),
      _events(executor) {
  if (!enabled) {
    _failure = DISABLED_REASON;
    return;
  }
  if (is_mount_point(_path)) {
    _failure = MOUNT_POINT_REASON;
    return;
  }
  const int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor < 0) {
    _failure = system_failure_text("inotify_init1", "", errno);
    return;
  }
  _events.assign(descriptor);
  const std::string directory = directory_of(_path);
  _directory_watch = ::inotify_add_watch(descriptor, directory.c_str(), DIRECTORY_EVENTS);
  if (_directory_watch < 0) {
    _give_up(system_failure_text("inotify_add_watch", directory, errno));
    return;
  }
  _watch_link_target();
  _listen();
}

FileEvents::~FileEvents() = default;

std::optional<std::string> FileEvents::take_failure() { return std::exchange(_failure, {}); }

asio::awaitable<void> FileEvents::wait(asio::steady_timer& pause) {
  // An event about the file cancels the pause: a wake-up.
  _pause = &pause;
  try {
    co_await wakeable_wait(pause);
  } catch (...) {
    _pause = nullptr;
    throw;
  }
  _pause = nullptr;
}

void FileEvents::_listen() {
  _events.async_wait(asio::posix::descriptor_base::wait_read,
                     [this, alive = std::weak_ptr<bool>(_alive)](const asio::error_code& error) {
                       if (alive.expired() || error == asio::error::operation_aborted) return;
                       _on_readable(error);
                     });
}

void FileEvents::_on_readable(const asio::error_code& error) {
  bool wake = true;
  if (error) {
    _give_up(error.message());
  } else {
    wake = _take_events();
  }
  if (wake && _pause != nullptr) _pause->cancel();
  if (_events.is_open()) _listen();
}

bool FileEvents::_take_events() {
  // Large enough for many events at once; each is aligned as the kernel writes it.
  alignas(struct inotify_event) std::array<char, 16384> buffer;
  bool concerns_file = false;
  while (true) {
    const ssize_t length = ::read(_events.native_handle(), buffer.data(), buffer.size());
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (length <= 0) {
      _give_up(system_failure_text("read", "inotify", length < 0 ? errno : EIO));
      return true;
    }
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      // Events were lost: the file may have changed, and the events go on once read.
      if (event->mask & IN_Q_OVERFLOW) concerns_file = true;
      if (event->wd == _directory_watch && (event->mask & IN_IGNORED)) {
        _give_up(std::string(DIRECTORY_GONE_REASON));
        return true;
      }
      if (event->wd == _target_watch ||
          (event->wd == _directory_watch && event->len > 0 && _name == event->name))
        concerns_file = true;
    }
  }
  // The name may lead somewhere else now (a new link, a file renamed over it).
  if (concerns_file) _watch_link_target();
  return concerns_file;
}

void FileEvents::_watch_link_target() {
  int target = -1;
  // The directory's events already cover a file that is there under its own name.
  if (is_symbolic_link(_path))
    target = ::inotify_add_watch(_events.native_handle(), _path.c_str(), TARGET_EVENTS);
  // A link that leads nowhere is watched again once its name changes.
  if (_target_watch >= 0 && _target_watch != target)
    ::inotify_rm_watch(_events.native_handle(), _target_watch);  // may be gone already
  _target_watch = target;
}

void FileEvents::_give_up(std::string reason) {
  asio::error_code ignored;
  _events.close(ignored);
  _directory_watch = -1;
  _target_watch = -1;
  _failure = std::move(reason);
}

}  // namespace zererir
