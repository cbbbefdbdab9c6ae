// The daemon's descendants: the child subreaper role, reaping adopted children, and ending
// what engine runs leave behind. Which child is reaped where is said in claims.h.
//
// The engine may start tool processes in sessions of their own, outside its process group.
// A child subreaper inherits them when the engine ends, so they can be found among its own
// children. What a run left behind is told apart by two marks: the engine's process group
// (the run's group id) and a session other than the daemon's.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>

namespace zererir::process {

// How long what is being ended gets between SIGTERM and SIGKILL, and how long it is waited
// for after SIGKILL before it is given up on (a process stuck in the kernel).
inline constexpr auto TERMINATE_GRACE = std::chrono::seconds(2);
inline constexpr auto KILL_WAIT = std::chrono::seconds(5);

// Makes this process a child subreaper (descendants whose parent ends are re-parented to it,
// not to init). Throws std::system_error naming the call.
void become_child_subreaper();
bool is_child_subreaper();

// Reaps, without waiting, every ended child that is not claimed, in any session or group.
void reap_adopted_children();

// Ends, with SIGTERM and after TERMINATE_GRACE SIGKILL, and reaps what the run whose engine
// led process group `group` left behind: every unclaimed child of ours in that group or in a
// session other than ours, with all of their descendants. Completes at once unless we are a
// child subreaper (otherwise nothing of a run is ever re-parented to us). It looks again
// every few milliseconds on the event loop, which serves other work meanwhile; cancelling
// the wait stops it where it is.
asio::awaitable<void> end_left_behind(pid_t group);

// Ends every descendant: a claimed child's whole process group gets SIGKILL and the child is
// left for its owner to reap; everything else gets SIGTERM, after TERMINATE_GRACE SIGKILL,
// and is reaped. Returns when none is left running, or after KILL_WAIT past the SIGKILL. It
// waits in place: for the stop, once the event loop has ended.
void end_all_descendants();

}  // namespace zererir::process
