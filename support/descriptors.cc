// SPDX-License-Identifier: BSD-2-Clause
#include "support/descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes without disturbing errno.
void close_keeping_errno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

}  // namespace

extern "C" {

int descriptor_above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close_keeping_errno(fd);
  return moved;
}

int descriptor_open(const char *name, int flags) {
  // A call that fails must not have emptied the file: truncation waits until the descriptor is
  // in place. (A file the open created stays, empty, when the move then fails: telling it from
  // one that was there would take an exclusive create first, which does not follow a symbolic
  // link to nothing as a plain create does.)
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = descriptor_above_standard(open(name, (flags & ~O_TRUNC) | O_CLOEXEC, 0666));
  if (fd >= 0 && truncate) {
    // Only a regular file has a length to cut; O_TRUNC leaves others (FIFOs, devices) alone.
    struct stat info;
    if (fstat(fd, &info) < 0 || (S_ISREG(info.st_mode) && ftruncate(fd, 0) < 0)) {
      close_keeping_errno(fd);
      fd = -1;
    }
  }
  return fd;
}

int descriptor_pipe_flags(int fds[2], int flags) {
  int made[2];
  if (pipe2(made, O_CLOEXEC | flags) < 0) return -1;
  const int read_end = descriptor_above_standard(made[0]);
  if (read_end < 0) {
    close_keeping_errno(made[1]);
    return -1;
  }
  const int write_end = descriptor_above_standard(made[1]);
  if (write_end < 0) {
    close_keeping_errno(read_end);
    return -1;
  }
  fds[0] = read_end;
  fds[1] = write_end;
  return 0;
}

int descriptor_pipe(int fds[2]) { return descriptor_pipe_flags(fds, 0); }

int descriptor_mkostemps(char *name_template, int suffix_length) {
  const int made = mkostemps(name_template, suffix_length, O_CLOEXEC);
  if (made < 0) return -1;
  const int fd = descriptor_above_standard(made);
  if (fd < 0) {
    const int saved = errno;
    unlink(name_template);
    errno = saved;
  }
  return fd;
}

}  // extern "C"
