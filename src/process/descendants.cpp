// Descendants are found in the process table (/proc/PID/stat: state, parent, group and
// session of each process) and followed from our own children down. Only our own children
// can be reaped; a deeper descendant that ends is reaped by its parent or, once that has
// ended too, re-parented to us and reaped on a later look. Each look reads the table and acts
// on it at once, so no pid it names has been reaped and taken again in between.
#include "process/descendants.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "process/claims.h"

namespace zererir::process {

namespace {

constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(10);

struct ProcessRow {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// Processes that end while the table is read are simply missing from it.
std::map<pid_t, ProcessRow> process_table() {
  std::map<pid_t, ProcessRow> rows;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) throw std::system_error(errno, std::generic_category(), "opendir /proc");
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    std::optional<std::string> read;
    try {
      read = read_whole_file(path);
    } catch (const std::system_error&) {
      continue;  // the process ended meanwhile
    }
    if (!read) continue;
    // "pid (command) state ppid pgrp session ...": the command may hold anything.
    const std::string& line = *read;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    ProcessRow row;
    row.pid = static_cast<pid_t>(pid);
    int parent = 0, group = 0, session = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d %d", &row.state, &parent, &group,
                    &session) != 4)
      continue;
    row.parent = parent;
    row.group = group;
    row.session = session;
    rows[row.pid] = row;
  }
  ::closedir(proc);
  return rows;
}

void reap_now(pid_t pid) {
  while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
}

// Ending our children that `is_root` picks, and all their descendants, one look at a time.
// Claimed children are never roots here; with `claimed_groups`, each claimed child's process
// group is killed and the child waited for until it has ended, but not reaped.
class Sweep {
 public:
  Sweep(std::function<bool(const ProcessRow&)> is_root, bool claimed_groups)
      : _is_root(std::move(is_root)), _claimed_groups(claimed_groups) {}

  // One look: signals and reaps what it finds; true once nothing is left or the wait is over.
  bool look();

 private:
  std::set<pid_t> _targets(const std::map<pid_t, ProcessRow>& table, std::set<pid_t>& owners);

  const std::function<bool(const ProcessRow&)> _is_root;
  const bool _claimed_groups;
  const pid_t _self = ::getpid();
  const std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
  std::set<pid_t> _terminated;
  std::set<pid_t> _killed;
};

// The descendants to end: the roots among our children and everything below them. `owners`
// gets the claimed children still running.
std::set<pid_t> Sweep::_targets(const std::map<pid_t, ProcessRow>& table, std::set<pid_t>& owners) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, row] : table) children.emplace(row.parent, pid);

  std::vector<pid_t> pending;
  const auto ours = children.equal_range(_self);
  for (auto child = ours.first; child != ours.second; ++child) {
    const pid_t pid = child->second;
    const ProcessRow& row = table.at(pid);
    if (is_claimed(pid)) {
      if (!_claimed_groups) continue;
      if (row.state != 'Z') owners.insert(pid);
      if (_killed.insert(pid).second) ::kill(-pid, SIGKILL);
      pending.push_back(pid);  // its descendants are ended like any others
    } else if (_is_root(row)) {
      pending.push_back(pid);
    }
  }
  std::set<pid_t> targets;
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!is_claimed(pid) && !targets.insert(pid).second) continue;
    const auto range = children.equal_range(pid);
    for (auto child = range.first; child != range.second; ++child) pending.push_back(child->second);
  }
  return targets;
}

bool Sweep::look() {
  const std::map<pid_t, ProcessRow> table = process_table();
  std::set<pid_t> owners;
  const std::set<pid_t> targets = _targets(table, owners);
  const auto elapsed = std::chrono::steady_clock::now() - _start;
  const bool past_grace = elapsed >= TERMINATE_GRACE;
  bool left = !owners.empty();
  for (const pid_t pid : targets) {
    const ProcessRow& row = table.at(pid);
    left = true;
    if (row.state == 'Z') {
      if (row.parent == _self) reap_now(pid);
      continue;
    }
    if (past_grace) {
      if (_killed.insert(pid).second) ::kill(pid, SIGKILL);
    } else if (_terminated.insert(pid).second) {
      ::kill(pid, SIGTERM);
      ::kill(pid, SIGCONT);  // a stopped process acts on SIGTERM only once it runs again
    }
  }
  return !left || elapsed >= TERMINATE_GRACE + KILL_WAIT;
}

Sweep left_behind_sweep(pid_t group) {
  const pid_t session = ::getsid(0);
  return Sweep([group, session](
                   const ProcessRow& row) { return row.group == group || row.session != session; },
               false);
}

}  // namespace

void become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_CHILD_SUBREAPER)");
}

bool is_child_subreaper() {
  int value = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &value, 0, 0, 0) == 0 && value != 0;
}

void reap_adopted_children() {
  const pid_t self = ::getpid();
  // The session does not tell orphans apart: a notification run's background child is in
  // ours, and left unreaped it would count against the service's task limit for good.
  for (const auto& [pid, row] : process_table()) {
    if (row.parent == self && row.state == 'Z' && !is_claimed(pid)) reap_now(pid);
  }
}

asio::awaitable<void> end_left_behind(pid_t group) {
  if (!is_child_subreaper()) co_return;
  Sweep sweep = left_behind_sweep(group);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!sweep.look()) {
    pause.expires_after(LOOK_INTERVAL);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void end_all_descendants() {
  Sweep sweep([](const ProcessRow&) { return true; }, true);
  while (!sweep.look()) std::this_thread::sleep_for(LOOK_INTERVAL);
}

}  // namespace zererir::process
