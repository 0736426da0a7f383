// SPDX-License-Identifier: BSD-2-Clause
#include "support/error_text.h"

#include <stdio.h>
#include <string.h>

namespace {

// "undocumented error #" (20) + the widest int (11) + NUL. One per thread, so that threads
// formatting fallback texts at once do not overwrite each other's. Initial-exec: the buffer lies
// in the thread's static block, reached without a call that could allocate (a vfork child
// formats into it too), even when this code is built into a shared object.
thread_local char error_text_buffer[32] __attribute__((tls_model("initial-exec")));

// The C library's own text for the number, read from its constant table; null when it has
// none. Not strerror: glibc's allocates for a number without text, and FreeBSD's formats every
// text into one buffer of the process, which a vfork child must not write.
const char *library_text(int errnum) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  return strerrordesc_np(errnum);
#elif defined(__FreeBSD__)
  return errnum >= 0 && errnum < sys_nerr ? sys_errlist[errnum] : nullptr;
#else
  return strerror(errnum);
#endif
}

}  // namespace

extern "C" const char *error_text(int errnum) {
  if (const char *text = library_text(errnum)) return text;
  // Formatted by hand: sprintf is not async-signal-safe.
  static const char prefix[] = "undocumented error #";
  char digits[12];
  char *start = digits + sizeof digits;
  unsigned magnitude = errnum < 0 ? 0u - static_cast<unsigned>(errnum) : static_cast<unsigned>(errnum);
  do {
    *--start = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (errnum < 0) *--start = '-';
  const size_t length = static_cast<size_t>(digits + sizeof digits - start);
  memcpy(error_text_buffer, prefix, sizeof prefix - 1);
  memcpy(error_text_buffer + sizeof prefix - 1, start, length);
  error_text_buffer[sizeof prefix - 1 + length] = '\0';
  return error_text_buffer;
}
