// The daemon's descendants: the child subreaper role, who reaps which child, and ending
// what engine runs leave behind.
//
// Who reaps a child of ours is decided in one place, here: a unit that starts a child and
// waits for its end itself (the engine client for the engine, the notifier for its runs)
// claims it from the start until it has reaped it; every other child of ours, whatever its
// session or process group, is reaped by reap_adopted_children as soon as it ends. Those are
// the orphans a child subreaper inherits: what the engine's tools detached, what a
// notification run left behind.
//
// The engine may start tool processes in sessions of their own, outside its process group.
// A child subreaper inherits them when the engine ends, so they can be found among its own
// children. What a run left behind is told apart by two marks: the engine's process group
// (the run's group id) and a session other than the daemon's.
//
// All of it runs on the daemon's one thread; the claims are plain process-wide state.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace engine {

// How long what is being ended gets between SIGTERM and SIGKILL, and how long it is waited
// for after SIGKILL before it is given up on (a process stuck in the kernel).
inline constexpr auto TERMINATE_GRACE = std::chrono::seconds(2);
inline constexpr auto KILL_WAIT = std::chrono::seconds(5);

// Makes this process a child subreaper (descendants whose parent ends are re-parented to it,
// not to init). Throws std::system_error naming the call.
void become_child_subreaper();
bool is_child_subreaper();

// A child whose end its starter waits for by its pid: nothing here reaps it. Claim it
// before anything can look for children to reap, release it once it has been reaped.
void claim_child(pid_t pid);
void release_child(pid_t pid);

// Reaps, without waiting, every ended child that is not claimed, in any session or group.
void reap_adopted_children();

// Ends, with SIGTERM and after TERMINATE_GRACE SIGKILL, and reaps what the run whose engine
// led process group `group` left behind: every unclaimed child of ours in that group or in a
// session other than ours, with all of their descendants. Returns at once unless we are a
// child subreaper (otherwise nothing of a run is ever re-parented to us).
void end_left_behind(pid_t group);

// Ends every descendant: a claimed child's whole process group gets SIGKILL and the child is
// left for its owner to reap; everything else gets SIGTERM, after TERMINATE_GRACE SIGKILL,
// and is reaped. Returns when none is left running, or after KILL_WAIT past the SIGKILL.
void end_all_descendants();

}  // namespace engine
