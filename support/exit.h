/* SPDX-License-Identifier: BSD-2-Clause */
/* Ending the program through an optional cleanup hook.
   Full contract: man 3 must_malloc. */
#ifndef TOLV_SUPPORT_EXIT_H
#define TOLV_SUPPORT_EXIT_H

#ifdef __cplusplus
extern "C" {
#endif

/// Called by exit_program, with the status it is about to exit with, before the C library's exit.
typedef void (*exit_cleanup_fn)(int status);

/// Installed by a program that wants cleanup at exit (before starting threads); null by default.
extern exit_cleanup_fn exit_cleanup_hook;

/// Runs exit_cleanup_hook once when set (clearing it first), then the C library's exit(status).
void exit_program(int status) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
