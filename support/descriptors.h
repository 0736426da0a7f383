/* SPDX-License-Identifier: BSD-2-Clause */
/* Descriptors that the library makes: close-on-exec from the start and never on 0, 1 or 2, so
   that none reaches a program another thread starts, or lands where a standard one belongs.
   Any thread, no lock; never in a vfork child. Full contract: man 3 descriptor_open. */
#ifndef TOLV_SUPPORT_DESCRIPTORS_H
#define TOLV_SUPPORT_DESCRIPTORS_H

#ifdef __cplusplus
extern "C" {
#endif

/// fd itself when negative or above 2 (flags as they were); else a close-on-exec duplicate
/// above 2, fd closed even when that fails (-1 with errno).
int descriptor_above_standard(int fd);
/// open(name, flags | O_CLOEXEC, 0666), moved above 2; -1 with errno, nothing left open.
/// O_TRUNC is applied afterwards, to a regular file only: a failed call empties no file.
int descriptor_open(const char *name, int flags);
/// pipe2(fds, O_CLOEXEC), both ends above 2; 0, or -1 with errno and nothing left open.
int descriptor_pipe(int fds[2]);
/// descriptor_pipe with further pipe2 flags (O_NONBLOCK) on both ends.
int descriptor_pipe_flags(int fds[2], int flags);
/// mkostemps(name_template, suffix_length, O_CLOEXEC), above 2; -1 with errno, no file left.
int descriptor_mkostemps(char *name_template, int suffix_length);

#ifdef __cplusplus
}
#endif

#endif
