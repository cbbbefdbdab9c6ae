// Who reaps which child of ours. The rule is kept here and nowhere else:
//
// - A child started with spawn() (spawn.h) is claimed from the moment it exists until its
//   starter has reaped it with reap() or kill_group_and_reap() (exit_wait.h), which give the
//   claim up. Its starter alone waits for it, by its pid, so its exit status is the starter's
//   to report: the engine client for the engine and its version query, the notifier for its
//   runs.
// - Every other child of ours, whatever its session or process group, is reaped by
//   reap_adopted_children() (descendants.h) as soon as it has ended. Those are the orphans a
//   child subreaper inherits: what the engine's tools detached, what a notification run left
//   behind.
// - While a claimed child is unreaped its pid, and so its process group id, cannot be taken by
//   another process: its starter kills the group before it reaps the leader.
//
// All of it runs on the daemon's one thread; the claims are plain process-wide state.
#pragma once

#include <sys/types.h>

namespace zererir::process {

void claim_child(pid_t pid);
void release_child(pid_t pid);
bool is_claimed(pid_t pid);

}  // namespace zererir::process
