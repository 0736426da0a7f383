// SPDX-License-Identifier: BSD-2-Clause
// Linux, with glibc or musl.
#include "pex/unix_system_private.h"
#include "support/descriptors.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<sys/pidfd.h>)
// glibc 2.36's header declares the calls without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#else
// Older C libraries lack the wrappers; the kernel has had the calls since 5.3 (5.1 for the
// signal), and an older one answers ENOSYS, which leaves the number as the only name. Without
// the numbers at all (not a Linux build) there is no descriptor.
static int pidfd_open(pid_t pid, unsigned flags) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
#else
  (void)pid;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}
static int pidfd_send_signal(int fd, int signal_number, siginfo_t *info, unsigned flags) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal_number, info, flags));
#else
  (void)fd;
  (void)signal_number;
  (void)info;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}
#endif

extern "C" {

#ifdef __GLIBC__
const char unix_default_search_path[] = "/bin:/usr/bin";
const char unix_script_shell_name[] = "/bin/sh";
#else
const char unix_default_search_path[] = "/usr/local/bin:/bin:/usr/bin";
const char unix_script_shell_name[] = "sh";
#endif
const int unix_empty_element_as_dot = 0;

int unix_child_handle_open(pid_t pid) {
  // Close-on-exec from birth, and never on a standard number the caller closed, where another
  // thread's stage would take it for its own.
  return descriptor_above_standard(pidfd_open(pid, 0));
}

int unix_child_signal(int handle, pid_t pid, int signal_number) {
  return handle >= 0 ? pidfd_send_signal(handle, signal_number, nullptr, 0)
                     : kill(pid, signal_number);
}

void unix_child_handle_close(int handle) {
  if (handle >= 0) close(handle);
}

}  // extern "C"
