// SPDX-License-Identifier: BSD-2-Clause
// The cost of starting a program against the size of the parent. For each size a worker process
// touches that much heap and, on request, starts the program once by fork+exec, posix_spawn or
// pex_run_once and waits for it, timing the start to the reaped exit itself.
//
//   bench_spawn [-n rounds] [-w warm-up rounds] [-p program] [-s FILE] SIZE_MIB...
//
// All the workers live through the whole run, so that every round asks each size and each method
// for one start, one at a time, in an order that rotates from round to round: a change in the
// machine's load falls on all of them alike, and the ratio of two starts in one round (two
// methods at one size, or one method at two sizes) is far steadier than either time. The workers
// together hold the sum of the sizes. Output, one tab-separated line per size and method:
// SIZE_MIB METHOD median_us q1_us q3_us runs. With -s, FILE gets every round's times as well, as
// bench_time -s writes them (a line of names, SIZE_MIB_METHOD, then one line of microseconds per
// round), for bench_ratio.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/samples.h"
#include "pex/pipeline.h"

extern char **environ;

namespace {

constexpr char usage[] =
    "Usage: bench_spawn [-n rounds] [-w warm-up rounds] [-p program] [-s FILE] SIZE_MIB...\n";

const char *program = "/bin/true";

// Reaps the child and checks that it exited with 0; reports and exits otherwise.
void reap(const char *method, pid_t pid) {
  int status;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0 || status != 0) {
    fprintf(stderr, "bench_spawn: %s: %s ended with wait status %#x\n", method, program,
            waited < 0 ? -1 : status);
    exit(1);
  }
}

void by_fork_exec(char *const *arguments) {
  const pid_t pid = fork();
  if (pid < 0) {
    perror("bench_spawn: fork");
    exit(1);
  }
  if (pid == 0) {
    execv(program, arguments);
    _exit(127);
  }
  reap("fork+exec", pid);
}

void by_posix_spawn(char *const *arguments) {
  pid_t pid;
  const int error = posix_spawn(&pid, program, nullptr, nullptr, arguments, environ);
  if (error != 0) {
    fprintf(stderr, "bench_spawn: posix_spawn: %s\n", strerror(error));
    exit(1);
  }
  reap("posix_spawn", pid);
}

void by_pipeline(char *const *arguments) {
  int status = 0;
  int error_number = 0;
  const char *failure = pex_run_once(PEX_FINAL_STAGE, program, arguments, "bench_spawn", nullptr,
                                     nullptr, &status, &error_number);
  if (failure != nullptr || status != 0) {
    fprintf(stderr, "bench_spawn: pex_run_once: %s (%s), wait status %#x\n",
            failure != nullptr ? failure : "ran", strerror(error_number), status);
    exit(1);
  }
}

struct Method {
  const char *name;
  void (*start)(char *const *arguments);
};
constexpr Method methods[] = {{"fork+exec", by_fork_exec},
                              {"posix_spawn", by_posix_spawn},
                              {"pex_run_once", by_pipeline}};
constexpr size_t method_count = sizeof methods / sizeof methods[0];

// Grows the touched heap to `mib` MiB, writing one byte in every page; the pages stay part of the
// worker until it exits.
void grow_heap(size_t mib) {
  auto *block = static_cast<char *>(malloc(mib << 20));
  if (block == nullptr) {
    fprintf(stderr, "bench_spawn: cannot allocate %zu MiB\n", mib);
    exit(1);
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t at = 0; at < mib << 20; at += page) static_cast<volatile char *>(block)[at] = 1;
}

bool read_full(int fd, void *buffer, size_t size) {
  auto *at = static_cast<char *>(buffer);
  while (size > 0) {
    ssize_t got;
    while ((got = read(fd, at, size)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool write_full(int fd, const void *buffer, size_t size) {
  auto *at = static_cast<const char *>(buffer);
  while (size > 0) {
    ssize_t put;
    while ((put = write(fd, at, size)) < 0 && errno == EINTR) {
    }
    if (put <= 0) return false;
    at += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// A parent of one size: a worker process, its request pipe (a method's index in, one byte) and its
// reply pipe (the start's time in microseconds out, a double; 0 once its heap is touched).
struct Worker {
  size_t mib;
  pid_t pid;
  int request;  // write end
  int reply;    // read end
  std::vector<double> samples[method_count];
};

// The worker's side: touch the heap, say so, then serve requests until the controller closes
// the request pipe. A start that fails has reported and exited already.
[[noreturn]] void serve(size_t mib, int request, int reply) {
  grow_heap(mib);
  char *arguments[] = {const_cast<char *>(program), nullptr};
  double elapsed = 0;
  unsigned char index;
  while (write_full(reply, &elapsed, sizeof elapsed) && read_full(request, &index, 1) &&
         index < method_count) {
    const double start = bench::now_us();
    methods[index].start(arguments);
    elapsed = bench::now_us() - start;
  }
  _exit(0);
}

// Starts the worker for `mib` MiB and waits until its heap is touched; the workers already
// started must not keep pipe ends of the others, or a worker would not see its request pipe end.
bool start_worker(size_t mib, std::vector<Worker> &workers) {
  int request[2], reply[2];
  if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
    perror("bench_spawn: pipe2");
    return false;
  }
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("bench_spawn: fork");
    return false;
  }
  if (pid == 0) {
    for (const Worker &other : workers) {
      close(other.request);
      close(other.reply);
    }
    close(request[1]);
    close(reply[0]);
    serve(mib, request[0], reply[1]);
  }
  close(request[0]);
  close(reply[1]);
  workers.push_back({mib, pid, request[1], reply[0], {}});
  double ready;
  if (!read_full(reply[0], &ready, sizeof ready)) {
    fprintf(stderr, "bench_spawn: the %zu MiB parent did not start\n", mib);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 20;
  int warm_up = 3;
  const char *rounds_file = nullptr;
  int option;
  while ((option = getopt(argc, argv, "n:w:p:s:")) != -1) {
    switch (option) {
      case 'n':
        rounds = bench::count_argument(optarg, 1, usage);
        break;
      case 'w':
        warm_up = bench::count_argument(optarg, 0, usage);
        break;
      case 'p':
        program = optarg;
        break;
      case 's':
        rounds_file = optarg;
        break;
      default:
        fputs(usage, stderr);
        return 2;
    }
  }
  std::vector<size_t> sizes;
  for (int i = optind; i < argc; ++i) {
    sizes.push_back(static_cast<size_t>(bench::count_argument(argv[i], 1, usage)));
  }
  if (sizes.empty()) {
    fputs(usage, stderr);
    return 2;
  }
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

  // One worker at a time touches its heap, so that none is timed while another is still busy.
  std::vector<Worker> workers;
  workers.reserve(sizes.size());
  for (const size_t mib : sizes) {
    if (!start_worker(mib, workers)) return 1;
  }
  // A worker that died is seen as the end of its reply pipe, with its own message.
  signal(SIGPIPE, SIG_IGN);

  const size_t count = workers.size() * method_count;
  for (int round = 0; round < warm_up + rounds; ++round) {
    for (size_t k = 0; k < count; ++k) {
      const size_t pick = (static_cast<size_t>(round) + k) % count;
      Worker &worker = workers[pick / method_count];
      const auto index = static_cast<unsigned char>(pick % method_count);
      double elapsed;
      if (!write_full(worker.request, &index, 1) ||
          !read_full(worker.reply, &elapsed, sizeof elapsed)) {
        fprintf(stderr, "bench_spawn: the %zu MiB parent ended early\n", worker.mib);
        return 1;
      }
      if (round >= warm_up) worker.samples[index].push_back(elapsed);
    }
  }
  for (Worker &worker : workers) {
    close(worker.request);
    close(worker.reply);
    int status;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  if (rounds_file != nullptr) {
    std::vector<std::string> names;
    std::vector<const std::vector<double> *> columns;
    for (size_t k = 0; k < count; ++k) {
      const Worker &worker = workers[k / method_count];
      names.push_back(std::to_string(worker.mib) + "_" + methods[k % method_count].name);
      columns.push_back(&worker.samples[k % method_count]);
    }
    if (!bench::write_rounds("bench_spawn", rounds_file, names, columns)) return 1;
  }

  for (const Worker &worker : workers) {
    for (size_t m = 0; m < method_count; ++m) {
      const bench::Summary summary = bench::summarize(worker.samples[m]);
      printf("%zu\t%s\t%.1f\t%.1f\t%.1f\t%zu\n", worker.mib, methods[m].name, summary.median,
             summary.q1, summary.q3, summary.runs);
    }
  }
  return 0;
}
