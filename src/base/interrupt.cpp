/*
 * Holds SIGINT back through the signal mask and offers two ways to see it there: sigpending, which
 * only looks, and a signalfd, whose read consumes it. The signal has to be blocked before either
 * is of use, since an unblocked one is delivered instead of staying pending.
 */
#include "base/interrupt.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace zererir {

namespace {

constexpr const char* INTERRUPTED_TEXT = "interrupted";

std::atomic<bool> interrupt_stops_long_work{false};

sigset_t interrupt_only() {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGINT);
  return signals;
}

void change_mask(int how, const char* call) {
  const sigset_t signals = interrupt_only();
  // pthread_sigmask returns its error and does not set errno, so the returned value goes into the
  // exception.
  if (const int error = ::pthread_sigmask(how, &signals, nullptr); error != 0)
    throw std::system_error(error, std::generic_category(), call);
}

}  // namespace

Interrupted::Interrupted() : std::runtime_error(INTERRUPTED_TEXT) {}

void block_interrupt() { change_mask(SIG_BLOCK, "pthread_sigmask(SIG_BLOCK, SIGINT)"); }

void unblock_interrupt() { change_mask(SIG_UNBLOCK, "pthread_sigmask(SIG_UNBLOCK, SIGINT)"); }

bool interrupt_pending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0)
    throw std::system_error(errno, std::generic_category(), "sigpending");
  return ::sigismember(&pending, SIGINT) == 1;
}

int open_interrupt_descriptor() {
  const sigset_t signals = interrupt_only();
  const int descriptor = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "signalfd(SIGINT)");
  return descriptor;
}

bool take_interrupt(int descriptor) {
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = ::read(descriptor, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // A signalfd gives whole records, so any other count is reported as EIO; errno means something
    // only when read returned -1.
    throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "read(signalfd)");
  }
}

void set_interrupt_stops_long_work(bool enabled) { interrupt_stops_long_work = enabled; }

void stop_long_work_if_interrupted() {
  // The flag is tested first, which spares the system call while it is off. Looking leaves the
  // interrupt pending, so later calls throw again until take_interrupt() reads it.
  if (interrupt_stops_long_work && interrupt_pending()) throw Interrupted();
}

}  // namespace zererir
