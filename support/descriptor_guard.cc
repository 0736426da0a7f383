// SPDX-License-Identifier: BSD-2-Clause
#include "support/descriptor_guard.h"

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

// fd when it is above 2; else a close-on-exec duplicate above 2, and fd is closed. -1 with errno
// when fd is -1 or cannot be moved (then it is closed too).
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close_keeping_errno(fd);
  return moved;
}

}  // namespace

extern "C" {

int descriptor_open(const char *name, int flags) {
  // A call that fails must leave the file as it found it. So truncation waits until the
  // descriptor is in place, and a file this call creates is known as such (O_EXCL first), to
  // be removed if the call then fails.
  const bool truncate = (flags & O_TRUNC) != 0;
  flags = (flags & ~O_TRUNC) | O_CLOEXEC;
  bool created = false;
  int fd = -1;
  if ((flags & (O_CREAT | O_EXCL)) == O_CREAT) {
    // Another process may remove or create the file between the two opens: a few rounds.
    for (int round = 0; round < 3; ++round) {
      fd = open(name, flags | O_EXCL, 0666);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;
      fd = open(name, flags & ~O_CREAT);
      if (fd >= 0 || errno != ENOENT) break;
      // A symbolic link to nothing: O_EXCL refuses it, and only a plain create makes the file it
      // names, as an open with O_CREAT would. That file is not known by name here, so it stays
      // if the call then fails.
      struct stat link_info;
      if (lstat(name, &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
        fd = open(name, flags, 0666);
        break;
      }
    }
  } else {
    fd = open(name, flags, 0666);
  }
  fd = above_standard(fd);
  if (fd >= 0 && truncate && !created) {
    // Only a regular file has a length to cut; O_TRUNC leaves others (FIFOs, devices) alone.
    struct stat info;
    if (fstat(fd, &info) < 0 || (S_ISREG(info.st_mode) && ftruncate(fd, 0) < 0)) {
      close_keeping_errno(fd);
      fd = -1;
    }
  }
  if (fd < 0 && created) {
    const int saved = errno;
    unlink(name);
    errno = saved;
  }
  return fd;
}

int descriptor_pipe_flags(int fds[2], int flags) {
  int made[2];
  if (pipe2(made, O_CLOEXEC | flags) < 0) return -1;
  const int read_end = above_standard(made[0]);
  if (read_end < 0) {
    close_keeping_errno(made[1]);
    return -1;
  }
  const int write_end = above_standard(made[1]);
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
  const int fd = above_standard(made);
  if (fd < 0) {
    const int saved = errno;
    unlink(name_template);
    errno = saved;
  }
  return fd;
}

}  // extern "C"
