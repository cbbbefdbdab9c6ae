// The interrupt (SIGINT) as the daemon takes it. It is blocked from the first step of main,
// so one sent during the start-up stays pending instead of ending the process; the event
// loop takes it through a descriptor, and long reads and writes look for it between their
// blocks so that they give up early instead of holding the stop back.
#pragma once

#include <stdexcept>

namespace zererir {

// What a long read or write throws when it gives up for a pending interrupt. The stop
// handling takes it for the interrupt itself.
class Interrupted : public std::runtime_error {
 public:
  Interrupted();
};

// Blocks the interrupt for the process; before any thread exists, so every later thread
// inherits the mask. Children start with an empty mask of their own.
void block_interrupt();
// Unblocks it again: an interrupt pending or to come then has its default action.
void unblock_interrupt();
// Whether an interrupt is pending, that is blocked and not yet taken.
bool interrupt_pending();

// A descriptor (non-blocking, closed on exec) that is readable while an interrupt is
// pending; take_interrupt() takes it. Throws std::system_error when none can be made.
int open_interrupt_descriptor();
// Takes one pending interrupt through `descriptor`; false when none was pending.
bool take_interrupt(int descriptor);

// Whether a pending interrupt makes long reads and writes give up; off until the daemon's
// stop handling is in place, so that the start-up and the self-check run to their end.
void set_interrupt_stops_long_work(bool enabled);
// Throws Interrupted when an interrupt is pending and long work is to stop for it.
void stop_long_work_if_interrupted();

}  // namespace zererir
