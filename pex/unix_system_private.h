/* SPDX-License-Identifier: BSD-2-Clause */
/* What the Unix backend does differently from one system to the next, so that a start behaves as
   the system's own execvp and kill would there: one source file per system, chosen by the build
   (unix_system_linux.cc; unix_system_other.cc for FreeBSD and the rest). Not installed. */
#ifndef TOLV_PEX_UNIX_SYSTEM_PRIVATE_H
#define TOLV_PEX_UNIX_SYSTEM_PRIVATE_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The list a search walks when the child's environment has no PATH: the system execvp's own.
extern const char unix_default_search_path[];
/// Element 0 of the shell's vector for a file the system cannot run, as its execvp gives it.
extern const char unix_script_shell_name[];
/// Nonzero where execvp takes an empty PATH element as "." (a candidate "./name"); zero where it
/// tries the bare name, relative to the working directory.
extern const int unix_empty_element_as_dot;

/// A descriptor that names the process pid for good, close-on-exec and above 2, or -1 where the
/// system has none or cannot make one. Only meaningful while pid is known to be an unreaped child.
int unix_child_handle_open(pid_t pid);
/// Sends the signal through the handle, or to the number when the handle is -1; 0 or -1.
int unix_child_signal(int handle, pid_t pid, int signal_number);
/// Closes a handle of unix_child_handle_open; nothing for -1.
void unix_child_handle_close(int handle);

#ifdef __cplusplus
}
#endif

#endif
