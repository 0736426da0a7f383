// SPDX-License-Identifier: BSD-2-Clause
#include "support/exit.h"

#include <stdlib.h>

extern "C" {

exit_cleanup_fn exit_cleanup_hook = nullptr;

void exit_program(int status) {
  // The hook runs once: cleared first, so that a hook that itself ends through exit_program (its
  // own allocation failing, say) goes on to the exit instead of calling itself without end.
  const exit_cleanup_fn hook = exit_cleanup_hook;
  exit_cleanup_hook = nullptr;
  if (hook != nullptr) hook(status);
  exit(status);
}

}  // extern "C"
