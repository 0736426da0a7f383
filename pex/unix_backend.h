/* SPDX-License-Identifier: BSD-2-Clause */
/* The Unix instance of the pipeline's backend table. Full contract: man 3 pex_pipeline_create.
   No process-wide state and no lock; every descriptor it makes is close-on-exec and above 2; no
   handler of the caller's runs in a child; no function is a cancellation point. */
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
