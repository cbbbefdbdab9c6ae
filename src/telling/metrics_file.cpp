#include "telling/metrics_file.h"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/interrupt.h"

namespace zererir {

namespace {

constexpr mode_t METRICS_FILE_MODE = 0644;
constexpr std::string_view WRITE_FAILED = "指标文件写入失败：";

std::string directory_in_workspace(const std::string& directory) {
  return "所在目录 " + directory + " 位于工作区内";
}

}  // namespace

MetricsFile::MetricsFile(asio::io_context& io, Metrics& metrics, std::string path,
                         std::string workspace)
    : _metrics(metrics),
      _path(std::move(path)),
      _name(std::filesystem::path(_path).filename().string()),
      _workspace(std::move(workspace)),
      _heartbeat(io),
      _deferred(io) {}

void MetricsFile::start() {
  if (!_open_directory()) return;
  _metrics.on_change = [this] { _changed(); };
  _write();
  _beat();
}

void MetricsFile::finish(std::string_view state) {
  _metrics.on_change = nullptr;
  _heartbeat.cancel();
  _deferred.cancel();
  _metrics.worker_state(state);
  if (!_directory) return;  // the start said why already
  const auto next = _last_write + METRICS_MIN_INTERVAL;
  if (next > std::chrono::steady_clock::now()) std::this_thread::sleep_until(next);
  try {
    _write();
  } catch (const Interrupted&) {
    // Another interrupt during the last write: the daemon stops all the same.
  }
}

void MetricsFile::_changed() {
  if (_write_deferred) return;
  const auto next = _last_write + METRICS_MIN_INTERVAL;
  if (std::chrono::steady_clock::now() >= next) {
    _write();
    return;
  }
  _write_deferred = true;
  _deferred.expires_at(next);
  _deferred.async_wait([this](const std::error_code& error) {
    _write_deferred = false;
    if (!error) _write();
  });
}

void MetricsFile::_beat() {
  _heartbeat.expires_after(heartbeat);
  _heartbeat.async_wait([this](const std::error_code& error) {
    if (error) return;
    _changed();  // after a write a moment ago, once the shortest interval has passed
    _beat();
  });
}

// The configuration found the directory outside the workspace; what was opened is judged once
// more, as every write goes to it.
bool MetricsFile::_open_directory() {
  const std::string directory = std::filesystem::path(_path).parent_path().string();
  try {
    _directory.emplace(directory);
    if (!_directory->lies_within(_workspace)) return true;
    std::cerr << WRITE_FAILED << directory_in_workspace(directory) << std::endl;
  } catch (const std::system_error& error) {
    std::cerr << WRITE_FAILED << error.what() << std::endl;
  }
  _directory.reset();
  return false;
}

// Only a start that opened the directory writes. A file that cannot be written is said once
// on standard error, and again only after a write has succeeded in between: the daemon's work
// does not depend on it.
void MetricsFile::_write() {
  _last_write = std::chrono::steady_clock::now();
  try {
    _directory->atomic_write_text(_name, _metrics.render(), METRICS_FILE_MODE);
    _failing = false;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    if (!_failing) std::cerr << WRITE_FAILED << error.what() << std::endl;
    _failing = true;
  }
}

}  // namespace zererir
