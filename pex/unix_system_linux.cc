// SPDX-License-Identifier: BSD-2-Clause
// Linux, with glibc or musl.
#include "pex/unix_system_private.h"

#include <errno.h>
#include <fcntl.h>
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
// signal), and an older one answers ENOSYS, which leaves the number as the only name.
static int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}
static int pidfd_send_signal(int fd, int signal_number, siginfo_t *info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal_number, info, flags));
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
  // Close-on-exec from birth.
  int handle = pidfd_open(pid, 0);
  if (handle >= 0 && handle <= 2) {
    // Never on a standard number the caller closed, where another thread's stage would take it
    // for its own.
    const int moved = fcntl(handle, F_DUPFD_CLOEXEC, 3);
    close(handle);
    handle = moved;
  }
  return handle;
}

int unix_child_signal(int handle, pid_t pid, int signal_number) {
  return handle >= 0 ? pidfd_send_signal(handle, signal_number, nullptr, 0)
                     : kill(pid, signal_number);
}

void unix_child_handle_close(int handle) {
  if (handle >= 0) close(handle);
}

}  // extern "C"
