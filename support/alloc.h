/* SPDX-License-Identifier: BSD-2-Clause */
/* Allocation that never returns null, and the out-of-memory report.
   Full contract: man 3 must_malloc. */
#ifndef TOLV_SUPPORT_ALLOC_H
#define TOLV_SUPPORT_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// malloc(size), 0 taken as 1; never null: on failure, reports and exits with 1.
void *must_malloc(size_t size) __attribute__((malloc, returns_nonnull));
/// calloc(count, size), a 0 count or size taking both as 1; never null.
void *must_calloc(size_t count, size_t size) __attribute__((malloc, returns_nonnull));
/// realloc(block, size) (malloc for a null block), 0 taken as 1; never null.
void *must_realloc(void *block, size_t size) __attribute__((returns_nonnull));
/// A heap copy of the text; never null.
char *must_strdup(const char *text) __attribute__((malloc, returns_nonnull));

/// Name put in front of the report (kept, not copied; call before starting threads).
void set_error_program_name(const char *name);
/// Prints the out-of-memory report for `size` bytes and ends with exit_program(1).
void report_alloc_failure(size_t size) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
