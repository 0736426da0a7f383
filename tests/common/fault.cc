// SPDX-License-Identifier: BSD-2-Clause
#include "fault.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fault {
namespace {

// Plain static data only: the wrappers also run in vfork children, where nothing may allocate.
struct State {
  // False after reset and until arm; should_fail lets every call through while it is false.
  bool armed;
  // A copy of the test's rule whose skip and times should_fail counts down in place, so the Rule
  // the test passed to arm is never changed.
  Rule rule;
  // Failures given since the last arm, which zeroes it; read back through injected().
  int injected;
};
State states[call_count];
// Set by arm and trace. A vfork child runs in this same memory, so comparing getpid() with it is
// the only way to tell the child from the test process.
pid_t test_pid;
// Only the first 64 pauses are kept; later ones are counted nowhere.
unsigned sleeps[64];
int sleeps_recorded;
bool tracing;
// Fixed size so that recording never allocates; once 4096 events are stored, further calls go
// unrecorded.
Event events[4096];
int events_recorded;

// Records a call of the test process while tracing is on.
void record(Call call, long result, int argument) {
  // Calls from a vfork child are dropped here, since the child shares this array and would
  // interleave its calls with the test's.
  if (!tracing || getpid() != test_pid || events_recorded == 4096) return;
  events[events_recorded++] = Event{call, result, argument};
}

}  // namespace

// Also takes the caller's process id, so arm must run in the test process before any child starts.
// Otherwise where-rules would treat the test itself as the child.
void arm(Call call, Rule rule) {
  test_pid = getpid();
  states[call].armed = true;
  states[call].rule = rule;
  states[call].injected = 0;
}

void reset() {
  // State{} value-initialises, leaving armed false, injected 0 and the Rule defaults (times -1, fd
  // -1, short_to -1).
  for (State &state : states) state = State{};
  sleeps_recorded = 0;
  tracing = false;
  events_recorded = 0;
}

void trace(bool on) {
  test_pid = getpid();
  // Turning tracing on starts a fresh record; turning it off keeps the events so the test can read
  // them afterwards.
  if (on) events_recorded = 0;
  tracing = on;
}
int traced_count() { return events_recorded; }
// The index is not checked; it must lie in 0 to traced_count() - 1.
Event traced(int index) { return events[index]; }

int injected(Call call) { return states[call].injected; }
int sleep_count() { return sleeps_recorded; }
unsigned sleep_seconds(int index) { return sleeps[index]; }

// Whether this call fails; sets errno when it does. Async-signal-safe.
static bool should_fail(Call call, int fd) {
  State &state = states[call];
  if (!state.armed) return false;
  const Rule &rule = state.rule;
  // Wrappers for calls without a descriptor pass -1, so a rule with fd set never fails pipe,
  // malloc or the other calls that pass -1.
  if (rule.fd >= 0 && fd != rule.fd) return false;
  if (rule.where != anywhere) {
    const bool in_child = getpid() != test_pid;
    // For example, with where = child_only in the test process, in_child is false and true !=
    // false, so the call passes through.
    if ((rule.where == child_only) != in_child) return false;
  }
  // Skipped calls use up skip before times is looked at. With skip = 2 and times = 1, the first
  // two matching calls succeed, the third fails and all later ones succeed.
  if (state.rule.skip > 0) {
    --state.rule.skip;
    return false;
  }
  // A count of 0 means the failures are used up. -1 is never decremented, so such a rule fails
  // every matching call.
  if (rule.times == 0) return false;
  if (state.rule.times > 0) --state.rule.times;
  ++state.injected;
  // errno is set before the wrapper returns its failure value, so the caller sees the rule's error
  // as if the system had reported it.
  errno = rule.error;
  return true;
}

}  // namespace fault

using fault::should_fail;

extern "C" {

int __real_pipe2(int fds[2], int flags);
int __real_pipe(int fds[2]);
int __real_dup2(int from, int to);
int __real_close(int fd);
ssize_t __real_write(int fd, const void *data, size_t size);
ssize_t __real_read(int fd, void *data, size_t size);
pid_t __real_waitpid(pid_t pid, int *status, int options);
pid_t __real_wait4(pid_t pid, int *status, int options, struct rusage *usage);
int __real_kill(pid_t pid, int signal);
int __real_mkstemps(char *name, int suffix_length);
int __real_mkostemps(char *name, int suffix_length, int flags);
int __real_sigaction(int signal, const struct sigaction *action, struct sigaction *old);
int __real_sigprocmask(int how, const sigset_t *set, sigset_t *old);
int __real_pthread_sigmask(int how, const sigset_t *set, sigset_t *old);
int __real_execv(const char *path, char *const *arguments);
int __real_execvp(const char *file, char *const *arguments);
int __real_execve(const char *path, char *const *arguments, char *const *environment);
char *__real_strerror(int errnum);
int __real_open(const char *path, int flags, ...);
int __real_fcntl(int fd, int command, ...);
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
char *__real_strdup(const char *text);
FILE *__real_fdopen(int fd, const char *mode);
int __real_nanosleep(const struct timespec *request, struct timespec *left);
#ifdef __linux__
int __real_pidfd_open(pid_t pid, unsigned flags);
int __real_pidfd_send_signal(int fd, int signal, siginfo_t *info, unsigned flags);
#endif

// Called from fault_vfork.S before it jumps to the real vfork, so that vfork returns straight
// into its caller.
int tolv_fault_vfork_should_fail(void) { return should_fail(fault::vfork_call, -1); }
int tolv_fault_vfork_fail(void) { return -1; }

// Never sleeps and always reports no time left, so tests that exercise retry pauses run at full
// speed while the requested seconds are kept for checks.
unsigned int __wrap_sleep(unsigned int seconds) {
  if (fault::sleeps_recorded < 64) fault::sleeps[fault::sleeps_recorded++] = seconds;
  return 0;
}

int __wrap_pipe2(int fds[2], int flags) {
  return should_fail(fault::pipe2_call, -1) ? -1 : __real_pipe2(fds, flags);
}
int __wrap_pipe(int fds[2]) { return should_fail(fault::pipe_call, -1) ? -1 : __real_pipe(fds); }
// dup2 is matched on its target descriptor, so a rule with fd = 1 fails only redirections onto
// standard output.
int __wrap_dup2(int from, int to) {
  return should_fail(fault::dup2_call, to) ? -1 : __real_dup2(from, to);
}
int __wrap_close(int fd) { return should_fail(fault::close_call, fd) ? -1 : __real_close(fd); }
// A matching call with short_to set moves fewer bytes instead of failing.
static size_t shortened(fault::Call call, size_t size) {
  // Only called when short_to is not negative, so the cast keeps its value. With short_to = 3, a
  // 10-byte write moves 3 bytes and a 2-byte one moves 2.
  const int limit = fault::states[call].rule.short_to;
  return static_cast<size_t>(limit) < size ? static_cast<size_t>(limit) : size;
}
ssize_t __wrap_write(int fd, const void *data, size_t size) {
  if (!should_fail(fault::write_call, fd)) return __real_write(fd, data, size);
  // A negative short_to means a real failure. Otherwise the matching call still goes to the
  // system, only with a smaller size.
  if (fault::states[fault::write_call].rule.short_to < 0) return -1;
  return __real_write(fd, data, shortened(fault::write_call, size));
}
ssize_t __wrap_read(int fd, void *data, size_t size) {
  if (!should_fail(fault::read_call, fd)) return __real_read(fd, data, size);
  if (fault::states[fault::read_call].rule.short_to < 0) return -1;
  return __real_read(fd, data, shortened(fault::read_call, size));
}
// Recorded after the call, so the event holds the result the caller actually got, real or
// injected, with the options as its argument.
pid_t __wrap_waitpid(pid_t pid, int *status, int options) {
  const pid_t result =
      should_fail(fault::waitpid_call, -1) ? -1 : __real_waitpid(pid, status, options);
  fault::record(fault::waitpid_call, result, options);
  return result;
}
pid_t __wrap_wait4(pid_t pid, int *status, int options, struct rusage *usage) {
  const pid_t result =
      should_fail(fault::wait4_call, -1) ? -1 : __real_wait4(pid, status, options, usage);
  fault::record(fault::wait4_call, result, options);
  return result;
}
int __wrap_kill(pid_t pid, int signal) {
  const int result = should_fail(fault::kill_call, -1) ? -1 : __real_kill(pid, signal);
  fault::record(fault::kill_call, result, signal);
  return result;
}
// Never armed; only traced, with 0 as its argument, so tests can see where pauses fall among waits
// and signals.
int __wrap_nanosleep(const struct timespec *request, struct timespec *left) {
  const int result = __real_nanosleep(request, left);
  fault::record(fault::nanosleep_call, result, 0);
  return result;
}
#ifdef __linux__
int __wrap_pidfd_open(pid_t pid, unsigned flags) {
  return should_fail(fault::pidfd_open_call, -1) ? -1 : __real_pidfd_open(pid, flags);
}
int __wrap_pidfd_send_signal(int fd, int signal, siginfo_t *info, unsigned flags) {
  const int result = should_fail(fault::pidfd_send_signal_call, -1)
                         ? -1
                         : __real_pidfd_send_signal(fd, signal, info, flags);
  fault::record(fault::pidfd_send_signal_call, result, signal);
  return result;
}
#endif
int __wrap_mkstemps(char *name, int suffix_length) {
  return should_fail(fault::mkstemps_call, -1) ? -1 : __real_mkstemps(name, suffix_length);
}
int __wrap_mkostemps(char *name, int suffix_length, int flags) {
  return should_fail(fault::mkostemps_call, -1) ? -1
                                                : __real_mkostemps(name, suffix_length, flags);
}
int __wrap_sigaction(int signal, const struct sigaction *action, struct sigaction *old) {
  return should_fail(fault::sigaction_call, signal) ? -1 : __real_sigaction(signal, action, old);
}
int __wrap_sigprocmask(int how, const sigset_t *set, sigset_t *old) {
  return should_fail(fault::sigprocmask_call, -1) ? -1 : __real_sigprocmask(how, set, old);
}
// pthread_sigmask returns its error number instead of setting errno.
int __wrap_pthread_sigmask(int how, const sigset_t *set, sigset_t *old) {
  return should_fail(fault::pthread_sigmask_call, -1) ? errno : __real_pthread_sigmask(how, set, old);
}
int __wrap_execv(const char *path, char *const *arguments) {
  return should_fail(fault::execv_call, -1) ? -1 : __real_execv(path, arguments);
}
int __wrap_execvp(const char *file, char *const *arguments) {
  return should_fail(fault::execvp_call, -1) ? -1 : __real_execvp(file, arguments);
}
int __wrap_execve(const char *path, char *const *arguments, char *const *environment) {
  return should_fail(fault::execve_call, -1) ? -1 : __real_execve(path, arguments, environment);
}
char *__wrap_strerror(int errnum) {
  // A matching rule yields null whatever its error field says.
  return should_fail(fault::strerror_call, -1) ? nullptr : __real_strerror(errnum);
}
FILE *__wrap_fdopen(int fd, const char *mode) {
  return should_fail(fault::fdopen_call, fd) ? nullptr : __real_fdopen(fd, mode);
}
// The mode is fetched only when O_CREAT is set, because only then does the caller pass a third
// argument. Without it, 0 is passed on.
int __wrap_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return should_fail(fault::open_call, -1) ? -1 : __real_open(path, flags, mode);
}
int __wrap_fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  return should_fail(fault::fcntl_call, fd) ? -1 : __real_fcntl(fd, command, argument);
}

// A matching rule makes the allocation return null with the rule's errno, as a real exhausted
// allocator would.
void *__wrap_malloc(size_t size) {
  return should_fail(fault::malloc_call, -1) ? nullptr : __real_malloc(size);
}
void *__wrap_calloc(size_t count, size_t size) {
  return should_fail(fault::calloc_call, -1) ? nullptr : __real_calloc(count, size);
}
void *__wrap_realloc(void *block, size_t size) {
  return should_fail(fault::realloc_call, -1) ? nullptr : __real_realloc(block, size);
}
char *__wrap_strdup(const char *text) {
  return should_fail(fault::strdup_call, -1) ? nullptr : __real_strdup(text);
}

}  // extern "C"
