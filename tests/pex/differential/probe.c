/* SPDX-License-Identifier: BSD-2-Clause */
/* The program the differential test starts, through the library and through the system's own
   calls. It writes what it was started with into the file named by its last argument: its
   arguments, its whole environment, every open descriptor below observe_fd_limit with what it
   refers to and its close-on-exec mark, the disposition of every signal, the signal mask, the
   working directory and the umask. A script started before it (tests/pex/differential
   scripts) leaves the shell's own argument vector in "<report>.shell", which goes into the
   report too. Everything is gathered before the report is opened, so that the report's own
   descriptor is not among what it reports. Its standard descriptors may be closed; it writes
   nothing to them. Exit status 42 after a report, 3 without. Linked statically, so that it
   starts even when no descriptor is free for a dynamic loader. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "observe.h"

extern char **environ;

static char *report_text;
static size_t report_length, report_room;

static void add(const char *text, size_t length) {
  if (report_length + length + 1 > report_room) {
    report_room = (report_length + length + 1) * 2;
    report_text = realloc(report_text, report_room);
    if (report_text == NULL) exit(3);
  }
  memcpy(report_text + report_length, text, length);
  report_length += length;
  report_text[report_length] = '\0';
}

static void add_text(const char *text) { add(text, strlen(text)); }

/* Bytes outside printable ASCII, and the backslash, as \xNN: one line per value. */
static void add_escaped(const char *value, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = (unsigned char)value[i];
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      add_text(escape);
    } else {
      add((const char *)&value[i], 1);
    }
  }
}

static void add_line(const char *key, const char *value, size_t length) {
  add_text(key);
  add_text("\t");
  add_escaped(value, length);
  add_text("\n");
}

int main(int argc, char **argv) {
  if (argc < 2) return 3;
  char key[64];
  char value[2048];

  snprintf(value, sizeof value, "%d", argc);
  add_line("argc", value, strlen(value));
  for (int i = 0; i < argc; ++i) {
    snprintf(key, sizeof key, "argv.%d", i);
    add_line(key, argv[i], strlen(argv[i]));
  }
  int count = 0;
  for (char **entry = environ; entry != NULL && *entry != NULL; ++entry, ++count) {
    snprintf(key, sizeof key, "env.%03d", count);
    add_line(key, *entry, strlen(*entry));
  }
  snprintf(value, sizeof value, "%d", count);
  add_line("envc", value, strlen(value));
  for (int fd = 0; fd < observe_fd_limit; ++fd) {
    if (!observe_fd(fd, value, sizeof value)) continue;
    snprintf(key, sizeof key, "fd.%03d", fd);
    add_line(key, value, strlen(value));
  }
  for (int number = 1; number <= SIGRTMAX; ++number) {
    snprintf(key, sizeof key, "sig.%02d", number);
    const char *disposition = observe_disposition(number);
    add_line(key, disposition, strlen(disposition));
  }
  observe_mask(value, sizeof value);
  add_line("mask", value, strlen(value));
  if (getcwd(value, sizeof value) == NULL) snprintf(value, sizeof value, "? %d", errno);
  add_line("cwd", value, strlen(value));
  const mode_t mask = umask(0);
  umask(mask);
  snprintf(value, sizeof value, "%03o", (unsigned)mask);
  add_line("umask", value, strlen(value));

  /* The caller may have left no descriptor free: this process's own limit may rise again. */
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const char *report = argv[argc - 1];
  char shell_name[4096];
  snprintf(shell_name, sizeof shell_name, "%s.shell", report);
  FILE *shell = fopen(shell_name, "re");
  if (shell != NULL) {
    const size_t got = fread(value, 1, sizeof value, shell);
    fclose(shell);
    add_line("shell", value, got);
  }
  FILE *out = fopen(report, "we");
  if (out == NULL) return 3;
  const int written = fwrite(report_text, 1, report_length, out) == report_length;
  if (fclose(out) != 0 || !written) return 3;
  return 42;
}
