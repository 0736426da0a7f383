/* SPDX-License-Identifier: BSD-2-Clause */
/* Running programs as a pipeline of child processes. */
#ifndef TOLV_PEX_PIPELINE_H
#define TOLV_PEX_PIPELINE_H

#include "pipeline_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Run operations return null on success, or a constant message naming the failed step (never
   freed) with the system's error number, or 0, stored through error_number.
   Threads: distinct pipelines may run on distinct threads at the same time; one pipeline is used
   by one thread at a time. A stage that inherits the caller's environment reads environ as it
   starts: no thread may change the environment (setenv, putenv) meanwhile, as with execvp. A null
   environ (clearenv may leave one) is an empty environment: no variables, and the default path.
   Cancellation: no call of the library (this header's, pex/streams.h's, the backend's) is a
   cancellation point. Each runs with cancellation disabled, as posix_spawn does, and a request
   made meanwhile is acted on at the caller's next cancellation point, after the call has
   returned with everything it made accounted for. A thread waiting in pex_collect_statuses,
   pex_get_status, pex_release or pex_run_once cannot be cancelled until its children end.
   Standard descriptors: a stage that inherits one of the caller's (input 0 for a first stage,
   output 1 for a final stage without an output file, error 2 without an error file or pipe)
   gets it as an exec hands it on. One marked close-on-exec, by the caller or by other code that
   opened a file close-on-exec onto a closed standard number, is closed in the program, as any
   other marked descriptor is; clear the mark to pass it on. With PEX_ERR_TO_OUT, 2 becomes a copy
   of what the program will have as 1, mark included.
   Children: an ignored SIGCHLD (SIG_IGN, or SA_NOCLDWAIT) has the system reap every child by
   itself, so every wait fails ("wait", ECHILD) and no status is known: restore its default
   action before running stages. Release ends children not waited for one after the other:
   SIGTERM, then SIGKILL when the child is still there two seconds later on the monotonic clock
   (signals that cut the pauses short do not shorten it), so up to two seconds for each such
   child. Each signal follows right after a check that the child is still unreaped; on Linux it
   goes through a process descriptor (pidfd), which names the child for good, so a child reaped
   elsewhere is never signalled. Elsewhere (FreeBSD), a child reaped by another thread in the
   moment between the check and the signal leaves its number free for reuse for that moment.
   Where this differs from posix_spawn and execvp, on purpose: doc/spawn-departures.md. */

/// A new pipeline bound to the backend; never null.
pex_pipeline *pex_pipeline_create(int creation_flags, const char *program_name,
                                  const char *temp_name_base, const pex_backend_ops *backend_ops);
/// pex_pipeline_create with unix_backend.
pex_pipeline *pex_pipeline_create_unix(int creation_flags, const char *program_name,
                                       const char *temp_name_base);
/// Starts one stage; environment is a replacement name=value vector, or null to inherit. With
/// PEX_PATH_SEARCH a name without a slash is looked up along the PATH of the environment the
/// child gets (the replacement's, else the caller's), by one rule on every system: an empty
/// element is the working directory, as the system's execvp takes it (glibc, musl: the bare
/// name; FreeBSD: "./name"); a file the system cannot run goes to /bin/sh (started as "/bin/sh"
/// on glibc, "sh" elsewhere, as their execvp does), and the search ends there; elements that fail
/// with ENOENT, ENOTDIR, ESTALE, ENODEV, ETIMEDOUT, ELOOP or ENAMETOOLONG are passed over, and
/// so is a denied one (EACCES), which is remembered; any other error ends the search with it.
/// When every element was passed over the error is EACCES if a candidate was denied, else
/// ENOENT. Without PATH the default that the system's execvp takes is searched (glibc:
/// "/bin:/usr/bin"; musl: "/usr/local/bin:/bin:/usr/bin"; FreeBSD: _PATH_DEFPATH).
/// Output and error files are opened by the caller before the start: with no descriptor free,
/// that open fails (EMFILE), where posix_spawn's open action would close the target first. A
/// start that fails when not even the child's report channel could be made (no descriptor free)
/// is not reported as a failure: the child writes "<program_name>: error trying to exec
/// '<program>': <step>: <error text>" on its descriptor 2 and exits with status 255 (254 when
/// it cannot write that line).
/// A stage that fails once its input is chosen leaves nothing for later stages to read: on the
/// caller's standard input (a non-final first stage, nothing attached) the pipeline is as before
/// and the stage may be run again; after any other input, which it has used up, the pipeline is
/// complete (later stages fail with "pipeline already complete"; pex_take_output gives null).
const char *pex_run_stage_env(pex_pipeline *pipeline, int stage_flags, const char *program_path,
                              char *const *arguments, char *const *environment,
                              const char *output_name, const char *errname, int *error_number);
/// pex_run_stage_env inheriting the caller's environment.
const char *pex_run_stage(pex_pipeline *pipeline, int stage_flags, const char *program_path,
                          char *const *arguments, const char *output_name, const char *errname,
                          int *error_number);
/// A stage's output file name: requested_name itself, or a new string the caller owns; null
/// only when a name made from temp_name_base cannot be created.
const char *pex_stage_output_name(pex_pipeline *pipeline, int stage_flags,
                                  const char *requested_name);
/// Waits for every child not yet waited for (SIGTERM first with kill_first); 1 when all waits
/// succeeded, else 0 with the last failure's message and error number.
int pex_collect_statuses(pex_pipeline *pipeline, int kill_first, const char **error_message,
                         int *error_number);
/// Copies wanted_count raw wait statuses (0 beyond child_count); 1, or 0 when a wait failed.
int pex_get_status(pex_pipeline *pipeline, int wanted_count, int *status_vector);
/// Closes what the pipeline holds, terminates and reaps children never waited for, deletes its
/// registered files and frees it.
void pex_release(pex_pipeline *pipeline);
/// One final stage on a fresh Unix pipeline: started, waited for, released. A failed wait gives
/// "pex_get_status failed" with the wait's error number (ECHILD under an ignored SIGCHLD).
const char *pex_run_once(int stage_flags, const char *program_path, char *const *arguments,
                         const char *program_name, const char *output_name, const char *errname,
                         int *wait_status, int *error_number);

#ifdef __cplusplus
}
#endif

#endif
