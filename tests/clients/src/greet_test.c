/* SPDX-License-Identifier: BSD-2-Clause */
/* The project's own test: the library capitalises ASCII letters and nothing else. */
#include <string.h>

#include "greet.h"

int main(void) {
  char text[] = "hello, Archive 1.a";
  shout_text(text);
  return strcmp(text, "HELLO, ARCHIVE 1.A") == 0 ? 0 : 1;
}
