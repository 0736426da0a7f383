/* SPDX-License-Identifier: BSD-2-Clause */
/* The Unix instance of the pipeline's backend table.
   Threads: distinct pipelines may run on distinct threads at the same time; one pipeline is used
   by one thread at a time. The backend has no process-wide state and takes no lock. It changes
   none of the caller's state: it never assigns environ (the environment goes to the exec), blocks
   signals only in the calling thread and only while it starts a child,
   and makes every descriptor close-on-exec and above 2 (support/descriptors.h), so that a
   child another thread starts meanwhile inherits none of them and a standard descriptor the
   caller closed stays closed. No handler of the caller's runs in a child: the program starts with
   the caller's signal mask and ignored signals, as after an exec. A standard descriptor that a
   stage inherits as it is reaches the program as across an exec: one marked close-on-exec is
   closed there. Waits: an ignored SIGCHLD (SIG_IGN, or SA_NOCLDWAIT) has the system reap children
   by itself, and every wait then fails ("wait", ECHILD). A wait that terminates first sends
   SIGTERM, and SIGKILL when the child has not ended two seconds later on the monotonic clock;
   each signal only right after a check that the child is still unreaped (on Linux through a
   process descriptor). No function is a cancellation point (see pex/pipeline.h). */
#ifndef TOLV_PEX_UNIX_BACKEND_H
#define TOLV_PEX_UNIX_BACKEND_H

#include "pipeline_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Files, pipes, vfork-started children and streams through POSIX calls; constant, stateless,
/// usable from several threads for distinct pipelines.
extern const pex_backend_ops unix_backend;

#ifdef __cplusplus
}
#endif

#endif
