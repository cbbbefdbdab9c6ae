// Waiting for a claimed child (claims.h) to end, and reaping it.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>

namespace zererir::process {

// Whether the child has exited, without reaping it (so its process group id stays taken).
// True as well for a pid that is no child of ours any more: there is nothing left to wait for.
bool has_exited(pid_t pid);

// Waits for the child to end, reaps it and gives its claim up; returns its wait status (0
// when it was no longer ours to wait for).
int reap(pid_t pid);

// Sends SIGKILL to the whole process group of `pid`, then reaps `pid`; returns its wait
// status. The group is killed before the leader is reaped: while it is unreaped, no other
// process can take its id, so the signal reaches only the child and what it started in its
// group. Safe on a child that has already exited but is not yet reaped.
int kill_group_and_reap(pid_t pid);

// The end of a child seen on the event loop, through a pidfd: it becomes readable once the
// child has exited, before it is reaped, so the child's starter still reaps it by its pid.
class ExitWatch {
 public:
  // Throws std::system_error naming pidfd_open.
  ExitWatch(const asio::any_io_executor& executor, pid_t pid);
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // Completes once the child has exited. Throws asio::system_error when the wait is
  // cancelled or the watch closed.
  asio::awaitable<void> exited();
  // Whether the child has exited by `deadline`. Throws as exited() does.
  asio::awaitable<bool> exited_by(std::chrono::steady_clock::time_point deadline);

  // Ends a wait in progress (it throws operation_aborted) and lets the pidfd go.
  void close();

 private:
  pid_t _pid;
  asio::posix::stream_descriptor _pidfd;
};

}  // namespace zererir::process
