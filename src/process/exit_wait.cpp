#include "process/exit_wait.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "process/claims.h"

namespace zererir::process {

namespace {

// Through syscall(): the C library's declaration of pidfd_open lacks C linkage in some
// versions.
int open_pidfd(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "pidfd_open");
  return fd;
}

}  // namespace

bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return true;  // not our child any more: nothing left to wait for
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 0;  // no longer ours to wait for
      break;
    }
  }
  release_child(pid);
  return status;
}

int kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  return reap(pid);
}

ExitWatch::ExitWatch(const asio::any_io_executor& executor, pid_t pid)
    : _pid(pid), _pidfd(executor, open_pidfd(pid)) {}

asio::awaitable<void> ExitWatch::exited() {
  while (true) {
    co_await _pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    // The wait has been seen to complete while the child still ran (when many descriptors
    // come and go at once): only a confirmed exit counts, as its group is killed next.
    if (has_exited(_pid)) co_return;
  }
}

asio::awaitable<bool> ExitWatch::exited_by(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    asio::steady_timer timer(_pidfd.get_executor(), deadline);
    auto [order, exit_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            _pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Whichever completed first decides; the other one was cancelled by the group.
    const std::error_code first = order[0] == 0 ? exit_error : timer_error;
    if (first) throw asio::system_error(first);
    const bool exited = has_exited(_pid);
    if (exited || order[0] == 1) co_return exited;
  }
}

void ExitWatch::close() {
  std::error_code ignored;
  _pidfd.close(ignored);
}

}  // namespace zererir::process
