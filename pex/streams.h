/* SPDX-License-Identifier: BSD-2-Clause */
/* Streams between a pipeline and its caller: the first stage's input, the last stage's output,
   the standard-error pipe; and the children's CPU times. Failures are reported through errno,
   EINVAL for a call out of order. Reading the output and the error pipe one after the other can
   block for ever: see the manual for the remedies.
   Full contract: man 3 pex_attach_input_file.
   Threads: as for pipelines (pex/pipeline.h): one thread at a time per pipeline. */
#ifndef TOLV_PEX_STREAMS_H
#define TOLV_PEX_STREAMS_H

#include <stdio.h>

#include "pipeline_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Before the first stage: a write stream to the file the first stage will read (named as a
/// stage's output); the next stage run closes it; the file stays on disk. Null with errno; but
/// when no file can be made in the temporary directory, it aborts as temp_file_create does.
FILE *pex_attach_input_file(pex_pipeline *pipeline, int stage_flags, const char *requested_name);
/// Before the first stage of a PEX_VIA_PIPES pipeline: a write stream over a pipe the first
/// stage reads; the caller closes it to end that input. Null with errno.
FILE *pex_attach_input_pipe(pex_pipeline *pipeline, int binary_mode);
/// After a last stage run without PEX_FINAL_STAGE (waiting for every child first when it wrote
/// a file): a read stream over its output, closed by pex_release; the pipeline is complete.
/// Null with errno on failure, or null with errno untouched when there is nothing to read.
FILE *pex_take_output(pex_pipeline *pipeline, int binary_mode);
/// A read stream over the standard-error pipe of a PEX_STDERR_TO_PIPE stage, closed by
/// pex_release (one it replaces becomes the caller's); later stages may then run. Null with
/// errno on failure, or null with errno untouched when there is no pipe.
FILE *pex_take_error(pex_pipeline *pipeline, int binary_mode);
/// Waits for every child, then copies wanted_count CPU-time records (zeros beyond the
/// children); 1, or 0 when a wait failed, no times are kept or there is no child.
int pex_fetch_times(pex_pipeline *pipeline, int wanted_count, pex_cpu_times *times_vector);

#ifdef __cplusplus
}
#endif

#endif
