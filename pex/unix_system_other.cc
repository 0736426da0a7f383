// SPDX-License-Identifier: BSD-2-Clause
// FreeBSD, and other systems without a process descriptor for a child started with vfork
// (FreeBSD's come only from pdfork).
#include "pex/unix_system_private.h"

#include <paths.h>
#include <signal.h>

extern "C" {

#ifdef _PATH_DEFPATH
const char unix_default_search_path[] = _PATH_DEFPATH;
#else
const char unix_default_search_path[] = "/usr/bin:/bin";
#endif
const char unix_script_shell_name[] = "sh";
const int unix_empty_element_as_dot = 1;

int unix_child_handle_open(pid_t) { return -1; }

int unix_child_signal(int, pid_t pid, int signal_number) { return kill(pid, signal_number); }

void unix_child_handle_close(int) {}

}  // extern "C"
