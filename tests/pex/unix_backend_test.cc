// SPDX-License-Identifier: BSD-2-Clause
#include "pex/unix_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.h"
#include "common/process_check.h"
#include "support/descriptors.h"

extern char **environ;

namespace {

using testing_support::seconds_since;

using testing_support::read_file;
using testing_support::TempDir;

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Everything readable from a descriptor without blocking once the writers are gone.
std::string drain(int fd) {
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  // The backend took the write end over.
  void handed_over() { write_end = -1; }
};

class UnixBackendTest : public testing_support::ProcessTest {
 protected:
  struct Spawned {
    int pid;
    const char *message = nullptr;
    int error_number = 0;
  };

  Spawned spawn(int flags, std::vector<std::string> args, int in = 0, int out = 1, int err = 2,
                int close_in_child = -1, char *const *environment = nullptr,
                const char *program = TOLV_TEST_CHILD) {
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Spawned result{};
    result.pid = unix_backend.spawn_child(&pipeline_, flags, program, argv.data(), environment,
                                          in, out, err, close_in_child, &result.message,
                                          &result.error_number);
    return result;
  }

  // A child that ignores SIGTERM: the disposition survives the exec, so a terminating wait
  // must go on to SIGKILL.
  Spawned spawn_ignoring_sigterm(std::vector<std::string> args) {
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTERM, &ignore, &previous);
    const Spawned child = spawn(0, std::move(args));
    sigaction(SIGTERM, &previous, nullptr);
    return child;
  }

  int wait_for(int pid, pex_cpu_times *times = nullptr, int terminate_first = 0) {
    int status = -12345;
    const char *message = nullptr;
    int error_number = 0;
    EXPECT_EQ(0, unix_backend.wait_child(&pipeline_, pid, &status, times, terminate_first,
                                         &message, &error_number));
    EXPECT_EQ(nullptr, message);
    return status;
  }

  void SetUp() override {
    ProcessTest::SetUp();
    pipeline_.program_name = "tolv-test";
    signals_before_ = signal_state();
  }
  void TearDown() override {
    EXPECT_EQ(signals_before_, signal_state()) << "the test changed the signal mask or handlers";
    ProcessTest::TearDown();
  }

  // The calling thread's mask and each signal's disposition, comparable as a whole.
  static std::string signal_state() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::string state;
    for (int number = 1; number <= SIGRTMAX; ++number) {
      struct sigaction action;
      const bool known = sigaction(number, nullptr, &action) == 0;
      state += std::to_string(number) + (sigismember(&mask, number) == 1 ? "b" : "") +
               (!known                           ? "?"
                : action.sa_handler == SIG_DFL ? ""
                : action.sa_handler == SIG_IGN ? "i"
                                               : "h") +
               " ";
    }
    return state;
  }

  pex_pipeline pipeline_{};
  fault::Scope faults_;
  std::string signals_before_;
};

TEST_F(UnixBackendTest, ExecSuccessClosesTheParentCopiesOnly) {
  Pipe out, err;
  Pipe in;
  in.close_write();
  Pipe unrelated;
  const Spawned child =
      spawn(0, {"child", "print", "hello", "eprint", "oops", "exit", "3"}, in.read_end,
            out.write_end, err.write_end, unrelated.read_end);
  ASSERT_GT(child.pid, 0) << child.message;
  EXPECT_FALSE(is_open(in.read_end));
  EXPECT_FALSE(is_open(out.write_end));
  EXPECT_FALSE(is_open(err.write_end));
  EXPECT_TRUE(is_open(unrelated.read_end)) << "the child's descriptor to close stays the parent's";
  in.read_end = -1;
  out.handed_over();
  err.handed_over();
  EXPECT_EQ("hello", drain(out.read_end));
  EXPECT_EQ("oops", drain(err.read_end));
  const int status = wait_for(child.pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
}

TEST_F(UnixBackendTest, StandardDescriptorsAreNeitherMovedNorClosed) {
  // Every dup2, and every close in the child, would fail: the child may close only its end of
  // the report channel (whose result it ignores).
  fault::arm(fault::dup2_call, {.error = EBADF});
  fault::arm(fault::close_call, {.error = EBADF, .where = fault::child_only});
  const Spawned child = spawn(0, {"child", "exit", "0"});
  ASSERT_GT(child.pid, 0) << child.message;
  EXPECT_EQ(0, wait_for(child.pid));
  EXPECT_EQ(0, fault::injected(fault::dup2_call));
  EXPECT_EQ(1, fault::injected(fault::close_call));
  EXPECT_TRUE(is_open(0) && is_open(1) && is_open(2));
}

TEST_F(UnixBackendTest, DescriptorToCloseIsClosedInTheChild) {
  Pipe out, extra;
  const Spawned child = spawn(0, {"child", "fds"}, 0, out.write_end, 2, extra.read_end);
  ASSERT_GT(child.pid, 0) << child.message;
  out.handed_over();
  const std::string fds = drain(out.read_end);
  EXPECT_EQ(std::string::npos, (" " + fds).find(" " + std::to_string(extra.read_end) + " "))
      << fds;
  EXPECT_EQ(0, wait_for(child.pid));
}

TEST_F(UnixBackendTest, ExecFailureComesBackThroughTheChannel) {
  // A file without "#!" goes to the shell only with a search, as execvp has it; execv refuses it.
  TempDir dir;
  const std::string script = dir / "script";
  testing_support::write_file(script, "exit 0\n", 0755);
  struct Case {
    int flags;
    const char *program;
    const char *step;
    int error_number;
  } cases[] = {
      {PEX_PATH_SEARCH, "tolv-no-such-program", "execvp", ENOENT},
      {0, "/nonexistent/tolv-no-such-program", "execv", ENOENT},
      {0, "tolv-no-such-program", "execv", ENOENT},
      {0, script.c_str(), "execv", ENOEXEC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    Pipe out, err;
    const Spawned child =
        spawn(c.flags, {"x"}, 0, out.write_end, err.write_end, -1, nullptr, c.program);
    EXPECT_EQ(-1, child.pid);
    EXPECT_STREQ(c.step, child.message);
    EXPECT_EQ(c.error_number, child.error_number);
    if (child.pid > 0) wait_for(child.pid);
    // The descriptors are still the caller's, and the child said nothing on its error output.
    EXPECT_TRUE(is_open(out.write_end));
    EXPECT_TRUE(is_open(err.write_end));
    err.close_write();
    EXPECT_EQ("", drain(err.read_end));
  }
}

TEST_F(UnixBackendTest, ChildSideFailuresAreNamed) {
  struct Case {
    const char *name;
    fault::Call call;
    int fd;
    int skip;
    const char *step;
  } cases[] = {
      {"dup2 onto standard input", fault::dup2_call, 0, 0, "dup2"},
      {"dup2 onto standard output", fault::dup2_call, 1, 0, "dup2"},
      {"dup2 onto standard error", fault::dup2_call, 2, 0, "dup2"},
      {"dup2 for PEX_ERR_TO_OUT", fault::dup2_call, 2, 1, "dup2"},
      // The first close in the child is its channel end, whose result is ignored.
      {"close after a move", fault::close_call, -1, 1, "close"},
      {"close of the descriptor to close", fault::close_call, -1, 4, "close"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out, err, extra;
    in.close_write();
    fault::arm(c.call, {.error = EMFILE, .skip = c.skip, .times = 1, .fd = c.fd,
                        .where = fault::child_only});
    const Spawned child = spawn(PEX_ERR_TO_OUT, {"child"}, in.read_end, out.write_end,
                                err.write_end, extra.read_end);
    const int injected = fault::injected(c.call);
    fault::reset();
    EXPECT_EQ(1, injected);
    EXPECT_EQ(-1, child.pid);
    EXPECT_STREQ(c.step, child.message);
    EXPECT_EQ(EMFILE, child.error_number);
    EXPECT_TRUE(is_open(in.read_end) && is_open(out.write_end) && is_open(err.write_end));
  }
}

TEST_F(UnixBackendTest, WithoutAChannelTheChildWritesTheFallbackMessage) {
  const std::string expected = "tolv-test: error trying to exec 'tolv-no-such-program': execvp: " +
                               std::string(strerror(ENOENT)) + "\n";
  struct Case {
    const char *name;
    bool channel;
    fault::Rule write_rule;  // times 0: no write fails
    int exit_status;
    const char *message;     // null: not checked
  } cases[] = {
      {"no channel", false, {.times = 0}, 255, expected.c_str()},
      {"report write failing", true, {.error = EIO, .times = 1, .where = fault::child_only}, 255,
       expected.c_str()},
      {"a middle piece of the message failing", false,
       {.error = EIO, .skip = 3, .times = 1, .fd = 2, .where = fault::child_only}, 254, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pipe err;
    if (!c.channel) fault::arm(fault::pipe2_call, {.error = EMFILE});
    fault::arm(fault::write_call, c.write_rule);
    const Spawned child =
        spawn(PEX_PATH_SEARCH, {"x"}, 0, 1, err.write_end, -1, nullptr, "tolv-no-such-program");
    fault::reset();
    ASSERT_GT(child.pid, 0) << "the failure is invisible to the parent";
    err.handed_over();
    const std::string written = drain(err.read_end);
    if (c.message != nullptr) {
      EXPECT_EQ(c.message, written);
    }
    const int status = wait_for(child.pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.exit_status, WEXITSTATUS(status));
  }
}

TEST_F(UnixBackendTest, FallbackMessageWithoutAProgramName) {
  // A null name is written as nothing, not followed.
  pipeline_.program_name = nullptr;
  Pipe err;
  fault::arm(fault::pipe2_call, {.error = EMFILE});
  const Spawned child = spawn(0, {"x"}, 0, 1, err.write_end, -1, nullptr, "/nonexistent/x");
  fault::reset();
  ASSERT_GT(child.pid, 0);
  err.handed_over();
  EXPECT_EQ(": error trying to exec '/nonexistent/x': execv: " + std::string(strerror(ENOENT)) +
                "\n",
            drain(err.read_end));
  const int status = wait_for(child.pid);
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(255, WEXITSTATUS(status));
}

TEST_F(UnixBackendTest, FallbackMessageGoesOutInEightWrites) {
  // Without a channel, the message is the child's only writes on its error output: a failure of
  // the eighth write shows in the exit status, a failure of a ninth could not.
  for (int skip : {7, 8}) {
    SCOPED_TRACE(skip);
    Pipe err;
    fault::arm(fault::pipe2_call, {.error = EMFILE});
    fault::arm(fault::write_call, {.error = EIO, .skip = skip, .fd = 2, .where = fault::child_only});
    const Spawned child = spawn(0, {"x"}, 0, 1, err.write_end, -1, nullptr, "/nonexistent/tolv-x");
    ASSERT_GT(child.pid, 0);
    err.handed_over();
    drain(err.read_end);
    EXPECT_EQ(skip == 7 ? 254 : 255, WEXITSTATUS(wait_for(child.pid)));
    fault::reset();
  }
}

TEST_F(UnixBackendTest, ReportSurvivesShortReadsAndAShortWriteIsNoReport) {
  // Read a byte at a time: the report still arrives whole.
  fault::arm(fault::read_call, {.where = fault::parent_only, .short_to = 1});
  const Spawned failed = spawn(0, {"x"}, 0, 1, 2, -1, nullptr, "/nonexistent/x");
  fault::reset();
  EXPECT_EQ(-1, failed.pid);
  EXPECT_STREQ("execv", failed.message);
  EXPECT_EQ(ENOENT, failed.error_number);

  // Only half the report gets through: the parent cannot use it, and the child says why on its
  // error output instead.
  Pipe err;
  fault::arm(fault::write_call, {.times = 1, .where = fault::child_only, .short_to = 8});
  const Spawned child = spawn(0, {"x"}, 0, 1, err.write_end, -1, nullptr, "/nonexistent/x");
  fault::reset();
  ASSERT_GT(child.pid, 0);
  err.handed_over();
  EXPECT_EQ("tolv-test: error trying to exec '/nonexistent/x': execv: " +
                std::string(strerror(ENOENT)) + "\n",
            drain(err.read_end));
  EXPECT_EQ(255, WEXITSTATUS(wait_for(child.pid)));
}

TEST_F(UnixBackendTest, ParentClosesEachCopyOnceEvenWhenACloseFails) {
  // A close that reports an error has still freed the number (Linux, FreeBSD): closing it again
  // could close another thread's new descriptor. So the child counts as started, and nobody
  // closes that descriptor again. (The seam's failing close leaves it open: the test closes it.)
  Pipe in, out, err;
  in.close_write();
  fault::arm(fault::close_call, {.error = EIO, .fd = out.write_end, .where = fault::parent_only});
  const Spawned child = spawn(0, {"child", "exit", "7"}, in.read_end, out.write_end,
                              err.write_end);
  const int closes = fault::injected(fault::close_call);
  fault::reset();
  ASSERT_GT(child.pid, 0) << child.message;
  EXPECT_EQ(1, closes) << "the failed close was tried again";
  EXPECT_FALSE(is_open(in.read_end));
  EXPECT_FALSE(is_open(err.write_end)) << "the closes after a failed one are still made";
  in.read_end = -1;
  err.handed_over();
  EXPECT_EQ(7, WEXITSTATUS(wait_for(child.pid)));
}

TEST_F(UnixBackendTest, SignalSetupFailuresAreNamed) {
  // Handlers on the lowest and the highest signal numbers, so that the child must reset both.
  struct sigaction handler = {}, previous, previous_lowest;
  handler.sa_handler = [](int) {};
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(0, sigaction(SIGRTMAX, &handler, &previous));
  ASSERT_EQ(0, sigaction(SIGHUP, &handler, &previous_lowest));
  sigset_t mask_before;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask_before);
  struct Case {
    const char *name;
    fault::Call call;
    fault::Rule rule;
    const char *step;
  } cases[] = {
      {"blocking every signal in the parent", fault::pthread_sigmask_call,
       {.error = EINVAL, .times = 1, .where = fault::parent_only}, "sigprocmask"},
      // The first call on the signal asks for its action; the second resets it.
      {"resetting a handler in the child", fault::sigaction_call,
       {.error = EINVAL, .skip = 1, .times = 1, .fd = SIGRTMAX, .where = fault::child_only},
       "sigaction"},
      {"resetting the handler on signal 1 in the child", fault::sigaction_call,
       {.error = EINVAL, .skip = 1, .times = 1, .fd = SIGHUP, .where = fault::child_only},
       "sigaction"},
      {"restoring the mask in the child", fault::sigprocmask_call,
       {.error = EINVAL, .times = 1, .where = fault::child_only}, "sigprocmask"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out, err;
    in.close_write();
    fault::arm(c.call, c.rule);
    const Spawned child =
        spawn(0, {"child"}, in.read_end, out.write_end, err.write_end, -1);
    const int injected = fault::injected(c.call);
    fault::reset();
    EXPECT_EQ(1, injected);
    EXPECT_EQ(-1, child.pid);
    EXPECT_STREQ(c.step, child.message);
    EXPECT_EQ(EINVAL, child.error_number);
    EXPECT_TRUE(is_open(in.read_end) && is_open(out.write_end) && is_open(err.write_end));
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
      EXPECT_EQ(sigismember(&mask_before, signal_number), sigismember(&mask, signal_number))
          << "signal " << signal_number << " in the parent's mask";
    }
  }
  sigaction(SIGRTMAX, &previous, nullptr);
  sigaction(SIGHUP, &previous_lowest, nullptr);
}

// Closes some of the test's standard descriptors for the scope, as a caller may have them
// closed. Nothing may be printed meanwhile: output could land in the test's own descriptors.
struct WithoutStandard {
  std::vector<int> closed;
  int saved[3] = {-1, -1, -1};
  explicit WithoutStandard(std::vector<int> numbers) : closed(std::move(numbers)) {
    for (int fd : closed) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    for (int fd : closed) close(fd);
  }
  ~WithoutStandard() {
    for (int fd : closed) {
      dup2(saved[fd], fd);
      close(saved[fd]);
    }
  }
};

TEST_F(UnixBackendTest, NewDescriptorsAreCloseOnExecAndAboveTheStandardOnes) {
  TempDir dir;
  const std::string path = dir / "file";
  testing_support::write_file(path, "kept");
  const std::string created = dir / "created";
  const std::string temp_template = dir / "tempXXXXXX";
  std::string temp_name;
  // Whatever each operation made; -1 when it failed.
  const auto made_by = [&](const std::string &operation) -> std::vector<int> {
    if (operation == "open_input") return {unix_backend.open_input(&pipeline_, path.c_str(), 0)};
    if (operation == "open_output, new file") {
      return {unix_backend.open_output(&pipeline_, created.c_str(), 0, 0)};
    }
    if (operation == "open_output, appending") {
      return {unix_backend.open_output(&pipeline_, path.c_str(), 0, 1)};
    }
    if (operation == "descriptor_mkostemps") {
      temp_name = temp_template;
      return {descriptor_mkostemps(temp_name.data(), 0)};
    }
    int fds[2];
    if (unix_backend.make_pipe(&pipeline_, fds, 0) < 0) return {-1};
    return {fds[0], fds[1]};
  };
  const std::vector<std::vector<int>> closed_sets = {{}, {0}, {2}, {1, 2}, {0, 1}, {0, 1, 2}};
  for (const char *operation : {"make_pipe", "open_input", "open_output, new file",
                                "open_output, appending", "descriptor_mkostemps"}) {
    for (const std::vector<int> &closed : closed_sets) {
      std::string trace = std::string(operation) + ", closed:";
      for (int fd : closed) trace += " " + std::to_string(fd);
      SCOPED_TRACE(trace);
      const std::set<int> before = testing_support::open_descriptors();
      // Made while the numbers are free: each lands above 2, close-on-exec.
      std::vector<int> made, flags;
      bool stayed_closed = true;
      {
        WithoutStandard without(closed);
        made = made_by(operation);
        for (int fd : made) flags.push_back(fcntl(fd, F_GETFD));
        for (int fd : closed) stayed_closed = stayed_closed && !is_open(fd);
      }
      for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_GT(made[i], 2);
        EXPECT_NE(0, flags[i] & FD_CLOEXEC);
        close(made[i]);
      }
      EXPECT_TRUE(stayed_closed);
      unlink(created.c_str());
      if (!temp_name.empty()) unlink(temp_name.c_str());

      // The move off each standard number fails in turn: nothing is left open, the pipe's
      // other end included, no temporary file is left and no file is emptied.
      for (int failing : closed) {
        SCOPED_TRACE("the move off " + std::to_string(failing) + " fails");
        std::vector<int> result;
        int error = 0, injected = 0;
        temp_name.clear();
        {
          WithoutStandard without(closed);
          fault::arm(fault::fcntl_call, {.error = EMFILE, .fd = failing});
          errno = 0;
          result = made_by(operation);
          error = errno;
          injected = fault::injected(fault::fcntl_call);
          fault::reset();
        }
        if (injected == 0) {
          // Nothing landed there (the one-descriptor operations with two numbers free).
          for (int fd : result) close(fd);
          unlink(created.c_str());
          if (!temp_name.empty()) unlink(temp_name.c_str());
          continue;
        }
        EXPECT_EQ(std::vector<int>{-1}, result);
        EXPECT_EQ(EMFILE, error);
        EXPECT_EQ(before, testing_support::open_descriptors());
        if (!temp_name.empty()) {
          EXPECT_FALSE(testing_support::exists(temp_name)) << "a temporary file was left behind";
        }
        EXPECT_EQ("kept", read_file(path)) << "a failed call changed an existing file";
        unlink(created.c_str());
      }
    }
  }
}

TEST_F(UnixBackendTest, FailedOutputOpenKeepsTheFilesContents) {
  // A truncating open whose descriptor cannot be moved off a standard number fails: the call
  // reports a failure, so the caller's file must still hold what it held.
  TempDir dir;
  const std::string path = dir / "file";
  testing_support::write_file(path, "precious");
  int result = 0, error = 0;
  {
    WithoutStandard without({1});
    fault::arm(fault::fcntl_call, {.error = EMFILE, .fd = 1});
    result = unix_backend.open_output(&pipeline_, path.c_str(), 0, 0);
    error = errno;
    fault::reset();
  }
  EXPECT_EQ(-1, result);
  EXPECT_EQ(EMFILE, error);
  EXPECT_EQ("precious", read_file(path));
  // Moved, it truncates as asked.
  {
    WithoutStandard without({1});
    result = unix_backend.open_output(&pipeline_, path.c_str(), 0, 0);
  }
  ASSERT_GT(result, 2);
  EXPECT_EQ("", read_file(path));
  close(result);
}

#ifdef __linux__
TEST_F(UnixBackendTest, RefusedTruncationFailsTheOpenAndLeavesNothingOpen) {
  // A file that may be written but not shortened (a memory file sealed against shrinking, opened
  // again by its /proc name): the truncating open fails with the system's reason and leaves no
  // descriptor; an appending open, which truncates nothing, succeeds.
  const int memory = memfd_create("tolv-sealed", MFD_ALLOW_SEALING | MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  ASSERT_EQ(4, write(memory, "kept", 4));
  ASSERT_EQ(0, fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK));
  const std::string name = "/proc/self/fd/" + std::to_string(memory);
  const std::set<int> before = testing_support::open_descriptors();
  errno = 0;
  EXPECT_EQ(-1, unix_backend.open_output(&pipeline_, name.c_str(), 0, 0));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(before, testing_support::open_descriptors());
  EXPECT_EQ("kept", read_file(name));
  const int appending = unix_backend.open_output(&pipeline_, name.c_str(), 0, 1);
  EXPECT_GT(appending, 2);
  if (appending >= 0) close(appending);
  close(memory);
}
#endif

TEST_F(UnixBackendTest, OutputThroughALinkToNothingCreatesItsTarget) {
  // As a plain open with O_CREAT does: the link is followed and the file it names is made.
  TempDir dir;
  const std::string link = dir / "link", target = dir / "target";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  for (int append : {0, 1}) {
    SCOPED_TRACE(append ? "appending" : "truncating");
    unlink(target.c_str());
    const int fd = unix_backend.open_output(&pipeline_, link.c_str(), 0, append);
    ASSERT_GT(fd, 2) << strerror(errno);
    EXPECT_EQ(1, write(fd, "x", 1));
    close(fd);
    EXPECT_EQ("x", read_file(target));
  }
}

TEST_F(UnixBackendTest, ReportChannelStaysOffTheStandardDescriptors) {
  // With standard input closed, the channel's read end lands on 0. Moved off it, the channel
  // carries the report; when it cannot be moved, the spawn goes on without a channel.
  for (bool movable : {true, false}) {
    SCOPED_TRACE(movable ? "moved" : "not movable");
    Pipe err;
    WithoutStandard closed({0});
    if (!movable) fault::arm(fault::fcntl_call, {.error = EMFILE, .fd = 0});
    const Spawned child = spawn(0, {"x"}, 0, 1, err.write_end, -1, nullptr, "/nonexistent/x");
    fault::reset();
    EXPECT_FALSE(is_open(0));
    if (movable) {
      EXPECT_EQ(-1, child.pid);
      EXPECT_STREQ("execv", child.message);
      EXPECT_EQ(ENOENT, child.error_number);
      continue;
    }
    ASSERT_GT(child.pid, 0);
    err.handed_over();
    EXPECT_EQ("tolv-test: error trying to exec '/nonexistent/x': execv: " +
                  std::string(strerror(ENOENT)) + "\n",
              drain(err.read_end));
    EXPECT_EQ(255, WEXITSTATUS(wait_for(child.pid)));
  }
}

TEST_F(UnixBackendTest, VforkIsTriedFourTimesWithDoublingPausesBetween) {
  // With a handler installed the parent blocks every signal around each attempt; after the
  // last failure the caller's own mask must be back, and no pause follows that attempt.
  struct sigaction handler = {}, previous;
  handler.sa_handler = [](int) {};
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &handler, &previous));
  sigset_t usr1, original, mask_before, mask_after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &original);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask_before);

  fault::arm(fault::vfork_call, {.error = EAGAIN});
  const Spawned failed = spawn(0, {"child"});
  pthread_sigmask(SIG_BLOCK, nullptr, &mask_after);
  EXPECT_EQ(-1, failed.pid);
  EXPECT_STREQ("vfork", failed.message);
  EXPECT_EQ(EAGAIN, failed.error_number);
  EXPECT_EQ(4, fault::injected(fault::vfork_call));
  ASSERT_EQ(3, fault::sleep_count());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1u << i, fault::sleep_seconds(i));
  for (int number = 1; number <= SIGRTMAX; ++number) {
    EXPECT_EQ(sigismember(&mask_before, number), sigismember(&mask_after, number))
        << "signal " << number << " in the caller's mask";
  }

  fault::reset();
  fault::arm(fault::vfork_call, {.error = EAGAIN, .times = 3});
  const Spawned late = spawn(0, {"child", "exit", "4"});
  ASSERT_GT(late.pid, 0) << late.message;
  EXPECT_EQ(3, fault::sleep_count());
  EXPECT_EQ(4, WEXITSTATUS(wait_for(late.pid)));
  pthread_sigmask(SIG_SETMASK, &original, nullptr);
  sigaction(SIGUSR2, &previous, nullptr);
}

TEST_F(UnixBackendTest, FailedShellEndsTheSearch) {
  // A file found along PATH that the system cannot run goes to the shell; if the shell cannot
  // be started, that is the outcome: the search does not go on to run another program.
  TempDir dir;
  mkdir((dir / "script").c_str(), 0755);
  mkdir((dir / "other").c_str(), 0755);
  testing_support::write_file(dir / "script/tolv-probe", "exit 0\n", 0755);
  testing_support::write_file(dir / "other/tolv-probe", "#!/bin/sh\nexit 0\n", 0755);
  const std::string path = "PATH=" + dir / "script" + ":" + dir / "other";
  char *const environment[] = {const_cast<char *>(path.c_str()), nullptr};
  // The first execve finds the file without "#!", the second is the shell's: no shell there.
  fault::arm(fault::execve_call, {.error = ENOENT, .skip = 1, .times = 1,
                                  .where = fault::child_only});
  const Spawned child = spawn(PEX_PATH_SEARCH, {"tolv-probe"}, 0, 1, 2, -1, environment,
                              "tolv-probe");
  fault::reset();
  EXPECT_EQ(-1, child.pid);
  EXPECT_STREQ("execvp", child.message);
  EXPECT_EQ(ENOENT, child.error_number);
  if (child.pid > 0) wait_for(child.pid);
}

TEST_F(UnixBackendTest, ReplacementEnvironmentIsTheChildsAlone) {
  char **const before = environ;
  char first[] = "TOLV_ONE=1";
  char second[] = "TOLV_TWO=two words";
  char *const environment[] = {first, second, nullptr};
  Pipe out;
  const Spawned child = spawn(0, {"child", "environ"}, 0, out.write_end, 2, -1, environment);
  ASSERT_GT(child.pid, 0) << child.message;
  EXPECT_EQ(before, environ);
  out.handed_over();
  EXPECT_EQ("TOLV_ONE=1\nTOLV_TWO=two words\n", drain(out.read_end));
  EXPECT_EQ(0, wait_for(child.pid));

  // Also after a failed exec: the environment is handed to the exec, never assigned.
  const Spawned failed = spawn(0, {"x"}, 0, 1, 2, -1, environment, "/nonexistent/x");
  EXPECT_EQ(-1, failed.pid);
  EXPECT_EQ(before, environ);
}

TEST_F(UnixBackendTest, ErrToOutFollowsTheOutputFile) {
  TempDir dir;
  const std::string path = dir / "out";
  const int fd = unix_backend.open_output(&pipeline_, path.c_str(), 0, 0);
  ASSERT_GE(fd, 0);
  const Spawned child =
      spawn(PEX_ERR_TO_OUT, {"child", "print", "out;", "eprint", "err;"}, 0, fd, 2);
  ASSERT_GT(child.pid, 0) << child.message;
  EXPECT_EQ(0, wait_for(child.pid));
  EXPECT_EQ("out;err;", read_file(path));
}

TEST_F(UnixBackendTest, InterruptedReadAndWaitAreResumed) {
  // An interrupted channel read must not lose the report...
  fault::arm(fault::read_call, {.error = EINTR, .times = 1, .where = fault::parent_only});
  const Spawned failed = spawn(0, {"x"}, 0, 1, 2, -1, nullptr, "/nonexistent/x");
  EXPECT_EQ(-1, failed.pid);
  EXPECT_STREQ("execv", failed.message);
  EXPECT_EQ(1, fault::injected(fault::read_call));

  // ...and an interrupted wait is no failure.
  const Spawned child = spawn(0, {"child", "exit", "5"});
  ASSERT_GT(child.pid, 0);
  fault::arm(fault::waitpid_call, {.error = EINTR, .times = 1});
  fault::arm(fault::wait4_call, {.error = EINTR, .times = 1});
  EXPECT_EQ(5, WEXITSTATUS(wait_for(child.pid)));
  const Spawned timed = spawn(0, {"child", "exit", "6"});
  pex_cpu_times times;
  EXPECT_EQ(6, WEXITSTATUS(wait_for(timed.pid, &times)));
  EXPECT_EQ(1, fault::injected(fault::waitpid_call));
  EXPECT_EQ(1, fault::injected(fault::wait4_call));
}

TEST_F(UnixBackendTest, FailedWaitIsReported) {
  const Spawned child = spawn(0, {"child"});
  ASSERT_GT(child.pid, 0);
  for (fault::Call call : {fault::waitpid_call, fault::wait4_call}) {
    fault::arm(call, {.error = ECHILD, .times = 1});
    pex_cpu_times times = {1, 2, 3, 4};
    int status = 77;
    const char *message = nullptr;
    int error_number = 0;
    EXPECT_EQ(-1, unix_backend.wait_child(&pipeline_, child.pid, &status,
                                          call == fault::wait4_call ? &times : nullptr, 0,
                                          &message, &error_number));
    EXPECT_STREQ("wait", message);
    EXPECT_EQ(ECHILD, error_number);
    EXPECT_EQ(77, status);
    if (call == fault::wait4_call) {
      EXPECT_EQ(0, times.user_sec + times.user_usec + times.sys_sec + times.sys_usec);
    }
  }
  EXPECT_EQ(0, wait_for(child.pid));
}

TEST_F(UnixBackendTest, WaitTerminatesFirstWhenAsked) {
  // A child that would outlast any test run.
  const Spawned sleeper = spawn(0, {"child", "sleep", "100000000"});
  const int status = wait_for(sleeper.pid, nullptr, 1);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGTERM, WTERMSIG(status));

  // A child that has already ended keeps its own status, and is sent no signal: had it been
  // reaped elsewhere, its number could be another process's by then.
  const Spawned done = spawn(0, {"child", "exit", "3"});
  siginfo_t info;
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(done.pid), &info, WEXITED | WNOWAIT));
  fault::arm(fault::kill_call, {.error = ESRCH});
  fault::arm(fault::pidfd_send_signal_call, {.error = ESRCH});
  const int ended = wait_for(done.pid, nullptr, 1);
  EXPECT_EQ(0, fault::injected(fault::kill_call) + fault::injected(fault::pidfd_send_signal_call))
      << "a signal was sent to an ended child";
  fault::reset();
  EXPECT_TRUE(WIFEXITED(ended));
  EXPECT_EQ(3, WEXITSTATUS(ended));
}

TEST_F(UnixBackendTest, TerminatingWaitEndsAChildThatIgnoresSigterm) {
  // An ignored SIGTERM survives the exec: the wait must not last as long as the child would.
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "wait4" : "waitpid");
    const Spawned child = spawn_ignoring_sigterm({"child", "spin", "200", "sleep", "100000000"});
    ASSERT_GT(child.pid, 0) << child.message;
    // Bounded even without the mend: a watchdog ends the child after 15 s.
    std::atomic<bool> waited{false};
    std::thread watchdog([&] {
      for (int tick = 0; tick < 150 && !waited; ++tick) usleep(100000);
      if (!waited) kill(child.pid, SIGKILL);
    });
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pex_cpu_times times;
    const int status = wait_for(child.pid, timed ? &times : nullptr, 1);
    const double took = seconds_since(start);
    waited = true;
    watchdog.join();
    EXPECT_LT(took, 10.0) << "the wait lasted until the watchdog ended the child";
    EXPECT_GT(took, 1.95) << "the child had less than its two seconds to end by itself";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    if (timed) {
      // The child spent its first 200 ms of CPU time before it slept.
      const int64_t cpu_us =
          (times.user_sec + times.sys_sec) * 1000000 + times.user_usec + times.sys_usec;
      EXPECT_GE(cpu_us, 150000);
      EXPECT_LT(cpu_us, 10000000);
    }
  }
}

TEST_F(UnixBackendTest, SearchPassesOverElementsThatFailForTheirOwnReasons) {
  // A stale, vanished or unreachable folder says nothing of the program: the next element is
  // tried, as after a missing file.
  TempDir dir;
  mkdir((dir / "a").c_str(), 0755);
  mkdir((dir / "b").c_str(), 0755);
  ASSERT_EQ(0, symlink(TOLV_TEST_CHILD, (dir / "b/tolv-found").c_str()));
  std::string path = "PATH=" + dir.path() + "/a:" + dir.path() + "/b";
  char *const environment[] = {path.data(), nullptr};
  for (int error : {ESTALE, ENODEV, ETIMEDOUT}) {
    SCOPED_TRACE(strerror(error));
    fault::arm(fault::execve_call, {.error = error, .times = 1, .where = fault::child_only});
    const Spawned child = spawn(PEX_PATH_SEARCH, {"child", "exit", "4"}, 0, 1, 2, -1,
                                environment, "tolv-found");
    ASSERT_GT(child.pid, 0) << child.message << ": " << strerror(child.error_number);
    EXPECT_EQ(4 << 8, wait_for(child.pid));
    fault::reset();
  }
}

// The list a search walks when the child's environment has no PATH, as the system's execvp has it.
#ifdef __GLIBC__
constexpr int default_search_elements = 2;  // /bin:/usr/bin
#else
constexpr int default_search_elements = 3;  // /usr/local/bin:/bin:/usr/bin
#endif

TEST_F(UnixBackendTest, SearchWithoutPathWalksTheSystemsDefaultList) {
  // Every candidate is refused as missing, so the search tries each element of the default list
  // once and reports the program as not found.
  char *const no_path[] = {const_cast<char *>("TOLV_ONLY=1"), nullptr};
  fault::arm(fault::execve_call, {.error = ENOENT, .where = fault::child_only});
  const Spawned child = spawn(PEX_PATH_SEARCH, {"tolv-probe"}, 0, 1, 2, -1, no_path, "sh");
  const int candidates = fault::injected(fault::execve_call);
  fault::reset();
  EXPECT_EQ(-1, child.pid);
  EXPECT_STREQ("execvp", child.message);
  EXPECT_EQ(ENOENT, child.error_number);
  EXPECT_EQ(default_search_elements, candidates);
  if (child.pid > 0) wait_for(child.pid);
}

int alarms_seen;
void count_alarm(int) { ++alarms_seen; }

// SIGALRM to the handler every millisecond, without SA_RESTART, so that every pause is cut short.
class MillisecondAlarm {
 public:
  explicit MillisecondAlarm(void (*handler)(int)) {
    struct sigaction on_alarm = {};
    on_alarm.sa_handler = handler;
    sigemptyset(&on_alarm.sa_mask);
    EXPECT_EQ(0, sigaction(SIGALRM, &on_alarm, &previous_));
    const itimerval every_millisecond = {{0, 1000}, {0, 1000}};
    EXPECT_EQ(0, setitimer(ITIMER_REAL, &every_millisecond, nullptr));
  }
  ~MillisecondAlarm() { stop(); }
  MillisecondAlarm(const MillisecondAlarm &) = delete;
  MillisecondAlarm &operator=(const MillisecondAlarm &) = delete;

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    // An alarm still on its way (memcheck delivers late) must not reach the default action, which
    // ends the process: the handler takes stragglers for a moment, then ignoring discards any
    // still pending.
    const timespec moment = {0, 20 * 1000 * 1000};
    nanosleep(&moment, nullptr);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGALRM, &ignore, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }

 private:
  struct sigaction previous_;
  bool stopped_ = false;
};

TEST_F(UnixBackendTest, GracePeriodIsTwoSecondsWhateverSignalsArrive) {
  // A caller with a fast interval timer: every pause of the grace period is cut short, and the
  // child must still get its two seconds on the clock before SIGKILL.
  const Spawned child = spawn_ignoring_sigterm({"child", "sleep", "100000000"});
  ASSERT_GT(child.pid, 0) << child.message;
  alarms_seen = 0;
  MillisecondAlarm alarm(count_alarm);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int status = wait_for(child.pid, nullptr, 1);
  const double took = seconds_since(start);
  alarm.stop();
  EXPECT_GT(alarms_seen, 100) << "the timer did not interrupt the pauses";
  EXPECT_GT(took, 1.95);
  EXPECT_LT(took, 10.0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(UnixBackendTest, TerminatingWaitSeesAnEndWithinTheGraceSoonAndWithoutSpinning) {
  // A child that ignores SIGTERM but ends by itself well within the grace period: its end is
  // noticed soon (the pauses between checks grow to 100 ms at most, so a check follows 0.6 s
  // by then), with its own status, and the checks come a pause apart rather than in a busy loop.
  const Spawned child = spawn_ignoring_sigterm({"child", "sleep", "600", "exit", "5"});
  ASSERT_GT(child.pid, 0) << child.message;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  fault::trace(true);
  const int status = wait_for(child.pid, nullptr, 1);
  fault::trace(false);
  const double took = seconds_since(start);
  int pauses = 0;
  for (int i = 0; i < fault::traced_count(); ++i) {
    if (fault::traced(i).call == fault::nanosleep_call) ++pauses;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  EXPECT_LT(took, 1.0) << "the end was noticed late";
  EXPECT_LT(pauses, 60) << "the wait checked far more often than needed";
}

// The descriptors a signal handler found that a stage started meanwhile could take for its own:
// a standard number the test closed, or one above 2 that is new and inherited across an exec.
volatile sig_atomic_t standard_found_open, inheritable_found, checks_made;
bool closed_number[3], open_before[64];

void look_at_descriptors(int) {
  const int saved = errno;
  checks_made = checks_made + 1;
  for (int fd = 0; fd < 64; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    if (fd <= 2 && closed_number[fd]) standard_found_open = 1;
    if (fd > 2 && !open_before[fd] && (flags & FD_CLOEXEC) == 0) inheritable_found = 1;
  }
  errno = saved;
}

TEST_F(UnixBackendTest, ProcessDescriptorStaysOffClosedStandardNumbers) {
  // While a terminating wait holds its process descriptor, a standard number the caller closed
  // stays closed and the descriptor is close-on-exec: another thread's stage must neither take
  // it for a standard descriptor nor inherit it. A 1 ms timer looks while the wait pauses.
  for (const std::vector<int> &closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE("closed: " + std::to_string(closed.size()) + " numbers");
    const Spawned child = spawn_ignoring_sigterm({"child", "sleep", "200"});
    ASSERT_GT(child.pid, 0) << child.message;
    standard_found_open = 0;
    inheritable_found = 0;
    checks_made = 0;
    for (int fd = 0; fd < 3; ++fd) closed_number[fd] = false;
    for (int fd : closed) closed_number[fd] = true;
    int status = -1, wait_result = -1;
    {
      WithoutStandard without(closed);
      for (int fd = 0; fd < 64; ++fd) open_before[fd] = fcntl(fd, F_GETFD) >= 0;
      MillisecondAlarm alarm(look_at_descriptors);
      const char *message = nullptr;
      int error_number = 0;
      wait_result = unix_backend.wait_child(&pipeline_, child.pid, &status, nullptr, 1, &message,
                                            &error_number);
      alarm.stop();
      look_at_descriptors(0);
    }
    EXPECT_EQ(0, wait_result);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_GT(checks_made, 10) << "the timer did not run during the wait";
    EXPECT_EQ(0, standard_found_open) << "a closed standard number was taken";
    EXPECT_EQ(0, inheritable_found) << "a new descriptor would be inherited";
  }
}
#ifdef __linux__
// Whether this kernel (or the emulator the test runs under: memcheck has no pidfd_open) makes
// process descriptors; without them the backend falls back to the number.
bool process_descriptors_work() {
  const long fd = syscall(SYS_pidfd_open, getpid(), 0);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0;
}
#endif

TEST_F(UnixBackendTest, EverySignalFollowsACheckThatTheChildIsStillOurs) {
  // Once reaped elsewhere (an ignored SIGCHLD, another thread's wait), a child's number may be
  // another process's: each signal must come right after a wait that found the child unreaped,
  // with no pause between. Where the system has process descriptors the signals go through one,
  // which names the child for good; without one (refused here), through its number.
  for (bool handle : {true, false}) {
    SCOPED_TRACE(handle ? "through a process descriptor" : "by number");
    const Spawned child = spawn_ignoring_sigterm({"child", "sleep", "100000000"});
    ASSERT_GT(child.pid, 0) << child.message;
    if (!handle) fault::arm(fault::pidfd_open_call, {.error = ENOSYS});
    fault::trace(true);
    const int status = wait_for(child.pid, nullptr, 1);
    fault::trace(false);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<int> signals_sent;
    bool checked = false;
    for (int i = 0; i < fault::traced_count(); ++i) {
      const fault::Event event = fault::traced(i);
      switch (event.call) {
        case fault::waitpid_call:
        case fault::wait4_call:
          checked = event.result == 0 && event.argument == WNOHANG;
          break;
        case fault::kill_call:
        case fault::pidfd_send_signal_call:
          EXPECT_TRUE(checked) << "signal " << event.argument << " sent without a check first";
#ifdef __linux__
          EXPECT_EQ(handle && process_descriptors_work() ? fault::pidfd_send_signal_call
                                                         : fault::kill_call,
                    event.call);
#endif
          signals_sent.push_back(event.argument);
          checked = false;
          break;
        default:
          checked = false;
      }
    }
    EXPECT_EQ((std::vector<int>{SIGTERM, SIGKILL}), signals_sent);
    fault::reset();
  }
}

TEST_F(UnixBackendTest, StartLeavesTheCancelStateAsItFoundIt) {
  // The start runs with cancellation disabled; the caller's own state comes back.
  for (int state : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
    int original;
    pthread_setcancelstate(state, &original);
    const Spawned child = spawn(0, {"child"});
    const Spawned failed = spawn(0, {"x"}, 0, 1, 2, -1, nullptr, "/nonexistent/x");
    int after;
    pthread_setcancelstate(original, &after);
    EXPECT_EQ(state, after);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(-1, failed.pid);
    EXPECT_EQ(0, wait_for(child.pid));
  }
}

TEST_F(UnixBackendTest, CpuTimesComeFromTheWait) {
  // Over a second of CPU time, so that whole seconds show; each field must be what the system
  // added to this process's children's times when it reaped the child (to the microsecond, which
  // each of the two figures rounds down on its own).
  struct rusage before, after;
  ASSERT_EQ(0, getrusage(RUSAGE_CHILDREN, &before));
  const Spawned child = spawn(0, {"child", "spin", "1100"});
  pex_cpu_times times = {-1, -1, -1, -1};
  EXPECT_EQ(0, wait_for(child.pid, &times));
  ASSERT_EQ(0, getrusage(RUSAGE_CHILDREN, &after));
  const auto microseconds = [](const timeval &t) { return t.tv_sec * 1000000 + t.tv_usec; };
  EXPECT_NEAR(microseconds(after.ru_utime) - microseconds(before.ru_utime),
              times.user_sec * 1000000 + times.user_usec, 1);
  EXPECT_NEAR(microseconds(after.ru_stime) - microseconds(before.ru_stime),
              times.sys_sec * 1000000 + times.sys_usec, 1);
  EXPECT_GE((times.user_sec + times.sys_sec) * 1000000 + times.user_usec + times.sys_usec,
            1050000);
  EXPECT_LT(times.user_usec, 1000000);
  EXPECT_LT(times.sys_usec, 1000000);
}

TEST_F(UnixBackendTest, OutputFilesTruncateOrAppendWithTheUmask) {
  TempDir dir;
  const std::string path = dir / "file";
  // A new file is made with mode 0666, less the umask.
  for (const mode_t mask : {mode_t(002), mode_t(027)}) {
    const std::string made = dir / ("made" + std::to_string(mask));
    const mode_t old_mask = umask(mask);
    const int fd = unix_backend.open_output(&pipeline_, made.c_str(), 1, 0);
    umask(old_mask);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat info;
    ASSERT_EQ(0, stat(made.c_str(), &info));
    EXPECT_EQ(0666u & ~mask, info.st_mode & 0777) << "umask " << mask;
  }
  int fd = unix_backend.open_output(&pipeline_, path.c_str(), 1, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(5, write(fd, "first", 5));
  close(fd);

  fd = unix_backend.open_output(&pipeline_, path.c_str(), 0, 1);
  ASSERT_EQ(4, write(fd, "+add", 4));
  close(fd);
  EXPECT_EQ("first+add", read_file(path));
  fd = unix_backend.open_output(&pipeline_, path.c_str(), 0, 0);
  ASSERT_EQ(3, write(fd, "new", 3));
  close(fd);
  EXPECT_EQ("new", read_file(path));

  fd = unix_backend.open_input(&pipeline_, path.c_str(), 0);
  EXPECT_EQ("new", drain(fd));
  close(fd);
  errno = 0;
  EXPECT_EQ(-1, unix_backend.open_input(&pipeline_, (dir / "missing").c_str(), 0));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, unix_backend.close_descriptor(&pipeline_, unix_backend.open_input(&pipeline_, path.c_str(), 0)));
#ifdef __linux__
  // An input is only read: a program being run, which nothing may open for writing, opens too.
  fd = unix_backend.open_input(&pipeline_, "/proc/self/exe", 0);
  EXPECT_GT(fd, 2) << strerror(errno);
  if (fd >= 0) close(fd);
#endif
}

TEST_F(UnixBackendTest, StreamsOverPipes) {
  int fds[2];
  ASSERT_EQ(0, unix_backend.make_pipe(&pipeline_, fds, 0));
  // A child started meanwhile by another thread must not hold either end.
  EXPECT_NE(0, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_NE(0, fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
  FILE *writer = unix_backend.write_stream(&pipeline_, fds[1], 1);
  ASSERT_NE(nullptr, writer);
  EXPECT_NE(0, fcntl(fds[1], F_GETFD) & FD_CLOEXEC) << "children must not hold the write end";
  FILE *reader = unix_backend.read_stream(&pipeline_, fds[0], 0);
  ASSERT_NE(nullptr, reader);
  fputs("line\n", writer);
  fclose(writer);
  char line[16] = {};
  EXPECT_NE(nullptr, fgets(line, sizeof line, reader));
  EXPECT_STREQ("line\n", line);
  fclose(reader);

  // A write stream that cannot mark its descriptor leaves it open and the caller's.
  ASSERT_EQ(0, unix_backend.make_pipe(&pipeline_, fds, 0));
  fault::arm(fault::fcntl_call, {.error = EBADF, .fd = fds[1]});
  EXPECT_EQ(nullptr, unix_backend.write_stream(&pipeline_, fds[1], 0));
  fault::reset();
  EXPECT_TRUE(is_open(fds[1]));
  fault::arm(fault::pipe2_call, {.error = EMFILE});
  int more[2];
  EXPECT_EQ(-1, unix_backend.make_pipe(&pipeline_, more, 0));
  EXPECT_EQ(EMFILE, errno);
  fault::reset();
  close(fds[0]);
  close(fds[1]);
  ASSERT_NE(nullptr, unix_backend.backend_cleanup);
  unix_backend.backend_cleanup(&pipeline_);
}

}  // namespace
