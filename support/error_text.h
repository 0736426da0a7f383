/* SPDX-License-Identifier: BSD-2-Clause */
/* Printable text of a system error number.
   Threads: the library text is a constant of the C library's table; the fallback text is
   formatted in a buffer of the calling thread's own. */
#ifndef TOLV_SUPPORT_ERROR_TEXT_H
#define TOLV_SUPPORT_ERROR_TEXT_H

#ifdef __cplusplus
extern "C" {
#endif

/// The C library's text for errnum (its untranslated table: glibc strerrordesc_np, FreeBSD
/// sys_errlist), or "undocumented error #<errnum>" in a per-thread buffer when it has none
/// (valid until the thread's next fallback). Never fails. With glibc 2.32 or later and on
/// FreeBSD it never allocates and writes nothing shared, so a vfork child may call it; on other
/// systems it takes strerror's text, with whatever strerror does there.
const char *error_text(int errnum);

#ifdef __cplusplus
}
#endif

#endif
