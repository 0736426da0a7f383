/* SPDX-License-Identifier: BSD-2-Clause */
/* No call of the pipeline library is a cancellation point: each disables cancellation for its
   whole length, as posix_spawn does, so that a cancellation request is acted on only after the
   call has returned, with every descriptor, child and file it made accounted for. A cancellation
   acted on inside a start would also unwind the caller's stack from the vfork child. Not
   installed. */
#ifndef TOLV_PEX_CANCELLATION_PRIVATE_H
#define TOLV_PEX_CANCELLATION_PRIVATE_H

#ifdef __cplusplus
#include <pthread.h>

namespace tolv {

/// Cancellation disabled in the calling thread for as long as it lives; the caller's state comes
/// back afterwards, and a request made meanwhile stays pending.
class cancellation_off {
 public:
  cancellation_off() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &caller_state_); }
  ~cancellation_off() { pthread_setcancelstate(caller_state_, nullptr); }
  cancellation_off(const cancellation_off &) = delete;
  cancellation_off &operator=(const cancellation_off &) = delete;

 private:
  int caller_state_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace tolv
#endif

#endif
