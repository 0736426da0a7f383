// SPDX-License-Identifier: BSD-2-Clause
// Starting children from a program that has signal handlers, more than one thread, or closed
// standard descriptors. Real processes and real signals; the risky scenarios run in a forked
// child of the test, with a time limit, so that a hang or a crash is a failure, not the end of
// the test run.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_command.h"
#include "common/process_check.h"
#include "pex/pipeline.h"
#include "pex/streams.h"
#include "pex/unix_backend.h"
#include "pex/unix_backend_private.h"

extern char **environ;

namespace {

using testing_support::seconds_since;

using testing_support::ChildCommand;
using testing_support::open_descriptors;
using testing_support::TempDir;
using testing_support::write_file;

// Appends what the descriptor delivers until end of file; false when `seconds` pass first.
bool read_to_end(int fd, double seconds, std::string &text) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const int left_ms = static_cast<int>((seconds - seconds_since(start)) * 1000);
    if (left_ms <= 0) return false;
    pollfd entry = {fd, POLLIN, 0};
    const int ready = poll(&entry, 1, left_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// Failure lines of a scenario; empty when everything held.
struct Failures {
  std::string text;
  void operator()(const std::string &line) { text += line + "\n"; }
};

// Runs the scenario in a forked child of the test, in a process group of its own, and returns
// what it reported: empty when all went well, else one line per failure. A scenario that crashes
// or takes longer than `seconds` (its whole group is then killed) is a failure as well. There
// it may close standard descriptors, install handlers, start threads and signal its own group
// without disturbing the test.
std::string in_own_process(double seconds, const std::function<std::string()> &scenario) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "no report pipe\n";
  const pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return "no fork\n";
  }
  if (pid == 0) {
    setpgid(0, 0);
    close(report[0]);
    const std::string failures = scenario();
    const char *data = failures.data();
    for (size_t left = failures.size(); left > 0;) {
      const ssize_t written = write(report[1], data, left);
      if (written <= 0) _exit(2);
      data += written;
      left -= static_cast<size_t>(written);
    }
    _exit(0);
  }
  setpgid(pid, pid);  // whichever of the two gets there first
  close(report[1]);
  std::string failures;
  const bool finished = read_to_end(report[0], seconds, failures);
  close(report[0]);
  if (!finished) {
    kill(-pid, SIGKILL);
    failures += "no result within " + std::to_string(seconds) + " s\n";
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (finished && status != 0) {
    failures += "the scenario ended with wait status " + std::to_string(status) + "\n";
  }
  return failures;
}

// An argument vector over the words; valid while they live and stay unchanged.
std::vector<char *> argument_vector(std::vector<std::string> &words) {
  std::vector<char *> pointers;
  for (std::string &word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What one stage of a pipe pipeline did: the failure of the run, or what it wrote and its status.
struct StageResult {
  const char *message = nullptr;
  int error_number = 0;
  std::string output;
  int status = -1;

  std::string describe() const {
    if (message != nullptr) return std::string(message) + ": " + strerror(error_number);
    return "\"" + output + "\", status " + std::to_string(status);
  }
};

// Runs the program as the one, non-final, stage of a pipe pipeline and reads its output.
StageResult run_stage(int stage_flags, const char *program, char *const *arguments,
                      char *const *environment) {
  StageResult result;
  pex_pipeline *pipeline = pex_pipeline_create_unix(PEX_VIA_PIPES, "tolv-test", nullptr);
  result.message = pex_run_stage_env(pipeline, stage_flags, program, arguments, environment,
                                     nullptr, nullptr, &result.error_number);
  if (result.message == nullptr) {
    FILE *output = pex_take_output(pipeline, 0);
    if (output == nullptr || !read_to_end(fileno(output), 30, result.output)) {
      result.output += "(no end of file)";
    }
    if (pex_get_status(pipeline, 1, &result.status) != 1) result.status = -2;
  }
  pex_release(pipeline);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Signals

std::atomic<int> handled{0};
std::atomic<int> handled_elsewhere{0};
pid_t handler_owner;

void count_signal(int) {
  const int saved = errno;
  // A vfork child runs in this process's memory: a handler run there counts here.
  if (getpid() != handler_owner) handled_elsewhere.fetch_add(1);
  handled.fetch_add(1);
  errno = saved;
}

TEST(SpawnSafetyTest, NoSignalHandlerRunsInAChild) {
  EXPECT_EQ("", in_own_process(120, [] {
    Failures fail;
    handler_owner = getpid();
    struct sigaction action = {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);

    // The storm reaches every process of the group, the children between vfork and exec too.
    std::atomic<bool> done{false};
    std::thread storm([&done] {
      const timespec pause = {0, 20000};
      while (!done) {
        kill(0, SIGWINCH);
        nanosleep(&pause, nullptr);
      }
    });
    char *const arguments[] = {const_cast<char *>("true"), nullptr};
    int bad_runs = 0;
    std::string first_bad;
    for (int run = 0; run < 3000; ++run) {
      int status = -1, error_number = 0;
      const char *message = pex_run_once(PEX_FINAL_STAGE, "/bin/true", arguments, "tolv-test",
                                         nullptr, nullptr, &status, &error_number);
      if ((message != nullptr || status != 0) && bad_runs++ == 0) {
        first_bad = "run " + std::to_string(run) + ": " +
                    (message != nullptr ? message : "status " + std::to_string(status));
      }
    }
    done = true;
    storm.join();
    if (handled_elsewhere != 0) {
      fail("the handler ran " + std::to_string(handled_elsewhere.load()) + " times in a child");
    }
    if (handled == 0) fail("no signal arrived during the runs");
    if (bad_runs != 0) fail(std::to_string(bad_runs) + " failed runs, first " + first_bad);
    return fail.text;
  }));
}

// "blocked:" and "ignored:" lines of the calling thread's signal state, as the test child's
// sigstate command prints them.
std::string signal_state() {
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  std::string lines[2] = {"blocked:", "ignored:"};
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    const std::string number = " " + std::to_string(signal_number);
    if (sigismember(&blocked, signal_number) == 1) lines[0] += number;
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      lines[1] += number;
    }
  }
  return lines[0] + "\n" + lines[1] + "\n";
}

TEST(SpawnSafetyTest, ProgramStartsWithTheCallersMaskAndIgnoredSignals) {
  // As after an exec of the caller itself: its mask and ignored signals, and no handler.
  EXPECT_EQ("", in_own_process(30, [] {
    Failures fail;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : {SIGUSR1, SIGRTMIN + 1, SIGRTMAX}) {
      sigaddset(&blocked, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (int signal_number : {SIGUSR2, SIGPIPE, SIGRTMIN + 2}) signal(signal_number, SIG_IGN);
    for (int signal_number : {SIGTERM, SIGWINCH, SIGRTMIN + 3}) signal(signal_number, count_signal);

    const std::string expected = signal_state();
    const ChildCommand sigstate = {"sigstate"};
    char *const *const environments[] = {nullptr, environ};
    auto check = [&](const std::string &how) {
      for (char *const *environment : environments) {
        const StageResult result =
            run_stage(PEX_PATH_SEARCH, TOLV_TEST_CHILD, sigstate.arguments(), environment);
        if (result.message != nullptr || result.output != expected || result.status != 0) {
          fail(how + ", " + (environment != nullptr ? "replacement" : "inherited") +
               " environment: " + result.describe() + ", expected \"" + expected + "\"");
        }
      }
      if (signal_state() != expected) fail(how + ": the caller's own signal state changed");
    };
    check("with handlers");
    // A plain program (no handlers, no marked standard descriptor), as the wrappers say of
    // themselves, skips blocking signals around the start: the program must still get the
    // caller's mask.
    for (int signal_number : {SIGTERM, SIGWINCH, SIGRTMIN + 3}) signal(signal_number, SIG_DFL);
    unix_backend_plain_program = 1;
    check("without handlers");
    return fail.text;
  }));
}

// ---------------------------------------------------------------------------------------------
// Environments

TEST(SpawnSafetyTest, ThreadsKeepTheirOwnEnvironments) {
  // Two threads give their own environments, one inherits the process's, and one keeps
  // changing a variable of the process: every child sees its own thread's environment, and the
  // process's environment is exactly what its own thread made it.
  EXPECT_EQ("", in_own_process(120, [] {
    Failures fail;
    setenv("TOLV_SAFETY_MARK", "inherited", 1);
    setenv("TOLV_SAFETY_COUNTER", "0", 1);
    char **const environ_before = environ;
    constexpr int runs = 300;

    std::atomic<int> running{3};
    std::vector<std::string> thread_failures(3);
    const auto spawner = [&](int index, const char *mark) {
      std::vector<std::string> entries;
      if (mark != nullptr) entries = {std::string("TOLV_SAFETY_MARK=") + mark, "TOLV_OTHER=1"};
      const std::vector<char *> environment = argument_vector(entries);
      const std::string expected = std::string(mark != nullptr ? mark : "inherited") + "\n";
      const ChildCommand print_mark = {"env", "TOLV_SAFETY_MARK"};
      int wrong = 0;
      for (int run = 0; run < runs; ++run) {
        const StageResult result = run_stage(0, TOLV_TEST_CHILD, print_mark.arguments(),
                                             mark != nullptr ? environment.data() : nullptr);
        if (result.message == nullptr && result.output == expected && result.status == 0) {
          continue;
        }
        if (wrong++ < 3) {
          thread_failures[index] += "thread " + std::to_string(index) + " run " +
                                    std::to_string(run) + ": " + result.describe() + "\n";
        }
      }
      if (wrong > 3) {
        thread_failures[index] += "thread " + std::to_string(index) + ": " +
                                  std::to_string(wrong) + " wrong runs in all\n";
      }
      --running;
    };
    std::thread threads[] = {std::thread(spawner, 0, "first"), std::thread(spawner, 1, "second"),
                             std::thread(spawner, 2, nullptr)};
    long last = 0;
    while (running > 0) {
      ++last;
      setenv("TOLV_SAFETY_COUNTER", std::to_string(last).c_str(), 1);
      const timespec pause = {0, 200000};
      nanosleep(&pause, nullptr);
    }
    for (std::thread &thread : threads) thread.join();
    for (const std::string &text : thread_failures) fail.text += text;

    const char *counter = getenv("TOLV_SAFETY_COUNTER");
    if (counter == nullptr || counter != std::to_string(last)) {
      fail("TOLV_SAFETY_COUNTER is " + std::string(counter != nullptr ? counter : "unset") +
           ", last set to " + std::to_string(last));
    }
    const char *mark = getenv("TOLV_SAFETY_MARK");
    if (mark == nullptr || strcmp(mark, "inherited") != 0) {
      fail("TOLV_SAFETY_MARK is " + std::string(mark != nullptr ? mark : "unset"));
    }
    if (environ != environ_before) fail("environ was replaced");
    return fail.text;
  }));
}

class SpawnSafetyPathTest : public testing_support::ProcessTest {};

// As the system's own execvp does it.
#ifdef __linux__
constexpr const char *empty_element_run_as = "tolv-zero";
#else
constexpr const char *empty_element_run_as = "./tolv-zero";
#endif
#ifdef __GLIBC__
constexpr const char *script_shell_name = "/bin/sh";
#else
constexpr const char *script_shell_name = "sh";
#endif

TEST_F(SpawnSafetyPathTest, PathSearchIsTheSameWithEitherEnvironment) {
  // With PEX_PATH_SEARCH the program is looked up along the PATH of the environment the child
  // gets, by one rule whichever environment that is: a replacement's, or the caller's own.
  TempDir dir;
  const std::string d = dir.path();
  // Each program says which directory it was found in, then its first argument.
  const auto probe = [](const char *where) {
    return std::string("#!/bin/sh\nprintf '") + where + " %s' \"$1\"\n";
  };
  for (const char *sub : {"/a", "/b", "/noexec", "/script", "/busy", "/empty", "/argv"}) {
    mkdir((d + sub).c_str(), 0755);
  }
  write_file(d + "/a/tolv-probe", probe("a"), 0755);
  write_file(d + "/b/tolv-probe", probe("b"), 0755);
  write_file(d + "/noexec/tolv-probe", probe("noexec"), 0644);
  write_file(d + "/busy/tolv-probe", probe("busy"), 0755);
  // No "#!": execve refuses it, and the search hands it to the shell.
  write_file(d + "/script/tolv-probe", "printf 'shell %s %s' \"$0\" \"$1\"\n", 0755);
  // What the shell was started as, and what the program was run as ($0 of a script is the path
  // the exec was given).
  write_file(d + "/argv/tolv-argv", "printf '%s' \"$(/usr/bin/tr '\\0' ' ' < /proc/$$/cmdline)\"\n", 0755);
  write_file(d + "/a/tolv-zero", "#!/bin/sh\nprintf '%s' \"$0\"\n", 0755);
  write_file(d + "/file", "", 0644);
  // A directory that is a symbolic-link loop, a name too long for one path component, and a
  // directory too long for a whole path.
  ASSERT_EQ(0, symlink("loop", (d + "/loop").c_str()));
  const std::string long_component = d + "/" + std::string(NAME_MAX + 10, 'c');
  const std::string long_directory = d + "/" + std::string(PATH_MAX + 10, 'p');
  // A program open for writing cannot be run (ETXTBSY), an error that ends the search.
  const int busy = open((d + "/busy/tolv-probe").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  // An empty element of PATH is the working directory.
  const int cwd = open(".", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(0, chdir((d + "/a").c_str()));
  const char *caller_path = getenv("PATH");
  const std::string saved_path = caller_path != nullptr ? caller_path : "";

  struct Case {
    const char *name;
    std::string path;  // PATH; "-" for none
    std::string program;
    std::vector<std::string> arguments;  // after element 0
    std::string output;                  // empty when the stage must fail
    int error_number;
    std::string before_path = "";        // an entry ahead of PATH, if any
  } cases[] = {
      {"found along PATH", d + "/empty:" + d + "/a", "tolv-probe", {"x"}, "a x", 0},
      {"the first directory that has it", d + "/b:" + d + "/a", "tolv-probe", {"x"},
       "b x", 0},
      {"not executable: the search goes on", d + "/noexec:" + d + "/b", "tolv-probe", {"x"},
       "b x", 0},
      {"not a directory: the search goes on", d + "/file:" + d + "/b", "tolv-probe", {"x"},
       "b x", 0},
      {"a symbolic-link loop: the search goes on", d + "/loop:" + d + "/b", "tolv-probe",
       {"x"}, "b x", 0},
      {"a component too long: the search goes on", long_component + ":" + d + "/b",
       "tolv-probe", {"x"}, "b x", 0},
      {"a directory too long for a path: the search goes on", long_directory + ":" + d + "/b",
       "tolv-probe", {"x"}, "b x", 0},
      {"only PATH is the search list", d + "/a", "tolv-probe", {"x"}, "a x", 0,
       "PATH_INFO=" + d + "/b"},
      {"empty element", d + "/empty::" + d + "/b", "tolv-probe", {"x"}, "a x", 0},
      {"empty element at the end", d + "/empty:", "tolv-probe", {"x"}, "a x", 0},
      // As the system's execvp takes it: the bare name (glibc, musl) or "./name" (FreeBSD).
      {"empty element: the program is run as", d + "/empty:", "tolv-zero", {}, empty_element_run_as, 0},
      {"the shell for a file without #! is started as", d + "/argv", "tolv-argv", {"one"},
       std::string(script_shell_name) + " " + d + "/argv/tolv-argv one ", 0},
      {"no executable anywhere: permission denied", d + "/noexec:" + d + "/empty",
       "tolv-probe", {"x"}, "", EACCES},
      {"nowhere", d + "/empty", "tolv-probe", {"x"}, "", ENOENT},
      // Elements passed over say nothing of the program: not found, whichever error they gave.
      {"past a loop, nowhere", d + "/loop:" + d + "/empty", "tolv-probe", {"x"}, "", ENOENT},
      {"past a file, nowhere", d + "/empty:" + d + "/file", "tolv-probe", {"x"}, "", ENOENT},
      {"past a component too long, nowhere", d + "/empty:" + long_component, "tolv-probe",
       {"x"}, "", ENOENT},
      {"past a directory too long, nowhere", d + "/empty:" + long_directory, "tolv-probe",
       {"x"}, "", ENOENT},
      {"denied, then past a loop", d + "/noexec:" + d + "/loop", "tolv-probe", {"x"}, "",
       EACCES},
      {"an empty name", d + "/a", "", {"x"}, "", ENOENT},
      {"a busy program ends the search", d + "/busy:" + d + "/b", "tolv-probe", {"x"}, "",
       ETXTBSY},
      {"without #! through the shell, with the arguments after element 0", d + "/script",
       "tolv-probe", {"one", "two"}, "shell " + d + "/script/tolv-probe one", 0},
      {"a name with a slash without #! through the shell too", d + "/empty",
       d + "/script/tolv-probe", {"one"}, "shell " + d + "/script/tolv-probe one", 0},
      {"a name with a slash is not searched", d, "a/tolv-probe", {"x"}, "", ENOENT},
      {"a path is run as it is", d + "/empty", d + "/b/tolv-probe", {"x"}, "b x", 0},
      {"no PATH: the system's own", "-", "tolv-probe", {"x"}, "", ENOENT},
      {"no PATH: the system's own has sh", "-", "sh", {"-c", "printf default"}, "default", 0},
  };
  for (bool replacement : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(replacement ? "replacement" : "caller's") + " environment: " +
                   c.name);
      std::vector<std::string> entries = {"TOLV_SAFETY=1"};
      if (!c.before_path.empty()) entries.push_back(c.before_path);
      if (c.path != "-") entries.push_back("PATH=" + c.path);
      const std::vector<char *> environment = argument_vector(entries);
      if (replacement) {
        // The caller's own PATH would find the program: it must not be searched.
        setenv("PATH", (d + "/a:" + saved_path).c_str(), 1);
      } else {
        unsetenv("PATH");
        for (char *entry : environment) {
          if (entry != nullptr) putenv(entry);
        }
      }
      std::vector<std::string> words = {"tolv-probe-name"};
      words.insert(words.end(), c.arguments.begin(), c.arguments.end());
      const std::vector<char *> arguments = argument_vector(words);

      const StageResult result = run_stage(PEX_PATH_SEARCH, c.program.c_str(), arguments.data(),
                                           replacement ? environment.data() : nullptr);
      unsetenv("TOLV_SAFETY");
      unsetenv("PATH_INFO");
      setenv("PATH", saved_path.c_str(), 1);
      if (c.output.empty()) {
        EXPECT_STREQ("execvp", result.message);
        EXPECT_EQ(c.error_number, result.error_number) << strerror(result.error_number);
      } else {
        EXPECT_EQ(nullptr, result.message) << result.describe();
        EXPECT_EQ(c.output, result.output);
        EXPECT_EQ(0, result.status);
      }
    }
  }
  if (caller_path == nullptr) unsetenv("PATH");
  EXPECT_EQ(0, fchdir(cwd));
  close(cwd);
  close(busy);
}

// ---------------------------------------------------------------------------------------------
// Descriptors

TEST(SpawnSafetyTest, CallersStandardDescriptorsStayAsTheyAre) {
  // A caller may run with a standard descriptor closed: the pipeline's own descriptors must not
  // be taken for it, and it is still closed after the release.
  TempDir dir;
  const std::string payload = "bytes\tthrough\nthe pipeline\x01\xff";
  const std::string file = dir / "file";
  struct Case {
    const char *name;
    std::vector<int> closed;
    std::function<void(Failures &)> run;
  } cases[] = {
      {"output pipe without standard output", {1},
       [&](Failures &fail) {
         const ChildCommand print = {"print", payload.c_str()};
         const StageResult result = run_stage(0, TOLV_TEST_CHILD, print.arguments(), nullptr);
         if (result.output != payload || result.status != 0) fail(result.describe());
       }},
      {"two pipe stages without any standard descriptor", {0, 1, 2},
       [&](Failures &fail) {
         pex_pipeline *pipeline = pex_pipeline_create_unix(PEX_VIA_PIPES, "tolv-test", nullptr);
         const ChildCommand print = {"print", payload.c_str()}, cat = {"cat"};
         int error_number = 0;
         for (const ChildCommand *stage : {&print, &cat}) {
           if (const char *message = pex_run_stage(pipeline, 0, TOLV_TEST_CHILD,
                                                   stage->arguments(), nullptr, nullptr,
                                                   &error_number)) {
             fail(message);
           }
         }
         std::string output;
         FILE *stream = pex_take_output(pipeline, 0);
         if (stream == nullptr || !read_to_end(fileno(stream), 10, output)) fail("no end of file");
         int statuses[2] = {-1, -1};
         pex_get_status(pipeline, 2, statuses);
         pex_release(pipeline);
         if (output != payload || statuses[0] != 0 || statuses[1] != 0) {
           fail("\"" + output + "\", statuses " + std::to_string(statuses[0]) + " " +
                std::to_string(statuses[1]));
         }
       }},
      {"output file without standard output", {1},
       [&](Failures &fail) {
         const ChildCommand print = {"print", payload.c_str()};
         int status = -1, error_number = 0;
         const char *message = pex_run_once(PEX_FINAL_STAGE, TOLV_TEST_CHILD, print.arguments(),
                                            "tolv-test", file.c_str(), nullptr, &status,
                                            &error_number);
         if (message != nullptr || status != 0) fail(message != nullptr ? message : "status");
         if (testing_support::read_file(file) != payload) fail("the file has other bytes");
       }},
      {"error file without standard error", {2},
       [&](Failures &fail) {
         const ChildCommand eprint = {"eprint", payload.c_str()};
         int status = -1, error_number = 0;
         const char *message = pex_run_once(PEX_FINAL_STAGE, TOLV_TEST_CHILD, eprint.arguments(),
                                            "tolv-test", nullptr, file.c_str(), &status,
                                            &error_number);
         if (message != nullptr || status != 0) fail(message != nullptr ? message : "status");
         if (testing_support::read_file(file) != payload) fail("the file has other bytes");
       }},
      {"error pipe without standard input", {0},
       [&](Failures &fail) {
         // The child reads its standard input to its end: closed, it ends at once.
         pex_pipeline *pipeline = pex_pipeline_create_unix(0, "tolv-test", nullptr);
         const ChildCommand child = {"eprint", payload.c_str(), "cat"};
         int error_number = 0;
         if (const char *message =
                 pex_run_stage(pipeline, PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, TOLV_TEST_CHILD,
                               child.arguments(), nullptr, nullptr, &error_number)) {
           fail(message);
         }
         std::string error_output;
         FILE *stream = pex_take_error(pipeline, 0);
         if (stream == nullptr) {
           fail("no error stream");
         } else if (!read_to_end(fileno(stream), 10, error_output)) {
           fail("no end of file");
         }
         int status = -1;
         if (pex_get_status(pipeline, 1, &status) != 1 || status != 0) fail("status");
         pex_release(pipeline);
         if (error_output != payload) fail("error output \"" + error_output + "\"");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", in_own_process(20, [&c] {
      for (int fd : c.closed) close(fd);
      const std::set<int> before = open_descriptors();
      Failures fail;
      c.run(fail);
      for (int fd : c.closed) {
        if (fcntl(fd, F_GETFD) != -1) fail("descriptor " + std::to_string(fd) + " is open");
      }
      if (open_descriptors() != before) fail("descriptors left open");
      return fail.text;
    }));
  }
}

TEST(SpawnSafetyTest, ClosedStandardDescriptorStaysClosedWhileOtherThreadsMakeDescriptors) {
  // A descriptor that another thread is making sits, for a moment, on the standard number the
  // caller closed: a child started in that moment must still find that number closed.
  constexpr int runs = 300;
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
    EXPECT_EQ("", in_own_process(60, [fd] {
      close(fd);
      std::atomic<bool> stop{false};
      std::vector<std::thread> makers;
      for (int maker = 0; maker < 2; ++maker) {
        makers.emplace_back([&stop] {
          while (!stop) {
            int fds[2];
            if (unix_backend.make_pipe(nullptr, fds, 0) != 0) continue;
            close(fds[0]);
            close(fds[1]);
          }
        });
      }
      const std::string number = std::to_string(fd);
      const ChildCommand child = {"closed", number.c_str()};
      int found_open = 0;
      Failures fail;
      for (int run = 0; run < runs; ++run) {
        int status = -1, error_number = 0;
        const char *message = pex_run_once(PEX_FINAL_STAGE, TOLV_TEST_CHILD, child.arguments(),
                                           "tolv-test", nullptr, nullptr, &status, &error_number);
        if (message != nullptr) {
          fail(std::string(message) + ": " + strerror(error_number));
          break;
        }
        if (status != 0) ++found_open;
      }
      stop = true;
      for (std::thread &maker : makers) maker.join();
      if (found_open > 0) {
        fail("the program found it open in " + std::to_string(found_open) + " of " +
             std::to_string(runs) + " runs");
      }
      if (fcntl(fd, F_GETFD) != -1) fail("it is open after the runs");
      return fail.text;
    }));
  }
}

TEST(SpawnSafetyTest, MarkedStandardDescriptorsCloseAtTheExec) {
  // A stage that inherits a standard descriptor gets it as an exec hands it on: one marked
  // close-on-exec is closed in the program, whoever marked it. A file that other code opened
  // close-on-exec ("re") on a closed standard number must not become the program's input or
  // output.
  TempDir dir;
  const std::string file = dir / "file";
  write_file(file, "not for the program");
  struct Case {
    const char *name;
    std::function<int(int)> occupy;  // puts a marked descriptor on the closed number
  } cases[] = {
      {"fopen \"re\" on the closed number",
       [&](int fd) {
         FILE *stream = fopen(file.c_str(), fd == 0 ? "re" : "ae");
         return stream != nullptr && fileno(stream) == fd ? 0 : -1;
       }},
      {"the caller's own, marked",
       [&](int fd) {
         const int opened = open(file.c_str(), (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
         return opened == fd ? 0 : -1;
       }},
  };
  for (const Case &c : cases) {
    for (int fd : {0, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", descriptor " + std::to_string(fd));
      EXPECT_EQ("", in_own_process(20, [&c, fd] {
        Failures fail;
        close(fd);
        if (c.occupy(fd) != 0) return std::string("could not occupy the number\n");
        const std::string number = std::to_string(fd);
        const ChildCommand child = {"closed", number.c_str()};
        int status = -1, error_number = 0;
        const char *message = pex_run_once(PEX_FINAL_STAGE, TOLV_TEST_CHILD, child.arguments(),
                                           "tolv-test", nullptr, nullptr, &status, &error_number);
        if (message != nullptr) fail(std::string(message) + ": " + strerror(error_number));
        if (status != 0) fail("the program found the descriptor open");
        if (fcntl(fd, F_GETFD) != FD_CLOEXEC) fail("the caller's descriptor was changed");
        return fail.text;
      }));
    }
  }
}

TEST(SpawnSafetyTest, ErrorCopiesWhatTheProgramWillHaveAsItsOutput) {
  // With PEX_ERR_TO_OUT and the caller's 1 inherited as it is, descriptor 2 becomes what the
  // program will really have as 1: a marked 1 (the caller's, or another thread's file that sat
  // on a closed 1 at the start) is closed by the exec, and so is its copy; a closed 1 cannot be
  // copied.
  TempDir dir;
  const std::string file = dir / "file";
  struct Case {
    const char *name;
    int flags;  // for the file put on 1; -1: 1 stays closed
    const char *message;
    int error_number;
    bool error_open;  // in the program
  } cases[] = {
      {"a plain 1", O_WRONLY, nullptr, 0, true},
      {"a marked 1", O_WRONLY | O_CLOEXEC, nullptr, 0, false},
      {"a closed 1", -1, "dup2", EBADF, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", in_own_process(20, [&] {
      Failures fail;
      close(1);
      if (c.flags >= 0 && open(file.c_str(), c.flags | O_CREAT, 0644) != 1) {
        return std::string("could not put the file on 1\n");
      }
      const ChildCommand child = {"closed", "2"};
      int status = -1, error_number = 0;
      const char *message = pex_run_once(PEX_FINAL_STAGE | PEX_ERR_TO_OUT, TOLV_TEST_CHILD,
                                         child.arguments(), "tolv-test", nullptr, nullptr,
                                         &status, &error_number);
      if ((message == nullptr) != (c.message == nullptr) ||
          (message != nullptr && strcmp(message, c.message) != 0) ||
          error_number != c.error_number) {
        fail(std::string("start: ") + (message != nullptr ? message : "(none)") + ", " +
             strerror(error_number));
      }
      if (c.message == nullptr && (status == 0) == c.error_open) {
        fail(c.error_open ? "the program had no descriptor 2" : "the program had a descriptor 2");
      }
      return fail.text;
    }));
  }
}

TEST(SpawnSafetyTest, NullEnvironIsAnEmptyEnvironment) {
  // clearenv() may leave environ null, as POSIX allows: a stage that inherits the environment
  // then gets no variables, and a search walks the system's default path, as execvp does.
  TempDir dir;
  const std::string out = dir / "out";
  EXPECT_EQ("", in_own_process(20, [&out] {
    Failures fail;
    clearenv();
    environ = nullptr;
    char *const shell[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                           const_cast<char *>("exit 7"), nullptr};
    int status = -1, error_number = 0;
    const char *message = pex_run_once(PEX_FINAL_STAGE | PEX_PATH_SEARCH, "sh", shell,
                                       "tolv-test", nullptr, nullptr, &status, &error_number);
    if (message != nullptr) fail(std::string("search: ") + message + ": " + strerror(error_number));
    if (status != 7 << 8) fail("sh was not found along the default path");
    const ChildCommand list = {"environ", "print", "end"};
    for (int flags : {int{PEX_FINAL_STAGE}, PEX_FINAL_STAGE | PEX_PATH_SEARCH}) {
      message = pex_run_once(flags, TOLV_TEST_CHILD, list.arguments(), "tolv-test", out.c_str(),
                             nullptr, &status, &error_number);
      if (message != nullptr) fail(std::string("run: ") + message);
      const std::string seen = testing_support::read_file(out);
      if (seen != "end") fail("the program got variables: " + seen);
    }
    if (environ != nullptr) fail("environ was changed");
    return fail.text;
  }));
}

// Starts /bin/true on the given descriptors through the backend alone (no allocation) and waits
// for it; its exit status, or -1.
int start_and_wait(int output) {
  pex_pipeline record = {};
  record.program_name = "tolv-test";
  char *const arguments[] = {const_cast<char *>("true"), nullptr};
  const char *message = nullptr;
  int error_number = 0;
  const int pid = unix_backend.spawn_child(&record, 0, "/bin/true", arguments, nullptr, 0,
                                           output, 2, -1, &message, &error_number);
  int status = -1;
  if (pid > 0 && waitpid(pid, &status, 0) != pid) status = -1;
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Threads that make descriptors through the backend until stopped.
struct DescriptorMakers {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  explicit DescriptorMakers(int count) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this] {
        while (!stop) {
          int fds[2];
          if (unix_backend.make_pipe(nullptr, fds, 0) != 0) continue;
          close(fds[0]);
          close(fds[1]);
        }
      });
    }
  }
  ~DescriptorMakers() {
    stop = true;
    for (std::thread &thread : threads) thread.join();
  }
};

TEST(SpawnSafetyTest, ForkedChildrenOfAThreadedCallerNeverHang) {
  // Another thread forks while this process makes descriptors and starts children; the forked
  // child then makes a descriptor and starts a program itself. It must not wait for anything the
  // threads it did not inherit held at the fork.
  EXPECT_EQ("", in_own_process(120, [] {
    Failures fail;
    fcntl(2, F_SETFD, FD_CLOEXEC);
    DescriptorMakers makers(2);
    std::atomic<bool> stop{false};
    std::thread spawner([&stop] {
      for (int run = 0; run < 100000 && !stop; ++run) start_and_wait(1);
    });
    int hung = 0, failed = 0;
    for (int trial = 0; trial < 60; ++trial) {
      const pid_t pid = fork();
      if (pid == 0) {
        int fds[2];
        if (unix_backend.make_pipe(nullptr, fds, 0) != 0) _exit(3);
        const int status = start_and_wait(fds[1]);
        _exit(status == 0 ? 0 : 4);
      }
      if (pid < 0) continue;
      int status = -1;
      pid_t waited = 0;
      for (int tick = 0; tick < 500 && (waited = waitpid(pid, &status, WNOHANG)) == 0; ++tick) {
        usleep(10000);
      }
      if (waited == 0) {
        ++hung;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      } else if (status != 0) {
        ++failed;
      }
    }
    stop = true;
    spawner.join();
    if (hung != 0) fail(std::to_string(hung) + " of 60 forked children hung");
    if (failed != 0) fail(std::to_string(failed) + " of 60 forked children failed");
    return fail.text;
  }));
}

TEST(SpawnSafetyTest, BlockingOpenDoesNotHoldBackASpawn) {
  // One thread opens a FIFO for writing, which blocks until a reader comes; another starts the
  // program that is to read it. (Standard error is marked close-on-exec.)
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ("", in_own_process(30, [&fifo] {
    Failures fail;
    fcntl(2, F_SETFD, FD_CLOEXEC);
    std::atomic<int> opened{-2};
    std::thread writer([&] { opened = unix_backend.open_output(nullptr, fifo.c_str(), 0, 0); });
    usleep(100000);  // the writer is in open() by now
    const std::string command = ": < '" + fifo + "'";
    char *const arguments[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                               const_cast<char *>(command.c_str()), nullptr};
    int status = -1, error_number = 0;
    const char *message = pex_run_once(PEX_FINAL_STAGE, "/bin/sh", arguments, "tolv-test",
                                       nullptr, nullptr, &status, &error_number);
    writer.join();
    if (message != nullptr) fail(std::string(message) + ": " + strerror(error_number));
    if (status != 0) fail("the reader's status is " + std::to_string(status));
    if (opened < 0) fail("the writer's open failed");
    if (opened >= 0) close(opened);
    return fail.text;
  }));
}

TEST(SpawnSafetyTest, ThreadsMakingDescriptorsDoNotStarveSpawns) {
  // Four threads make descriptors without pause while standard error is marked close-on-exec:
  // starting a program must not queue behind them. Measured against the same starts without
  // them, in the same run, so that a slow machine or runtime moves both figures.
  EXPECT_EQ("", in_own_process(120, [] {
    Failures fail;
    fcntl(2, F_SETFD, FD_CLOEXEC);
    // Average and worst seconds of `runs` starts.
    const auto measure = [&fail](int runs, double &worst) {
      double total = 0;
      worst = 0;
      for (int run = 0; run < runs; ++run) {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        const int status = start_and_wait(1);
        const double took = seconds_since(start);
        total += took;
        if (took > worst) worst = took;
        if (status != 0) fail("run " + std::to_string(run) + ": status " + std::to_string(status));
      }
      return total / runs;
    };
    double alone_worst, busy_worst;
    const double alone = measure(30, alone_worst);
    double busy;
    {
      DescriptorMakers makers(4);
      busy = measure(100, busy_worst);
    }
    // The makers take CPU from the starts, but must not hold them back beyond that.
    if (busy > 5 * alone + 0.005 || busy_worst > 2.0) {
      fail("starts took " + std::to_string(busy) + " s on average (" +
           std::to_string(busy_worst) + " s at worst) beside the makers, " +
           std::to_string(alone) + " s alone");
    }
    return fail.text;
  }));
}

TEST(SpawnSafetyTest, SpawnDoesNotWaitForAnotherThreadsForkedProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs vfork as fork: the parent must then wait for the exec";
#endif
  // Another thread forks processes that sleep without exec'ing; one forked while a start is
  // under way holds that start's report channel as long as it lives. The start must not wait
  // for it: once vfork returns, the child has exec'd or ended.
  EXPECT_EQ("", in_own_process(120, [] {
    Failures fail;
    std::atomic<bool> stop{false};
    std::vector<pid_t> forked;
    std::thread forker([&] {
      while (!stop && forked.size() < 200) {
        const pid_t pid = fork();
        if (pid == 0) {
          const timespec nap = {3, 0};
          nanosleep(&nap, nullptr);
          _exit(0);
        }
        if (pid > 0) forked.push_back(pid);
        usleep(2000);
      }
    });
    double worst = 0;
    for (int run = 0; run < 200; ++run) {
      timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      if (start_and_wait(1) != 0) fail("run " + std::to_string(run) + " failed");
      const double took = seconds_since(start);
      if (took > worst) worst = took;
    }
    stop = true;
    forker.join();
    for (pid_t pid : forked) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (worst > 1.0) fail("a start took " + std::to_string(worst) + " s");
    return fail.text;
  }));
}

void *run_until_cancelled(void *) {
  char *const arguments[] = {const_cast<char *>("true"), nullptr};
  for (int run = 0; run < 1000; ++run) {
    int status = 0, error_number = 0;
    pex_run_once(PEX_FINAL_STAGE, "/bin/true", arguments, "tolv-test", nullptr, nullptr, &status,
                 &error_number);
    // No call of the library is a cancellation point: the caller's own are where it ends.
    pthread_testcancel();
  }
  return nullptr;
}

// What a thread with a cancellation request pending got done before the request was acted on.
struct CancelledRun {
  std::string dir;
  bool stages_returned = false;
  bool released = false;
  std::string failures;
};

void *run_with_cancellation_pending(void *argument) {
  auto &run = *static_cast<CancelledRun *>(argument);
  // Deferred: pending until the thread reaches a cancellation point.
  pthread_cancel(pthread_self());
  const std::string errors = run.dir + "/errors", input = run.dir + "/input";
  int error_number = 0;
  // Over pipes: the first stage makes its output pipe, then opens its error file.
  pex_pipeline *piped = pex_pipeline_create_unix(PEX_VIA_PIPES, "tolv-test", nullptr);
  const ChildCommand first = {"print", "through"}, second = {"cat"};
  if (pex_run_stage(piped, 0, TOLV_TEST_CHILD, first.arguments(), nullptr, errors.c_str(),
                    &error_number) != nullptr ||
      pex_run_stage(piped, PEX_FINAL_STAGE, TOLV_TEST_CHILD, second.arguments(), "/dev/null",
                    nullptr, &error_number) != nullptr) {
    run.failures += "a stage failed\n";
  }
  int statuses[2] = {-1, -1};
  if (pex_get_status(piped, 2, statuses) != 1 || statuses[0] != 0 || statuses[1] != 0) {
    run.failures += "the stages did not both end well\n";
  }
  // Over a temporary file, with the stream calls: an attached input file, the output taken.
  pex_pipeline *filed = pex_pipeline_create_unix(0, "tolv-test", nullptr);
  if (FILE *in = pex_attach_input_file(filed, 0, input.c_str())) fputs("fed\n", in);
  if (pex_run_stage(filed, 0, TOLV_TEST_CHILD, second.arguments(), nullptr, nullptr,
                    &error_number) != nullptr) {
    run.failures += "the stage over a file failed\n";
  }
  FILE *out = pex_take_output(filed, 0);
  if (out == nullptr) run.failures += "no output stream\n";
  run.stages_returned = true;
  pex_release(piped);
  pex_release(filed);
  run.released = true;
  pthread_testcancel();
  run.failures += "the pending cancellation was lost\n";
  return nullptr;
}

TEST(SpawnSafetyTest, CancelledCallersNeitherCrashNorLeaveChildren) {
  // Threads cancelled at all moments of pex_run_once. A cancellation acted on in the vfork
  // child would unwind the caller's stack from there.
  EXPECT_EQ("", in_own_process(120, [] {
    Failures fail;
    for (int trial = 0; trial < 150; ++trial) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, run_until_cancelled, nullptr) != 0) continue;
      usleep(static_cast<useconds_t>(trial % 11) * 200);
      pthread_cancel(thread);
      pthread_join(thread, nullptr);
    }
    // Children whose waits were cancelled are reaped here; none may still be running.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      const pid_t pid = waitpid(-1, nullptr, WNOHANG);
      if (pid < 0 && errno == ECHILD) break;
      if (pid < 0 && errno != EINTR) break;
      if (pid > 0) continue;
      if (seconds_since(start) > 10) {
        fail("a child is still running 10 s after the last cancellation");
        kill(0, SIGKILL);
      }
      usleep(10000);
    }
    return fail.text;
  }));
}

TEST(SpawnSafetyTest, CancellationWaitsUntilTheCallReturns) {
  // A request pending before the calls is acted on only at the caller's own cancellation point,
  // after everything each call made is accounted for: opens, waits and closes inside them
  // (cancellation points of the system's) must not end the thread halfway, leaving a pipe's end,
  // a stream or a child behind.
  TempDir dir;
  EXPECT_EQ("", in_own_process(60, [&dir] {
    Failures fail;
    const std::set<int> before = testing_support::open_descriptors();
    CancelledRun run;
    run.dir = dir.path();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_with_cancellation_pending, &run) != 0) {
      return std::string("no thread\n");
    }
    void *result = nullptr;
    pthread_join(thread, &result);
    if (result != PTHREAD_CANCELED) fail("the thread was not cancelled");
    if (!run.stages_returned) fail("cancelled inside a stage or stream call");
    if (!run.released) fail("cancelled inside a release");
    fail.text += run.failures;
    if (testing_support::open_descriptors() != before) fail("descriptors were left open");
    if (testing_support::has_child()) fail("a child was left");
    return fail.text;
  }));
}

// The Unix backend, except that right after it has made a descriptor, another thread starts an
// unrelated program, as a threaded caller may at any moment. That program prints the
// descriptors it has, then sleeps for 5 seconds.
struct Bystanders {
  static Bystanders *current;
  std::vector<pid_t> pids;
  std::vector<std::string> inherited;

  static void start(const std::vector<int> &made) {
    std::thread([&made] {
      Bystanders &self = *current;
      int seen[2];
      if (pipe2(seen, O_CLOEXEC) != 0) return self.inherited.push_back("no pipe");
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, seen[1], 1);
      const ChildCommand command = {"fds", "sleep", "5000"};
      pid_t pid;
      if (posix_spawn(&pid, TOLV_TEST_CHILD, &actions, nullptr, command.arguments(), environ) ==
          0) {
        self.pids.push_back(pid);
      }
      posix_spawn_file_actions_destroy(&actions);
      close(seen[1]);
      // Its first line lists the descriptors above 2 that it has.
      std::string line;
      char byte;
      while (read(seen[0], &byte, 1) == 1 && byte != '\n') line += byte;
      close(seen[0]);
      std::istringstream numbers(line);
      for (int fd; numbers >> fd;) {
        for (int mine : made) {
          if (fd == mine) self.inherited.push_back(std::to_string(fd));
        }
      }
    }).join();
  }

  static int open_input(pex_pipeline *pipeline, const char *name, int binary) {
    const int fd = unix_backend.open_input(pipeline, name, binary);
    start({fd});
    return fd;
  }
  static int open_output(pex_pipeline *pipeline, const char *name, int binary, int append) {
    const int fd = unix_backend.open_output(pipeline, name, binary, append);
    start({fd});
    return fd;
  }
  static int make_pipe(pex_pipeline *pipeline, int fds[2], int binary) {
    const int result = unix_backend.make_pipe(pipeline, fds, binary);
    start({fds[0], fds[1]});
    return result;
  }

  ~Bystanders() {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};
Bystanders *Bystanders::current;

class SpawnSafetyDescriptorTest : public testing_support::ProcessTest {};

TEST_F(SpawnSafetyDescriptorTest, ChildrenOfOtherThreadsHoldNoneOfThePipelinesDescriptors) {
  TempDir dir;
  pex_backend_ops backend = unix_backend;
  backend.open_input = Bystanders::open_input;
  backend.open_output = Bystanders::open_output;
  backend.make_pipe = Bystanders::make_pipe;
  struct Stage {
    int flags;
    std::vector<std::string> words;
  };
  struct Case {
    const char *name;
    int creation_flags;
    std::vector<Stage> stages;
    bool read_error;  // else the output
    std::string expected;
  } cases[] = {
      {"output pipe", PEX_VIA_PIPES, {{0, {"test_child", "print", "through a pipe"}}}, false,
       "through a pipe"},
      {"temporary files and an error pipe",
       0,
       {{0, {"test_child", "print", "through a file"}},
        {PEX_STDERR_TO_PIPE, {"test_child", "cat", "eprint", "and an error pipe"}}},
       true,
       "and an error pipe"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bystanders bystanders;
    Bystanders::current = &bystanders;
    const std::string base = dir / "stage";
    pex_pipeline *pipeline = pex_pipeline_create(c.creation_flags, "tolv-test", base.c_str(),
                                                 &backend);
    for (Stage stage : c.stages) {
      int error_number = 0;
      EXPECT_EQ(nullptr, pex_run_stage(pipeline, stage.flags, TOLV_TEST_CHILD,
                                       argument_vector(stage.words).data(), nullptr, nullptr,
                                       &error_number));
    }
    // The stages' children end at once; a bystander holding a write end would keep the end of
    // file back for as long as it sleeps.
    FILE *stream = c.read_error ? pex_take_error(pipeline, 0) : pex_take_output(pipeline, 0);
    ASSERT_NE(nullptr, stream);
    std::string text;
    EXPECT_TRUE(read_to_end(fileno(stream), 1, text)) << "no end of file within a second";
    EXPECT_EQ(c.expected, text);
    pex_release(pipeline);
    EXPECT_FALSE(bystanders.pids.empty());
    EXPECT_EQ(std::vector<std::string>{}, bystanders.inherited);
  }
}

}  // namespace
