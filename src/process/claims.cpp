/*
 * Keeps the claimed pids in one process-wide set; claiming twice or releasing an unclaimed pid
 * changes nothing.
 */
#include "process/claims.h"

#include <set>

namespace zererir::process {

namespace {

std::set<pid_t>& claimed() {
  static std::set<pid_t> pids;
  return pids;
}

}  // namespace

void claim_child(pid_t pid) { claimed().insert(pid); }

void release_child(pid_t pid) { claimed().erase(pid); }

bool is_claimed(pid_t pid) { return claimed().contains(pid); }

}  // namespace zererir::process
