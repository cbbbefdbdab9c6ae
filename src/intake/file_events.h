// Wakes the watcher when the instructions file may have changed, so that a poll follows an
// append at once instead of at the end of the watcher's pause. The file's directory is
// watched through inotify for events that name the file (a write, a close after writing, a
// creation or rename of the name, a deletion, an attribute change), which also covers a file
// replaced by rename; a file reached through a symbolic link is watched as well, where the
// link leads. Events only end a pause early: the poll decides what changed, so an event that
// is lost or never comes (a file system without inotify) costs nothing but the wait.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>

namespace zererir {

class FileEvents {
 public:
  // Sets up the watches of the file at `path`. When `enabled` is false, the file is a mount
  // point of its own (its directory sees no writes made through the mount's source), or a
  // set-up step fails, there are no events: every wait lasts its whole pause, and
  // take_failure() says why.
  FileEvents(const asio::any_io_executor& executor, std::string path, bool enabled = true);
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Waits until `pause` expires or an event about the file arrives; events of other files in
  // the directory are read and passed over. All events that arrived meanwhile are taken, so a
  // burst of them ends one wait. Lost events (an overflow of the queue) end the wait as one
  // about the file would, and the events go on; a failed read ends the wait and stops the
  // events for good. Throws asio::system_error when the wait is cancelled. Only one wait at
  // a time.
  asio::awaitable<void> wait(asio::steady_timer& pause);

  // Why there are no events (any more): the failed step and the system's error text, a
  // mount point, or the test switch. Taken once: later calls give nothing.
  std::optional<std::string> take_failure();

  // Whether events still end pauses.
  bool active() const { return _events.is_open(); }

 private:
  // Waits for the descriptor to become readable, then takes its events; again and again,
  // until the events stop. It runs beside the waits rather than inside each, so that a pause
  // with no event costs what a timer alone costs.
  void _listen();
  // Ends the wait in progress when the events concern the file or have stopped.
  void _on_readable(const asio::error_code& error);
  // Reads every event waiting. True when one concerns the file, or when the events stopped.
  bool _take_events();
  // Watches the file itself where its name is a symbolic link, and stops watching what the
  // name led to before.
  void _watch_link_target();
  // Gives up on events: closes the descriptor and keeps `reason` for take_failure().
  void _give_up(std::string reason);

  const std::string _path;
  const std::string _name;
  asio::posix::stream_descriptor _events;
  int _directory_watch = -1;
  int _target_watch = -1;
  std::optional<std::string> _failure;
  // The pause of the wait in progress, which an event cancels; none between waits.
  asio::steady_timer* _pause = nullptr;
  // Held by the object and seen, weakly, by the listening handler: a completion that was
  // queued before the object went away finds it gone.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zererir
