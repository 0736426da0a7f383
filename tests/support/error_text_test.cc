// SPDX-License-Identifier: BSD-2-Clause
#include "support/error_text.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include "common/fault.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#define TOLV_COUNT_HEAP 1
#endif

namespace {

TEST(ErrorText, IsTheLibraryTextWhenThereIsOne) {
  for (int errnum : {ENOENT, EACCES, E2BIG, EBADF, 0}) {
    SCOPED_TRACE(errnum);
    EXPECT_STREQ(strerror(errnum), error_text(errnum));
  }
}

TEST(ErrorText, FallsBackToTheNumberForNumbersWithoutText) {
  // Numbers that no system gives a text; the C library's own fallback ("Unknown error ...")
  // is not used, since some C libraries allocate for it.
  struct Case {
    int errnum;
    const char *expected;
  } cases[] = {
      {12345, "undocumented error #12345"},
      {-7, "undocumented error #-7"},
      {INT_MIN, "undocumented error #-2147483648"},
      {INT_MAX, "undocumented error #2147483647"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_STREQ(c.expected, error_text(c.errnum));
  }
}

#if defined(__GLIBC__) || defined(__FreeBSD__)
TEST(ErrorText, NeverCallsStrerror) {
  // glibc's strerror allocates for a number without text, and FreeBSD's formats every text in
  // one buffer of the process: neither may happen in a vfork child. The texts come from the C
  // library's constant table instead. (The seam counts strerror calls; heap figures cannot
  // show an allocation that the allocator serves from a cache of freed blocks.)
  fault::Scope guard;
  fault::arm(fault::strerror_call, {});
  for (int errnum : {ENOENT, EACCES, 0, 12345, -7, INT_MIN}) {
    SCOPED_TRACE(errnum);
    EXPECT_NE(nullptr, error_text(errnum));
  }
  EXPECT_EQ(0, fault::injected(fault::strerror_call));
}
#endif

#ifdef TOLV_COUNT_HEAP
TEST(ErrorText, AllocatesNothing) {
  // What a vfork child asks for after a failed exec: common error numbers, then the fallback.
  // Numbers without a text as well: glibc's strerror allocates for those.
  const size_t before = mallinfo2().uordblks;
  for (int errnum : {ENOENT, EACCES, ENOEXEC, ENOTDIR, ELOOP, E2BIG, 12345, -7, INT_MIN}) {
    error_text(errnum);
  }
  EXPECT_EQ(before, mallinfo2().uordblks);
}
#endif

}  // namespace
