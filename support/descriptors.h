/* SPDX-License-Identifier: BSD-2-Clause */
/* Descriptors that the library makes: close-on-exec from the start and never on 0, 1 or 2.
   A new descriptor takes the lowest free number, so with a standard descriptor closed by the
   caller it lands there until it is moved above 2. Being close-on-exec all the while, it never
   reaches a program that another thread starts meanwhile: that program's exec closes it, as it
   closes every marked descriptor, on a standard number or not. No lock is taken: descriptors are
   made by any number of threads at once, and a process forked meanwhile inherits nothing held.
   Threads: every function may be called from any thread; none may be called in a vfork child. */
#ifndef TOLV_SUPPORT_DESCRIPTORS_H
#define TOLV_SUPPORT_DESCRIPTORS_H

#ifdef __cplusplus
extern "C" {
#endif

/// fd itself when it is above 2 (or -1); else a close-on-exec duplicate above 2, fd closed; -1
/// with errno, fd closed, when it cannot be moved. For a close-on-exec descriptor from elsewhere.
int descriptor_above_standard(int fd);
/// open(name, flags | O_CLOEXEC, 0666), moved above 2; -1 with errno, nothing left open. A
/// failed call empties no file (O_TRUNC is applied only once the descriptor is in place); a file
/// it created may stay, empty.
int descriptor_open(const char *name, int flags);
/// pipe2(fds, O_CLOEXEC), both ends above 2; 0, or -1 with errno and nothing left open.
int descriptor_pipe(int fds[2]);
/// descriptor_pipe with further pipe2 flags (O_NONBLOCK) on both ends.
int descriptor_pipe_flags(int fds[2], int flags);
/// mkostemps(name_template, suffix_length, O_CLOEXEC), moved above 2; -1 with errno, and then
/// no file is left under the name the template became.
int descriptor_mkostemps(char *name_template, int suffix_length);

#ifdef __cplusplus
}
#endif

#endif
