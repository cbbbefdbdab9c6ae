// The metrics file: Metrics rendered into the configured file for the node exporter's textfile
// collector, replaced whole (a temporary file renamed over it, mode 0644: it holds no secret
// and no instruction text) at the start, after each reported change and every
// METRICS_HEARTBEAT while the daemon runs, and never more than once in METRICS_MIN_INTERVAL.
// Every write goes through the file's directory as opened at the start, so that directory
// renamed away or replaced by a link later (the agent runs as the daemon's user) cannot lead a
// write anywhere else.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "telling/metrics.h"

namespace zererir {

inline constexpr std::chrono::seconds METRICS_HEARTBEAT{15};
inline constexpr std::chrono::seconds METRICS_MIN_INTERVAL{1};

// `io` and `metrics` must outlive the file; all members run on the io's thread.
class MetricsFile {
 public:
  // `path` is absolute; its directory must lie outside the directory `workspace`.
  MetricsFile(asio::io_context& io, Metrics& metrics, std::string path, std::string workspace);
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  // Opens the file's directory, writes the file and from then on keeps it up to date. A
  // directory that cannot be opened, or that lies inside the workspace by now, is said once
  // on standard error and nothing is written while the daemon runs: its work does not depend
  // on the metrics.
  void start();
  // The daemon ends in `state` ("stopped", "halted"): the last write, once the shortest
  // interval since the one before has passed.
  void finish(std::string_view state);

  // The longest time between two writes; tests shorten it.
  std::chrono::milliseconds heartbeat{METRICS_HEARTBEAT};

 private:
  // A change: written now, or once the shortest interval has passed.
  void _changed();
  // Whether the directory could be opened and lies outside the workspace; says why not.
  bool _open_directory();
  void _write();
  void _beat();

  Metrics& _metrics;
  const std::string _path;
  const std::string _name;  // the last component of the path
  const std::string _workspace;
  std::optional<OpenDirectory> _directory;  // from a start that could open and check it
  asio::steady_timer _heartbeat;
  asio::steady_timer _deferred;
  bool _write_deferred = false;
  std::chrono::steady_clock::time_point _last_write{};
  bool _failing = false;  // the last write failed and said so
};

}  // namespace zererir
