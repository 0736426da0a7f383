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
   starts: no thread may change the environment (setenv, putenv) meanwhile, as with execvp.
   Standard descriptors: a stage that inherits one of the caller's (input 0 for a first stage,
   output 1 for a final stage without an output file, error 2 without an error file or pipe)
   gets it as an exec hands it on. One marked close-on-exec, by the caller or by other code that
   opened a file close-on-exec onto a closed standard number, is closed in the program, as any
   other marked descriptor is; clear the mark to pass it on.
   Children: an ignored SIGCHLD (SIG_IGN, or SA_NOCLDWAIT) has the system reap every child by
   itself, so every wait fails ("wait", ECHILD) and no status is known: restore its default
   action before running stages. Release ends children not waited for one after the other: SIGTERM,
   then SIGKILL when the child is still there two seconds later (SIGTERM may be ignored), so up
   to two seconds for each such child. */

/// A new pipeline bound to the backend; never null.
pex_pipeline *pex_pipeline_create(int creation_flags, const char *program_name,
                                  const char *temp_name_base, const pex_backend_ops *backend_ops);
/// pex_pipeline_create with unix_backend.
pex_pipeline *pex_pipeline_create_unix(int creation_flags, const char *program_name,
                                       const char *temp_name_base);
/// Starts one stage; environment is a replacement name=value vector, or null to inherit. With
/// PEX_PATH_SEARCH the program is looked up along the PATH of the environment the child gets:
/// the replacement's, else the caller's, by one rule (FreeBSD's execvp's: elements that cannot
/// lead to the program, a symbolic-link loop or a path too long among them, are passed over).
/// Without PATH the default that the system's execvp takes when PATH is unset is searched
/// (glibc: "/bin:/usr/bin"; FreeBSD: _PATH_DEFPATH).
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
/// One final stage on a fresh Unix pipeline: started, waited for, released.
const char *pex_run_once(int stage_flags, const char *program_path, char *const *arguments,
                         const char *program_name, const char *output_name, const char *errname,
                         int *wait_status, int *error_number);

#ifdef __cplusplus
}
#endif

#endif
