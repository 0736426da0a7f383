// SPDX-License-Identifier: BSD-2-Clause
#include "pex/unix_backend.h"
#include "pex/cancellation_private.h"
#include "pex/unix_backend_private.h"
#include "pex/unix_system_private.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/alloc.h"
#include "support/descriptors.h"
#include "support/error_text.h"

extern char **environ;

namespace {

// What a child that cannot run its program tells its parent, in one write of 16 bytes. The step
// is the address of a constant text: valid in the parent, which runs the same image.
struct failure_report {
  const char *step;
  int32_t error_number;
  int32_t unused;
};
static_assert(sizeof(failure_report) == 16, "the report is 16 bytes on the wire");

// Everything the child needs, prepared before vfork: the child itself builds nothing.
struct child_plan {
  int stage_flags;
  const char *program;
  char *const *arguments;
  char *const *environment;  // the replacement, or the caller's environ as the start found it
                             // (never null: a null environ is an empty environment)
  int input, output, error, close_in_child;
  int channel_read, channel_write;  // -1 without a report channel
  const char *program_name;         // may be null
  volatile int child_ran;           // set by the child: vfork shared this memory with it
  int highest_signal;    // handlers are reset from signal 1 up to this one; 0: none, and no
                         // signal is blocked around the start
  sigset_t caller_mask;  // the calling thread's mask, which the program starts with
  // With PEX_PATH_SEARCH, execvp's search, done in the child along the child's own PATH:
  const char *search_path;  // that PATH, or the system's default; null: no search
  char **shell_arguments;   // the shell's name, a slot for the file, the arguments after
                            // element 0
};

void put(int fd, const char *text, bool &failed) {
  if (write(fd, text, text != nullptr ? strlen(text) : 0) < 0) failed = true;
}

// The vfork child. Until it execs or _exits it runs in the caller's memory and on its stack,
// while the caller's other threads may run on: so it calls only async-signal-safe functions,
// never allocates, and writes no memory but its own stack frame, the file slot of
// plan.child_ran, the file slot of plan.shell_arguments and error_text's fallback buffer. It
// moves and closes descriptors, resets handled signals to their default action, restores the
// caller's signal mask, execs, and on failure writes the report or the fallback message and
// leaves with _exit. Every signal is blocked on entry (the parent saw to it), so no handler of
// the caller's can run here; cancellation is disabled, so no cancellation point acts here.
// A standard descriptor inherited as it is keeps its close-on-exec mark, as across any exec.
// Never inlined: in a frame of its own below the parent's, the child cannot reuse a slot of the
// parent's frame that the parent reads after vfork returns.
[[noreturn]] __attribute__((noinline)) void run_child(child_plan &plan) {
  const char *step = nullptr;
  int error_number = 0;
  const int sources[3] = {plan.input, plan.output, plan.error};

  plan.child_ran = 1;
  if (plan.channel_read >= 0) close(plan.channel_read);
  for (int target = 0; target < 3 && step == nullptr; ++target) {
    if (sources[target] == target) continue;
    if (dup2(sources[target], target) < 0) {
      step = "dup2";
      error_number = errno;
    } else if (close(sources[target]) < 0) {
      step = "close";
      error_number = errno;
    }
  }
  if (step == nullptr && plan.close_in_child >= 0 && close(plan.close_in_child) < 0) {
    step = "close";
    error_number = errno;
  }
  if (step == nullptr && (plan.stage_flags & PEX_ERR_TO_OUT) != 0) {
    // The copy is what the program will have as its output: a 1 marked close-on-exec (the
    // caller's, or another thread's that sat on a closed 1 at the vfork) is closed by the exec,
    // and so must its copy be. The child's table is its own: nothing changes 1 meanwhile.
    const int mark = fcntl(1, F_GETFD);
    if (dup2(1, 2) < 0) {
      step = "dup2";
      error_number = errno;
    } else if (mark > 0 && (mark & FD_CLOEXEC) != 0 && fcntl(2, F_SETFD, FD_CLOEXEC) < 0) {
      step = "fcntl";
      error_number = errno;
    }
  }

  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int number = 1; number <= plan.highest_signal && step == nullptr; ++number) {
    // These two can have no handler. A number the C library keeps for itself refuses the
    // question, and has no handler of the caller's either.
    struct sigaction action;
    if (number == SIGKILL || number == SIGSTOP) continue;
    if (sigaction(number, nullptr, &action) < 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    if (sigaction(number, &default_action, nullptr) < 0) {
      step = "sigaction";
      error_number = errno;
    }
  }
  if (step == nullptr && plan.highest_signal > 0 &&
      sigprocmask(SIG_SETMASK, &plan.caller_mask, nullptr) < 0) {
    step = "sigprocmask";
    error_number = errno;
  }

  const bool search = (plan.stage_flags & PEX_PATH_SEARCH) != 0;
  if (step == nullptr && plan.search_path == nullptr) {
    // No search, or a name that is not searched (it has a '/', or is empty): as it is; with a
    // search, a file the system cannot run goes to the shell, as execvp does.
    execve(plan.program, plan.arguments, plan.environment);
    error_number = errno;
    if (search && error_number == ENOEXEC) {
      plan.shell_arguments[1] = const_cast<char *>(plan.program);
      execve("/bin/sh", plan.shell_arguments, plan.environment);
      error_number = errno;
    }
  } else if (step == nullptr) {
    // execvp's search, along the child's PATH, by one rule on every system: an empty element is
    // the working directory (as the system's execvp reads it); a file the system cannot run goes
    // to the shell, and the search ends there; an element that cannot lead to the file (missing,
    // not a directory, stale, gone, timed out, a symbolic-link loop, a path too long) is passed
    // over; a denied candidate is passed over and remembered; any other error ends the search.
    // When every element was passed over: EACCES if a candidate was denied, else ENOENT.
    char candidate[PATH_MAX];
    const size_t name_length = strlen(plan.program);
    bool denied = false;
    const char *element = plan.search_path;
    for (;;) {
      const char *end = strchr(element, ':');
      if (end == nullptr) end = element + strlen(element);
      size_t length = static_cast<size_t>(end - element);
      const char *directory = element;
      if (length == 0 && unix_empty_element_as_dot != 0) {
        directory = ".";
        length = 1;
      }
      // A bare name where an empty element is not ".": no slash in front of it.
      const size_t slash = length > 0 ? 1 : 0;
      if (length + slash + name_length < sizeof candidate) {
        memcpy(candidate, directory, length);
        candidate[length] = '/';
        memcpy(candidate + length + slash, plan.program, name_length + 1);
        execve(candidate, plan.arguments, plan.environment);
        error_number = errno;
      } else {
        error_number = ENAMETOOLONG;
      }
      if (error_number == ENOEXEC) {
        plan.shell_arguments[1] = candidate;
        execve("/bin/sh", plan.shell_arguments, plan.environment);
        error_number = errno;
        break;
      }
      if (error_number == EACCES) {
        denied = true;
      } else if (error_number != ENOENT && error_number != ENOTDIR && error_number != ESTALE &&
                 error_number != ENODEV && error_number != ETIMEDOUT && error_number != ELOOP &&
                 error_number != ENAMETOOLONG) {
        break;
      }
      if (*end == '\0') {
        error_number = denied ? EACCES : ENOENT;
        break;
      }
      element = end + 1;
    }
  }
  if (step == nullptr) step = search ? "execvp" : "execv";

  if (plan.channel_write >= 0) {
    const failure_report report = {step, error_number, 0};
    if (write(plan.channel_write, &report, sizeof report) == sizeof report) _exit(-1);
  }
  // No channel, or the report did not go through: say it on the child's standard error, piece
  // by piece, since nothing may be assembled in memory here.
  bool failed = false;
  put(2, plan.program_name, failed);
  put(2, ": error trying to exec '", failed);
  put(2, plan.program, failed);
  put(2, "': ", failed);
  put(2, step, failed);
  put(2, ": ", failed);
  put(2, error_text(error_number), failed);
  put(2, "\n", failed);
  _exit(failed ? -2 : -1);
}

// Reads the child's report from the non-blocking channel. After a real vfork the child has
// exec'd or ended when this runs, so the report is there whole or not at all: nothing is waited
// for, in particular not end of file, which a process that another thread forked meanwhile
// (holding the write end without exec'ing) could hold back for as long as it lives. Where vfork
// is only a fork (some debugging and sanitizer runtimes), the child may still be on its way:
// then, with `wait_for_end`, the read waits for the report or for end of file. Interrupted and
// short reads are resumed, so that a signal in the parent cannot lose a report.
bool read_report(int channel, failure_report &report, bool wait_for_end) {
  size_t got = 0;
  char *into = reinterpret_cast<char *>(&report);
  while (got < sizeof report) {
    const ssize_t result = read(channel, into + got, sizeof report - got);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && errno == EAGAIN && wait_for_end) {
      pollfd entry = {channel, POLLIN, 0};
      poll(&entry, 1, -1);
      continue;
    }
    if (result <= 0) break;
    got += static_cast<size_t>(result);
  }
  // A partial record carries no usable address: treat it as no report at all, as when the
  // report could not be written (the child then says why on its standard error).
  return got == sizeof report;
}

// waitpid, or wait4 when there is a resource record to fill; resumed when interrupted.
pid_t wait_for(pid_t pid, int *status, int options, struct rusage *usage) {
  pid_t result;
  do {
    result = usage != nullptr ? wait4(pid, status, options, usage)
                              : waitpid(pid, status, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

// How long a child asked to end with SIGTERM has before SIGKILL follows: a deadline on the
// monotonic clock, whatever signals cut the pauses short.
constexpr long termination_grace_ms = 2000;

long monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The child's end when it has ended (its pid), -1 when it is no longer ours to wait for, else 0
// once the signal is sent. The check comes right before the signal: a child reaped elsewhere (an
// ignored SIGCHLD, another thread's wait) may have given its number to another process. Through
// a handle, which names our child for good, not even the moment between the two remains.
pid_t ended_or_signalled(int handle, pid_t pid, int signal_number, int *status,
                         struct rusage *usage) {
  const pid_t result = wait_for(pid, status, WNOHANG, usage);
  if (result == 0) unix_child_signal(handle, pid, signal_number);
  return result;
}

// Sends SIGTERM and waits for the child's end; if it has not ended within the grace period (it
// may ignore SIGTERM, which survives an exec), sends SIGKILL and waits on.
pid_t terminate_and_wait(pid_t pid, int *status, struct rusage *usage) {
  // The handle is taken only once the child is known unreaped, and so names it; the second check
  // in ended_or_signalled confirms it was still unreaped when the handle was taken.
  pid_t result = wait_for(pid, status, WNOHANG, usage);
  if (result != 0) return result;
  const int handle = unix_child_handle_open(pid);
  result = ended_or_signalled(handle, pid, SIGTERM, status, usage);
  const long deadline = monotonic_ms() + termination_grace_ms;
  for (long pause_ms = 1; result == 0; pause_ms = pause_ms < 50 ? pause_ms * 2 : 100) {
    const long left = deadline - monotonic_ms();
    if (left <= 0) break;
    const long pause = pause_ms < left ? pause_ms : left;
    const timespec request = {pause / 1000, (pause % 1000) * 1000000};
    nanosleep(&request, nullptr);  // cut short by a signal: the deadline decides
    result = wait_for(pid, status, WNOHANG, usage);
  }
  if (result == 0) result = ended_or_signalled(handle, pid, SIGKILL, status, usage);
  if (result == 0) result = wait_for(pid, status, 0, usage);
  unix_child_handle_close(handle);
  return result;
}

// The PATH that a search walks: the child's environment's own, else the default that the
// system's execvp takes when PATH is unset.
const char *search_path_of(char *const *environment) {
  for (char *const *entry = environment; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "PATH=", 5) == 0) return *entry + 5;
  }
  return unix_default_search_path;
}

// The shell's argument vector for a file the system cannot run: the shell's name as the system's
// execvp gives it, the file (a slot the child fills), then the arguments after element 0. One
// heap block; the caller frees it.
char **shell_arguments_for(char *const *arguments) {
  size_t count = 0;
  while (arguments != nullptr && arguments[count] != nullptr) ++count;
  const size_t after_name = count > 0 ? count - 1 : 0;
  char **shell = static_cast<char **>(must_malloc((after_name + 3) * sizeof(char *)));
  shell[0] = const_cast<char *>(unix_script_shell_name);
  shell[1] = nullptr;
  for (size_t i = 0; i < after_name; ++i) shell[i + 2] = arguments[i + 1];
  shell[after_name + 2] = nullptr;
  return shell;
}

int spawn_child(pex_pipeline *pipeline, int stage_flags, const char *program,
                char *const *arguments, char *const *environment, int input, int output,
                int error, int close_in_child, const char **error_message, int *error_number) {
  const tolv::cancellation_off no_cancellation;
  child_plan plan = {};
  plan.stage_flags = stage_flags;
  plan.program = program;
  plan.arguments = arguments;
  // The caller's environment is the one execvp would read as the child starts; a null environ
  // (clearenv may leave one) is an empty environment, as for execvp.
  static char *const no_variables[] = {nullptr};
  plan.environment = environment != nullptr ? environment
                     : environ != nullptr   ? environ
                                            : no_variables;
  plan.input = input;
  plan.output = output;
  plan.error = error;
  plan.close_in_child = close_in_child;
  plan.program_name = pipeline->program_name;
  // Asked here: a function call in some C libraries. Not NSIG - 1, which on some systems counts
  // only the classic signals (FreeBSD: 31, with real-time signals up to 126). None at all in a
  // program with no handlers to reset.
  plan.highest_signal = unix_backend_plain_program != 0 ? 0 : SIGRTMAX;
  // The search is the child's own, along the PATH of the environment it gets, so that a
  // replacement environment is searched as the caller's is.
  if ((stage_flags & PEX_PATH_SEARCH) != 0) {
    if (program[0] != '\0' && strchr(program, '/') == nullptr) {
      plan.search_path = search_path_of(plan.environment);
    }
    plan.shell_arguments = shell_arguments_for(arguments);
  }

  int channel[2];
  if (descriptor_pipe_flags(channel, O_NONBLOCK) < 0) channel[0] = channel[1] = -1;
  plan.channel_read = channel[0];
  plan.channel_write = channel[1];

  // Every signal stays blocked from before vfork until the child has reset the handlers, so
  // that no handler of the caller's runs in the child, in the caller's memory. The parent's
  // mask is restored as soon as vfork returns.
  sigset_t all_signals;
  sigfillset(&all_signals);
  pid_t pid = -1;
  int start_error = 0;
  const char *start_step = "vfork";
  constexpr int attempts = 4;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Without handlers there is nothing to keep out of the child: a signal that reaches it
    // before the exec has the effect it would have right after.
    const int block_error = plan.highest_signal > 0
                                ? pthread_sigmask(SIG_SETMASK, &all_signals, &plan.caller_mask)
                                : 0;
    if (block_error != 0) {
      start_error = block_error;
      start_step = "sigprocmask";
      break;
    }
    plan.child_ran = 0;
    pid = vfork();
    if (pid == 0) run_child(plan);
    start_error = errno;
    // Cannot fail: the mask is the one the call above returned.
    if (plan.highest_signal > 0) pthread_sigmask(SIG_SETMASK, &plan.caller_mask, nullptr);
    if (pid > 0 || attempt == attempts) break;
    // 1, 2, then 4 seconds between attempts; none after the last.
    sleep(1u << (attempt - 1));
  }
  free(plan.shell_arguments);

  if (pid < 0) {
    if (channel[0] >= 0) {
      close(channel[0]);
      close(channel[1]);
    }
    *error_number = start_error;
    *error_message = start_step;
    return -1;
  }

  failure_report report;
  report.step = nullptr;
  if (channel[0] >= 0) {
    close(channel[1]);
    // The child ran in this memory only under a real vfork; else it may not have exec'd yet.
    if (!read_report(channel[0], report, plan.child_ran == 0)) report.step = nullptr;
    close(channel[0]);
  }

  if (report.step != nullptr) {
    // The child has ended; reap it here, since nobody else learns its process id.
    wait_for(pid, nullptr, 0, nullptr);
    *error_number = report.error_number;
    *error_message = report.step;
    return -1;
  }

  // Each copy is closed once. A close that reports an error has freed the number all the same
  // (Linux, FreeBSD): trying again, or leaving it to the caller, could close a descriptor that
  // another thread has opened meanwhile. The child has started either way.
  const int parent_copies[3][2] = {{input, 0}, {output, 1}, {error, 2}};
  for (const auto &[fd, standard] : parent_copies) {
    if (fd != standard) close(fd);
  }
  return pid;
}

int wait_child(pex_pipeline *, int pid, int *status, pex_cpu_times *times, int terminate_first,
               const char **error_message, int *error_number) {
  const tolv::cancellation_off no_cancellation;
  struct rusage usage;
  struct rusage *const wanted = times != nullptr ? &usage : nullptr;
  const pid_t result = terminate_first != 0 ? terminate_and_wait(pid, status, wanted)
                                            : wait_for(pid, status, 0, wanted);
  if (result < 0) {
    *error_number = errno;
    *error_message = "wait";
    if (times != nullptr) *times = pex_cpu_times{};
    return -1;
  }
  if (times != nullptr) {
    times->user_sec = usage.ru_utime.tv_sec;
    times->user_usec = usage.ru_utime.tv_usec;
    times->sys_sec = usage.ru_stime.tv_sec;
    times->sys_usec = usage.ru_stime.tv_usec;
  }
  return 0;
}

// Files and pipes are close-on-exec from the start and above the standard descriptors
// (support/descriptors.h): a child that another thread starts meanwhile inherits none of
// them.
// Not cancellation points, though open and close are: see pex/cancellation_private.h.
int open_input(pex_pipeline *, const char *name, int) {
  const tolv::cancellation_off no_cancellation;
  return descriptor_open(name, O_RDONLY);
}

int open_output(pex_pipeline *, const char *name, int, int append) {
  const tolv::cancellation_off no_cancellation;
  return descriptor_open(name, O_WRONLY | O_CREAT | (append != 0 ? O_APPEND : O_TRUNC));
}

int close_descriptor(pex_pipeline *, int fd) {
  const tolv::cancellation_off no_cancellation;
  return close(fd);
}

int make_pipe(pex_pipeline *, int fds[2], int) { return descriptor_pipe(fds); }

FILE *read_stream(pex_pipeline *, int fd, int) { return fdopen(fd, "r"); }

FILE *write_stream(pex_pipeline *, int fd, int) {
  // The caller writes this end; a child that inherited it would keep the reader from ever
  // seeing end of file. The backend's own pipes are close-on-exec already, but a descriptor
  // from elsewhere may not be.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return nullptr;
  return fdopen(fd, "w");
}

void backend_cleanup(pex_pipeline *) {}

}  // namespace

int unix_backend_plain_program = 0;

extern "C" const pex_backend_ops unix_backend = {
    open_input,  open_output, spawn_child,  close_descriptor, wait_child,
    make_pipe,   read_stream, write_stream, backend_cleanup,
};
