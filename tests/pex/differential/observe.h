/* SPDX-License-Identifier: BSD-2-Clause */
/* What the differential test observes of a process, written the same way by the probe (the
   started program) and by the harness (the caller before and after a start), so that the two
   sides of a comparison can be set side by side as text. C, so that the probe stays a small C
   program; Linux's /proc names what a descriptor refers to. */
#ifndef TOLV_TESTS_DIFFERENTIAL_OBSERVE_H
#define TOLV_TESTS_DIFFERENTIAL_OBSERVE_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Descriptors at or above this number are not looked at: no situation opens one there, and the
   harness keeps its own channel to the caller at observe_channel_fd. */
enum { observe_fd_limit = 256, observe_channel_fd = 200 };

/* What descriptor fd refers to and how, into text: "<target> cloexec=<0|1> <r|w|rw>[ append]";
   0 when fd is not open. A pipe's or socket's inode number differs from run to run and is left
   out. Reads /proc by readlink only, so it needs no free descriptor. */
static inline int observe_fd(int fd, char *text, size_t size) {
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0) return 0;
  const int status_flags = fcntl(fd, F_GETFL);
  char link[64];
  char target[1024];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) length = 0;
  target[length] = '\0';
  if (strncmp(target, "pipe:[", 6) == 0) target[4] = '\0';
  if (strncmp(target, "socket:[", 8) == 0) target[6] = '\0';
  const int access = status_flags & O_ACCMODE;
  snprintf(text, size, "%s cloexec=%d %s%s", target, (fd_flags & FD_CLOEXEC) != 0 ? 1 : 0,
           access == O_RDONLY   ? "r"
           : access == O_WRONLY ? "w"
                                : "rw",
           (status_flags & O_APPEND) != 0 ? " append" : "");
  return 1;
}

/* A signal's disposition: "default", "ignored", "handled" (or, for the caller, the handler's
   name through `name_handler`), or "reserved" for a number the C library keeps for itself. */
static inline const char *observe_disposition(int number) {
  struct sigaction action;
  if (sigaction(number, NULL, &action) < 0) return "reserved";
  if (action.sa_handler == SIG_DFL) return "default";
  if (action.sa_handler == SIG_IGN) return "ignored";
  return "handled";
}

/* The blocked signals of the calling thread, as " n n n" (empty when none). */
static inline void observe_mask(char *text, size_t size) {
  sigset_t blocked;
  size_t used = 0;
  text[0] = '\0';
  if (pthread_sigmask(SIG_BLOCK, NULL, &blocked) != 0) {
    snprintf(text, size, "?");
    return;
  }
  for (int number = 1; number <= SIGRTMAX && used + 5 < size; ++number) {
    if (sigismember(&blocked, number) == 1) {
      used += (size_t)snprintf(text + used, size - used, " %d", number);
    }
  }
}

#endif
