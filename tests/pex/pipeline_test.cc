// SPDX-License-Identifier: BSD-2-Clause
#include "pex/pipeline.h"
#include "pex/streams.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/fault.h"
#include "common/child_command.h"
#include "common/process_check.h"
#include "status_recorder.h"
#include "pex/streams.h"
#include "pex/unix_backend.h"
#include "support/temp_file.h"

// Read only by ReplacementEnvironmentIsTheChildsOnly, which compares this pointer before and after
// a stage to show that a replacement environment never becomes the test process's own.
extern char **environ;

using testing_support::exists;
using testing_support::read_all;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// The argument vector for every fake-backend stage; fake_spawn ignores the program and arguments,
// so only the stage flags and names passed beside it matter.
char *const no_arguments[] = {const_cast<char *>("prog"), nullptr};

// ---------------------------------------------------------------------------------------------
// A backend that logs every call and answers as the test scripted it. Descriptors it "opens"
// are numbers from 100 up, process ids from 500 up; nothing real is touched.

struct Fake {
  // Script.
  std::set<std::string> failing_names;  // open_input and open_output of these fail with EACCES
  // Compared with pipes_made before that counter is incremented, so 0 fails the first make_pipe
  // call and 1 the second; the default -1 never matches, so no pipe fails.
  int failing_pipe = -1;                // index of the make_pipe call that fails with EMFILE
  bool spawn_fails = false;             // spawn_child fails with "execvp" and ENOENT
  // Keyed by process id, so a test can fail the wait of one chosen child, e.g. 500 for the first
  // stage, and let the others succeed.
  std::map<int, std::pair<const char *, int>> failing_waits;  // pid -> message, error number

  // Log.
  struct Spawn {
    // The descriptors exactly as the pipeline handed them to spawn_child, so a test can check each
    // stage's wiring; close_in_child is -1 when the pipeline asks for nothing to be closed.
    int flags, input, output, error, close_in_child;
    char *const *environment;
  };
  struct Wait {
    int pid;
    // Records only whether the caller passed a times buffer, which happens when the pipeline keeps
    // CPU times for that wait.
    bool times;
    // Copied as given, so a test can tell a plain collection (0) from the wait at release that
    // terminates a child first (1).
    int kill_first;
  };
  // An entry is logged before the failure check, so a failed open still appears here and tests can
  // see that the open was tried.
  std::vector<std::string> opened;  // "in name" or "out name"
  // Every descriptor passed to close, in call order; the failure cases compare the order, and a
  // repeated number would show a double close.
  std::vector<int> closed;
  std::vector<Spawn> spawns;
  std::vector<Wait> waits;
  // Counts attempts, failed ones included, since it is incremented in the same comparison that
  // picks the failing call.
  int pipes_made = 0;
  int cleanups = 0;

  // One counter for opens and both ends of every pipe, so the numbers show the order in which a
  // stage made its descriptors; a failed open or pipe takes no number.
  int next_fd = 100;
  // A failed spawn takes no number, so the first child that really starts is always 500 and
  // fake_status can turn its pid into a position.
  int next_pid = 500;
};

// A fake child's wait status: it exits with its position in the pipeline, counted from 1.
int fake_status(int pid) { return (pid - 500 + 1) << 8; }

// Valid only after FakePipeline has set backend_private to its own Fake, which happens once
// pex_pipeline_create has returned.
Fake &fake_of(pex_pipeline *pipeline) { return *static_cast<Fake *>(pipeline->backend_private); }

// Returns the next descriptor number on success; on a scripted failure it sets errno to EACCES and
// returns -1, which the pipeline must turn into its own message.
int fake_open(pex_pipeline *pipeline, const char *direction, const char *name) {
  Fake &fake = fake_of(pipeline);
  fake.opened.push_back(std::string(direction) + " " + name);
  if (fake.failing_names.count(name) != 0) {
    errno = EACCES;
    return -1;
  }
  return fake.next_fd++;
}

// The flags are ignored; only the direction and name reach the log.
int fake_open_input(pex_pipeline *pipeline, const char *name, int) {
  return fake_open(pipeline, "in", name);
}

int fake_open_output(pex_pipeline *pipeline, const char *name, int, int) {
  return fake_open(pipeline, "out", name);
}

// The log entry comes before the scripted failure, so a refused spawn is still visible; the
// failure reports "execvp" and ENOENT whatever the stage flags.
int fake_spawn(pex_pipeline *pipeline, int flags, const char *, char *const *,
               char *const *environment, int input, int output, int error, int close_in_child,
               const char **error_message, int *error_number) {
  Fake &fake = fake_of(pipeline);
  fake.spawns.push_back({flags, input, output, error, close_in_child, environment});
  if (fake.spawn_fails) {
    *error_message = "execvp";
    *error_number = ENOENT;
    return -1;
  }
  return fake.next_pid++;
}

// Never fails, so a close error can never hide a later step from the tests.
int fake_close(pex_pipeline *pipeline, int fd) {
  fake_of(pipeline).closed.push_back(fd);
  return 0;
}

// On a scripted failure the status and times are left untouched and -1 is returned; otherwise the
// status encodes the child's position and the times carry the pid in their first field, so a test
// can tell whose times were kept.
int fake_wait(pex_pipeline *pipeline, int pid, int *status, pex_cpu_times *times, int kill_first,
              const char **error_message, int *error_number) {
  Fake &fake = fake_of(pipeline);
  fake.waits.push_back({pid, times != nullptr, kill_first});
  const auto failure = fake.failing_waits.find(pid);
  if (failure != fake.failing_waits.end()) {
    *error_message = failure->second.first;
    *error_number = failure->second.second;
    return -1;
  }
  *status = fake_status(pid);
  if (times != nullptr) *times = {pid, 1, 2, 3};
  return 0;
}

// The read end gets the lower number, e.g. 101 and 102 after an input file opened as 100, which is
// the layout the wiring tests expect.
int fake_pipe(pex_pipeline *pipeline, int fds[2], int) {
  Fake &fake = fake_of(pipeline);
  if (fake.pipes_made++ == fake.failing_pipe) {
    errno = EMFILE;
    return -1;
  }
  fds[0] = fake.next_fd++;
  fds[1] = fake.next_fd++;
  return 0;
}

// Fills both stream slots; any call adds a test failure, so a pipeline path that asks the backend
// for a stream is caught.
FILE *fake_no_stream(pex_pipeline *, int, int) {
  ADD_FAILURE() << "the pipeline makes no streams";
  return nullptr;
}

void fake_cleanup(pex_pipeline *pipeline) { ++fake_of(pipeline).cleanups; }

// The nine operations in the order pex_backend_ops declares them; the two stream slots share
// fake_no_stream.
constexpr pex_backend_ops fake_ops = {
    fake_open_input, fake_open_output, fake_spawn,     fake_close,  fake_wait,
    fake_pipe,       fake_no_stream,   fake_no_stream, fake_cleanup};
// The same table with a null cleanup slot, so ReleaseClosesWhatThePipelineHolds can show that
// release copes without that operation.
constexpr pex_backend_ops fake_ops_without_cleanup = {
    fake_open_input, fake_open_output, fake_spawn,     fake_close, fake_wait,
    fake_pipe,       fake_no_stream,   fake_no_stream, nullptr};

// A pipeline over its own fake, released at the end unless the test released it.
struct FakePipeline {
  // Declared before pipeline, so it is built first and still alive while the destructor body
  // releases the pipeline, which calls back into it.
  Fake fake;
  pex_pipeline *pipeline;

  // backend_private is set only after creation, so the fake can answer only calls made after
  // pex_pipeline_create has returned.
  explicit FakePipeline(int creation_flags, const char *temp_name_base = nullptr,
                        const pex_backend_ops *ops = &fake_ops)
      : pipeline(pex_pipeline_create(creation_flags, "tolv-test", temp_name_base, ops)) {
    pipeline->backend_private = &fake;
  }
  ~FakePipeline() { release(); }

  // A caller that does not care about the error number gets a local sink, because pex_run_stage
  // writes through the pointer.
  const char *run(int flags, const char *output_name = nullptr, const char *errname = nullptr,
                  int *error_number = nullptr) {
    int ignored = -1;
    return pex_run_stage(pipeline, flags, "prog", no_arguments, output_name, errname,
                         error_number != nullptr ? error_number : &ignored);
  }
  // Nulls the pointer after releasing, so a test may release early and the destructor then does
  // nothing.
  void release() {
    if (pipeline != nullptr) pex_release(pipeline);
    pipeline = nullptr;
  }
};

// Each case scripts one stage failure and checks its message and error number, which descriptors
// that stage itself closed and in what order, that no child was added, what the pipeline still
// holds, and that release then closes nothing twice.
TEST(PipelineWithFakeBackend, FailuresCloseWhatTheStageChoseAndMade) {
  struct Case {
    const char *name;
    int creation_flags;
    const char *temp_name_base;
    std::function<void(FakePipeline &)> prepare;
    int stage_flags;
    const char *output_name, *errname;
    const char *message;
    int error_number;
    std::vector<int> closed;
    std::function<void(const pex_pipeline &)> check;
  };
  // Most stages read a pending input file, which the fake opens as descriptor 100, with the
  // backend scripted to fail a later step.
  const auto reading = [](std::function<void(Fake &)> script) {
    // Setting pending_input_path directly makes the stage open "/none/in" first, which the fake
    // numbers 100.
    return [script](FakePipeline &p) {
      p.pipeline->pending_input_path = "/none/in";
      script(p.fake);
    };
  };
  // Fails the first pipe the stage asks for.
  const auto failing_pipe = [](Fake &fake) { fake.failing_pipe = 0; };
  const auto failing_spawn = [](Fake &fake) { fake.spawn_fails = true; };
  const auto failing_open = [](const char *name) {
    return [name](Fake &fake) { fake.failing_names.insert(name); };
  };
  const auto nothing = [](Fake &) {};
  const auto consumed = [](const pex_pipeline &p) { EXPECT_EQ(nullptr, p.pending_input_path); };
  // The stage left nothing for release to close or delete: no input file name or descriptor, no
  // error pipe, no registered temporary file.
  const auto nothing_held = [](const pex_pipeline &p) {
    EXPECT_EQ(nullptr, p.pending_input_path);
    EXPECT_EQ(-1, p.pending_input_fd);
    EXPECT_EQ(-1, p.error_pipe_fd);
    EXPECT_EQ(0, p.cleanup_file_count);
  };
  const auto mid_file_deleted_at_release = [](const pex_pipeline &p) {
    // Registered before the open: a file already created is still deleted at release. Nobody
    // reads it: no child wrote it.
    ASSERT_EQ(1, p.cleanup_file_count);
    EXPECT_STREQ("/none/mid", p.cleanup_files[0]);
    EXPECT_EQ(nullptr, p.pending_input_path);
    EXPECT_EQ(-1, p.pending_input_fd);
  };
  // A stage on the caller's standard input has consumed nothing: the record is as before it.
  const auto as_fresh = [](int cleanup_files) {
    return [cleanup_files](const pex_pipeline &p) {
      EXPECT_EQ(nullptr, p.pending_input_path);
      EXPECT_EQ(0, p.pending_input_fd);
      EXPECT_EQ(-1, p.error_pipe_fd);
      EXPECT_EQ(cleanup_files, p.cleanup_file_count);
    };
  };
  // A worked trace of "spawn of a piped stage with an error pipe": input file 100, output pipe 101
  // (read) and 102 (write), error pipe 103 and 104; after the spawn fails the input and both write
  // ends close first, then the two read ends, giving 100, 102, 104, 101, 103.
  const Case cases[] = {
      {"waiting for the writer of the input file", 0, nullptr,
       [](FakePipeline &p) {
         ASSERT_EQ(nullptr, p.run(0, "/none/mid"));
         p.fake.failing_waits[500] = {"wait", ECHILD};
       },
       PEX_FINAL_STAGE, nullptr, nullptr, "wait", ECHILD, {},
       [](const pex_pipeline &p) {
         EXPECT_STREQ("/none/mid", p.pending_input_path);
         EXPECT_EQ(1, p.waited_count);
       }},
      {"input file that cannot be opened", 0, nullptr, reading(failing_open("/none/in")),
       PEX_FINAL_STAGE, nullptr, nullptr, "open temporary file", EACCES, {},
       [](const pex_pipeline &p) {
         EXPECT_STREQ("/none/in", p.pending_input_path);
         EXPECT_EQ(0, p.pending_input_fd);
       }},
      {"no name from temp_name_base", 0, "/none/ccXXXXXX", reading(nothing), 0, nullptr,
       nullptr, "could not create temporary file", 0, {100},
       [](const pex_pipeline &p) {
         EXPECT_EQ(nullptr, p.pending_input_path);
         EXPECT_EQ(-1, p.pending_input_fd);
         EXPECT_EQ(0, p.cleanup_file_count);
       }},
      {"output pipe", PEX_VIA_PIPES, nullptr, reading(failing_pipe), 0, nullptr, nullptr, "pipe",
       EMFILE, {100},
       [](const pex_pipeline &p) {
         EXPECT_EQ(nullptr, p.pending_input_path);
         // Complete: with its input file consumed, the next stage would read standard input.
         EXPECT_EQ(-1, p.pending_input_fd);
       }},
      {"output pipe after the pending pipe end was taken", PEX_VIA_PIPES, nullptr,
       [](FakePipeline &p) {
         p.pipeline->pending_input_fd = 7;
         p.fake.failing_pipe = 0;
       },
       0, nullptr, nullptr, "pipe", EMFILE, {7},
       // Closed with the stage, so release must not close it again.
       [](const pex_pipeline &p) { EXPECT_EQ(-1, p.pending_input_fd); }},
      {"temporary output file", 0, nullptr, reading(failing_open("/none/mid")), 0, "/none/mid",
       nullptr, "open temporary output file", EACCES, {100}, mid_file_deleted_at_release},
      {"final output joined to temp_name_base", 0, "/none/base",
       reading(failing_open("/none/base.out")), PEX_FINAL_STAGE | PEX_NAME_SUFFIX, ".out",
       nullptr, "open temporary output file", EACCES, {100}, nothing_held},
      {"final output suffix without temp_name_base: the empty name", 0, nullptr,
       reading(failing_open("")), PEX_FINAL_STAGE | PEX_NAME_SUFFIX, ".out", nullptr,
       "open temporary output file", EACCES, {100}, nothing_held},
      {"error pipe", 0, nullptr, reading(failing_pipe), PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE,
       "/none/out", nullptr, "pipe", EMFILE, {100, 101}, nothing_held},
      {"errname with PEX_STDERR_TO_PIPE", 0, nullptr, reading(nothing),
       PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, "/none/out", "/none/err",
       "both ERRNAME and PEX_STDERR_TO_PIPE specified.", 0, {100, 101}, nothing_held},
      {"errname with PEX_STDERR_TO_PIPE, middle stage", 0, nullptr, reading(nothing),
       PEX_STDERR_TO_PIPE, "/none/mid", "/none/err",
       "both ERRNAME and PEX_STDERR_TO_PIPE specified.", 0, {100, 101},
       mid_file_deleted_at_release},
      {"error pipe still held", 0, nullptr,
       [](FakePipeline &p) {
         p.pipeline->pending_input_path = "/none/in";
         p.pipeline->error_pipe_fd = 9;
       },
       // Refused before the wait for the children and the open of their file, which stays.
       PEX_FINAL_STAGE, nullptr, nullptr, "PEX_STDERR_TO_PIPE used in the middle of pipeline", 0,
       {}, [](const pex_pipeline &p) {
         EXPECT_EQ(9, p.error_pipe_fd);
         EXPECT_STREQ("/none/in", p.pending_input_path);
       }},
      {"error file", 0, nullptr, reading(failing_open("/none/err")), PEX_FINAL_STAGE,
       "/none/out", "/none/err", "open error file", EACCES, {100, 101}, consumed},
      {"spawn", 0, nullptr, reading(failing_spawn), PEX_FINAL_STAGE, "/none/out", "/none/err",
       "execvp", ENOENT, {100, 101, 102}, consumed},
      {"spawn of a piped stage with an error pipe", PEX_VIA_PIPES, nullptr,
       reading(failing_spawn), PEX_STDERR_TO_PIPE, nullptr, nullptr, "execvp", ENOENT,
       // No child writes the two pipes: their read ends would give a reader nothing but end of
       // file, so they go with the stage.
       {100, 102, 104, 101, 103}, nothing_held},
      {"spawn of a stage with an output file and an error pipe, kept temporaries",
       PEX_KEEP_TEMPS, nullptr, reading(failing_spawn), PEX_STDERR_TO_PIPE, "/none/mid", nullptr,
       "execvp", ENOENT, {100, 101, 103, 102}, nothing_held},
      {"on standard input: error file after an output pipe", PEX_VIA_PIPES, nullptr,
       [](FakePipeline &p) { p.fake.failing_names.insert("/none/err"); }, 0, nullptr,
       "/none/err", "open error file", EACCES, {101, 100}, as_fresh(0)},
      {"on standard input: spawn after an output file and an error pipe", 0, nullptr,
       [](FakePipeline &p) { p.fake.spawn_fails = true; }, PEX_STDERR_TO_PIPE, "/none/mid",
       nullptr, "execvp", ENOENT, {100, 102, 101}, as_fresh(1)},
      {"on standard input: errname with PEX_STDERR_TO_PIPE", PEX_VIA_PIPES, nullptr,
       [](FakePipeline &) {}, PEX_STDERR_TO_PIPE, nullptr, "/none/err",
       "both ERRNAME and PEX_STDERR_TO_PIPE specified.", 0, {101, 100}, as_fresh(0)},
      {"spawn on the standard descriptors", 0, nullptr,
       [](FakePipeline &p) { p.fake.spawn_fails = true; }, PEX_FINAL_STAGE, nullptr, nullptr,
       "execvp", ENOENT, {}, nothing_held},
  };
  // Each case gets its own FakePipeline, so descriptor numbers and process ids start again at 100
  // and 500.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakePipeline p(c.creation_flags, c.temp_name_base);
    c.prepare(p);
    // Taken after prepare, since some prepare steps run a stage of their own that adds a child and
    // may close descriptors.
    const int children_before = p.pipeline->child_count;
    const size_t closed_before = p.fake.closed.size();
    int error_number = -1;
    EXPECT_STREQ(c.message, p.run(c.stage_flags, c.output_name, c.errname, &error_number));
    EXPECT_EQ(c.error_number, error_number);
    EXPECT_EQ(c.closed, std::vector<int>(p.fake.closed.begin() + closed_before,
                                         p.fake.closed.end()));
    // A stage that failed to start must not leave a child for pex_get_status or release to wait
    // for.
    EXPECT_EQ(children_before, p.pipeline->child_count);
    c.check(*p.pipeline);
    p.release();
    // Whatever the stage closed, release does not close again.
    const std::set<int> distinct(p.fake.closed.begin(), p.fake.closed.end());
    // The whole log, prepare and release included, has no repeated descriptor, which shows that
    // nothing the stage closed was closed again by release.
    EXPECT_EQ(distinct.size(), p.fake.closed.size());
  }
}

// With PEX_NAME_SUFFIX the output name is the base joined with ".out"; it is opened once for
// output and, being a final named output, is not registered for deletion.
TEST(PipelineWithFakeBackend, JoinedFinalNameIsOpenedAndFreed) {
  FakePipeline p(0, "/none/base");
  ASSERT_EQ(nullptr, p.run(PEX_FINAL_STAGE | PEX_NAME_SUFFIX, ".out"));
  EXPECT_EQ(std::vector<std::string>{"out /none/base.out"}, p.fake.opened);
  EXPECT_EQ(0, p.pipeline->cleanup_file_count);
  // The sanitizer build reports the joined name if it was kept.
}

// Once a final stage has run, a further stage must be refused without touching the record or
// calling the backend; the byte-for-byte copy of the struct catches any field changed on the way
// to the refusal.
TEST(PipelineWithFakeBackend, CompletePipelineRefusesStagesAndStaysAsItWas) {
  FakePipeline p(PEX_VIA_PIPES);
  ASSERT_EQ(nullptr, p.run(0));
  ASSERT_EQ(nullptr, p.run(PEX_FINAL_STAGE, "/none/out"));
  // Raw bytes, pointer fields included, so even a pointer replaced by one to equal text counts as
  // a change.
  unsigned char before[sizeof(pex_pipeline)];
  memcpy(before, p.pipeline, sizeof before);
  // A full copy of the log, taken so the refused call can be checked to have opened, closed, piped
  // and spawned nothing.
  const Fake log = p.fake;
  int error_number = -1;
  EXPECT_STREQ("pipeline already complete", p.run(0, "/none/x", nullptr, &error_number));
  EXPECT_EQ(0, error_number);
  EXPECT_EQ(0, memcmp(&before, p.pipeline, sizeof before));
  EXPECT_EQ(log.opened, p.fake.opened);
  EXPECT_EQ(log.closed, p.fake.closed);
  EXPECT_EQ(log.pipes_made, p.fake.pipes_made);
  EXPECT_EQ(log.spawns.size(), p.fake.spawns.size());
}

// Both cases fail after the stage opened "/none/in" and before it made an output, so the pipeline
// is left complete and refuses the next stage rather than start it on the caller's standard input.
TEST(PipelineWithFakeBackend, StageThatConsumedItsInputFileAndFailedLeavesNoStandardInput) {
  // The failed stage opened and let go of the pending file before a later step failed, and put
  // no other input in its place: the only input left would be the caller's standard input.
  struct Case {
    const char *name;
    int creation_flags;
    const char *temp_name_base;
    bool failing_pipe;
    const char *message;
    int error_number;
  };
  const Case cases[] = {
      {"no temporary output name", 0, "/none/ccXXXXXX", false, "could not create temporary file",
       0},
      {"no output pipe", PEX_VIA_PIPES, nullptr, true, "pipe", EMFILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakePipeline p(c.creation_flags, c.temp_name_base);
    p.pipeline->pending_input_path = "/none/in";
    if (c.failing_pipe) p.fake.failing_pipe = 0;
    int error_number = -1;
    ASSERT_STREQ(c.message, p.run(0, nullptr, nullptr, &error_number));
    EXPECT_EQ(c.error_number, error_number);
    // The input open is the only backend open the failed stage made: the output name or pipe
    // failed before any output was opened.
    EXPECT_EQ(std::vector<std::string>{"in /none/in"}, p.fake.opened);

    const std::vector<std::string> opened = p.fake.opened;
    // The refusal has error number 0 and must come before any open or spawn, as the two checks
    // below show.
    EXPECT_STREQ("pipeline already complete", p.run(PEX_FINAL_STAGE, nullptr, nullptr,
                                                     &error_number));
    EXPECT_EQ(0, error_number);
    EXPECT_TRUE(p.fake.spawns.empty()) << "a child was started on the caller's standard input";
    EXPECT_EQ(opened, p.fake.opened);
  }
}

// Writing to /dev/full fails once the stream flushes, so fclose fails with ENOSPC; the pipeline
// must report that, drop the stream and start no child, and a second attempt then runs normally.
TEST(PipelineWithFakeBackend, ClosingTheCallersInputStreamFirst) {
  FakePipeline p(0);
  // Writes to /dev/full fail when the stream flushes, so its fclose fails.
  p.pipeline->caller_input_stream = fopen("/dev/full", "w");
  ASSERT_NE(nullptr, p.pipeline->caller_input_stream);
  fputs("lost", p.pipeline->caller_input_stream);
  int error_number = -1;
  EXPECT_STREQ("closing pipeline input file",
               p.run(PEX_FINAL_STAGE, nullptr, nullptr, &error_number));
  EXPECT_EQ(ENOSPC, error_number);
  // The stream is dropped even though closing it failed, so release will not close it a second
  // time.
  EXPECT_EQ(nullptr, p.pipeline->caller_input_stream);
  EXPECT_TRUE(p.fake.spawns.empty());
  EXPECT_EQ(nullptr, p.run(PEX_FINAL_STAGE));
  EXPECT_EQ(1u, p.fake.spawns.size());
}

// Each block traces the descriptors a stage receives from the fake for one way of joining stages.
TEST(PipelineWithFakeBackend, StagesAreWiredByTheCreationFlags) {
  {
    SCOPED_TRACE("pipes");
    FakePipeline p(PEX_VIA_PIPES);
    ASSERT_EQ(nullptr, p.run(0));
    ASSERT_EQ(nullptr, p.run(0));
    ASSERT_EQ(nullptr, p.run(PEX_FINAL_STAGE | PEX_ERR_TO_OUT));
    ASSERT_EQ(3u, p.fake.spawns.size());
    // Worked wiring over pipes: stage 0 reads standard input, writes 101 and has the child close
    // read end 100; stage 1 reads 100, writes 103 and closes 102; the final stage reads 102 and
    // writes standard output. The error stays 2 because PEX_ERR_TO_OUT is passed on in the flags.
    const int expected[3][4] = {{0, 101, 2, 100}, {100, 103, 2, 102}, {102, 1, 2, -1}};
    for (int i = 0; i < 3; ++i) {
      const Fake::Spawn &spawn = p.fake.spawns[static_cast<size_t>(i)];
      EXPECT_EQ((std::vector<int>{spawn.input, spawn.output, spawn.error, spawn.close_in_child}),
                (std::vector<int>(expected[i], expected[i] + 4)))
          << "stage " << i;
    }
    EXPECT_EQ(PEX_FINAL_STAGE | PEX_ERR_TO_OUT, p.fake.spawns[2].flags);
    EXPECT_EQ(3, p.pipeline->child_count);
    EXPECT_EQ((std::vector<int>{500, 501, 502}),
              std::vector<int>(p.pipeline->child_pids, p.pipeline->child_pids + 3));
    // Over pipes no stage waits for the one before it.
    EXPECT_TRUE(p.fake.waits.empty()) << "stages over pipes run at once";
  }
  {
    SCOPED_TRACE("temporary files, named by the caller");
    FakePipeline p(0);
    ASSERT_EQ(nullptr, p.run(0, "/none/mid"));
    ASSERT_EQ(nullptr, p.run(PEX_FINAL_STAGE, "/none/out"));
    // Log order shows the reader opens the file only after the writer's wait: out mid as 100, in
    // mid as 101, out out as 102.
    EXPECT_EQ((std::vector<std::string>{"out /none/mid", "in /none/mid", "out /none/out"}),
              p.fake.opened);
    ASSERT_EQ(1u, p.fake.waits.size()) << "the reader starts after the writer ended";
    EXPECT_EQ(500, p.fake.waits[0].pid);
    EXPECT_EQ(101, p.fake.spawns[1].input);
    EXPECT_EQ(-1, p.fake.spawns[1].close_in_child);
    // Without PEX_KEEP_TEMPS the caller-named middle file is still registered for deletion at
    // release.
    ASSERT_EQ(1, p.pipeline->cleanup_file_count);
    EXPECT_STREQ("/none/mid", p.pipeline->cleanup_files[0]);
  }
  {
    SCOPED_TRACE("kept temporary files, named by the caller");
    FakePipeline p(PEX_KEEP_TEMPS);
    std::string mid = "/none/mid";
    ASSERT_EQ(nullptr, p.run(0, mid.c_str()));
    // The new text has the same length and is likely to reuse the string's buffer, so a pipeline
    // that kept the caller's pointer instead of a copy would now read "/none/xyz".
    mid = "/none/xyz";  // the caller's name is its own again once the call returned
    EXPECT_STREQ("/none/mid", p.pipeline->pending_input_path);
    // With PEX_KEEP_TEMPS nothing is registered for deletion, not even the caller's name.
    EXPECT_EQ(0, p.pipeline->cleanup_file_count);
    ASSERT_EQ(nullptr, p.run(PEX_FINAL_STAGE));
    EXPECT_EQ("in /none/mid", p.fake.opened.back());
  }
}

// Each case checks the returned name against the text expected before and after six generated
// characters, whether a file was created, and whether the caller must free the result.
TEST(PipelineWithFakeBackend, StageOutputNames) {
  TempDir dir;
  const std::string base = dir / "cc";
  const std::string chosen = temp_dir_choose();
  struct Case {
    const char *name;
    const char *requested;
    int flags;
    std::string temp_name_base;  // empty for none
    // For created names, before + six unique characters + after must equal the whole name, e.g.
    // chosen + "cc" + six characters + ".s".
    std::string before, after;   // around the six unique characters; after is "" for fixed names
    bool same_pointer, created;
  };
  const Case cases[] = {
      {"requested name", "/none/out.s", 0, base, "/none/out.s", "", true, false},
      {"suffix to temp_name_base", ".s", PEX_NAME_SUFFIX, base, base + ".s", "", false, false},
      {"suffix in the temporary directory", ".s", PEX_NAME_SUFFIX, "", chosen + "cc", ".s",
       false, true},
      {"template as given, copied", nullptr, 0, base + "XXXXXX", base, "", false, true},
      {"placeholders appended", nullptr, PEX_NAME_SUFFIX, base, base, "", false, true},
      {"five placeholders get six more", nullptr, 0, base + "XXXXX", base + "XXXXX", "", false,
       true},
      {"temporary directory", nullptr, 0, "", chosen + "cc", "", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An empty base in the table means no base at all, so the name is made in the chosen temporary
    // directory.
    FakePipeline p(0, c.temp_name_base.empty() ? nullptr : c.temp_name_base.c_str());
    const char *made = pex_stage_output_name(p.pipeline, c.flags, c.requested);
    ASSERT_NE(nullptr, made);
    const std::string name = made;
    // A requested name without PEX_NAME_SUFFIX comes back as the very same pointer; every other
    // result is newly allocated.
    EXPECT_EQ(c.same_pointer, made == c.requested);
    // Even when the base is used as the template as given, the result is a separate buffer, never
    // the pipeline's base string.
    EXPECT_NE(made, p.pipeline->temp_name_base);
    if (c.created) {
      ASSERT_EQ(c.before.size() + 6 + c.after.size(), name.size()) << name;
      EXPECT_EQ(c.before, name.substr(0, c.before.size()));
      // The six characters must have been replaced, not left as the placeholder text.
      EXPECT_NE("XXXXXX", name.substr(c.before.size(), 6));
      EXPECT_EQ(c.after, name.substr(c.before.size() + 6));
      EXPECT_TRUE(exists(name)) << name;
      // A created name must exist as an empty file; a fixed name is only computed, and no file is
      // made for it.
      EXPECT_EQ("", read_file(name));
      unlink(made);
    } else {
      EXPECT_EQ(c.before, name);
      EXPECT_FALSE(exists(name));
    }
    // Only allocated results are freed; freeing the caller's requested pointer would be wrong.
    if (!c.same_pointer) free(const_cast<char *>(made));
  }
  FakePipeline p(0, "/none/ccXXXXXX");
  // A template under a missing directory cannot be created, and the call returns null.
  EXPECT_EQ(nullptr, pex_stage_output_name(p.pipeline, 0, nullptr));
}

// A pipeline of three fake children, exiting with 1, 2 and 3.
struct ThreeChildren : FakePipeline {
  // Over pipes the three stages start at once and no wait happens during construction, so the
  // tests below control every wait.
  explicit ThreeChildren(int creation_flags = 0) : FakePipeline(PEX_VIA_PIPES | creation_flags) {
    EXPECT_EQ(nullptr, run(0));
    EXPECT_EQ(nullptr, run(0));
    EXPECT_EQ(nullptr, run(PEX_FINAL_STAGE));
  }
};

// Every child is waited for whatever count is asked; the count only limits how many statuses are
// copied, and slots past the children up to that count are set to 0.
TEST(PipelineWithFakeBackend, GetStatusCopiesWhatWasAskedFor) {
  constexpr int unset = 77;
  const int one = fake_status(500), two = fake_status(501), three = fake_status(502);
  struct Case {
    const char *name;
    int wanted;
    std::vector<int> expected;  // the whole vector of six afterwards
  };
  const Case cases[] = {
      {"fewer", 2, {one, two, unset, unset, unset, unset}},
      {"all", 3, {one, two, three, unset, unset, unset}},
      {"more, zero-filled", 5, {one, two, three, 0, 0, unset}},
      {"none", 0, {unset, unset, unset, unset, unset, unset}},
      {"negative, as none", -1, {unset, unset, unset, unset, unset, unset}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ThreeChildren p;
    // Six slots prefilled with 77, so a slot the call must not touch stays visibly unset.
    std::vector<int> statuses(6, unset);
    EXPECT_EQ(1, pex_get_status(p.pipeline, c.wanted, statuses.data()));
    EXPECT_EQ(c.expected, statuses);
    ASSERT_EQ(3u, p.fake.waits.size()) << "every child is waited for";
    for (const Fake::Wait &wait : p.fake.waits) {
      EXPECT_EQ(0, wait.kill_first);
      EXPECT_FALSE(wait.times);
    }
    EXPECT_EQ(3, p.pipeline->waited_count);
    // A second call copies what was stored and waits for nobody again.
    EXPECT_EQ(1, pex_get_status(p.pipeline, 1, statuses.data()));
    EXPECT_EQ(3u, p.fake.waits.size()) << "nobody is waited for twice";
  }

  // A pipeline with no children still returns 1 and zero-fills every requested slot.
  FakePipeline empty(0);
  std::vector<int> statuses(3, unset);
  EXPECT_EQ(1, pex_get_status(empty.pipeline, 3, statuses.data()));
  EXPECT_EQ(std::vector<int>(3, 0), statuses);
}

// Failed waits for the first and last child make pex_get_status return 0 and copy nothing, yet all
// three children are still waited for.
TEST(PipelineWithFakeBackend, CollectionGoesOnAfterAFailedWait) {
  ThreeChildren p;
  p.fake.failing_waits[500] = {"first failure", 1};
  p.fake.failing_waits[502] = {"last failure", 2};
  std::vector<int> statuses(3, 77);
  EXPECT_EQ(0, pex_get_status(p.pipeline, 3, statuses.data()));
  EXPECT_EQ(std::vector<int>(3, 77), statuses) << "untouched when a wait failed";
  EXPECT_EQ(3u, p.fake.waits.size());

  ThreeChildren q;
  q.fake.failing_waits = p.fake.failing_waits;
  const char *message = nullptr;
  int error_number = -1;
  // pex_collect_statuses reports the failure met last, that of pid 502 with error number 2, not
  // the first one.
  EXPECT_EQ(0, pex_collect_statuses(q.pipeline, 0, &message, &error_number));
  EXPECT_STREQ("last failure", message);
  EXPECT_EQ(2, error_number);
  EXPECT_EQ(3, q.pipeline->waited_count);
  // A failed wait counts as waited for, and its status never reads as a clean exit.
  EXPECT_EQ(1, pex_get_status(q.pipeline, 3, statuses.data()));
  // The two failed waits are stored as -1, which can never read as a normal exit with code 0.
  EXPECT_EQ((std::vector<int>{-1, fake_status(501), -1}), statuses);
  EXPECT_EQ(3u, q.fake.waits.size());
  // Called again, it has nobody left to wait for and succeeds, so the earlier failures are not
  // reported a second time.
  EXPECT_EQ(1, pex_collect_statuses(q.pipeline, 0, &message, &error_number));
}

// With PEX_KEEP_TIMES a collected child's times are stored, and the fake's answer puts the pid 500
// in user_sec and 3 in sys_usec.
TEST(PipelineWithFakeBackend, TimesAreKeptUntilRelease) {
  FakePipeline p(PEX_VIA_PIPES | PEX_KEEP_TIMES);
  ASSERT_EQ(nullptr, p.run(0));
  int status = 0;
  ASSERT_EQ(1, pex_get_status(p.pipeline, 1, &status));
  ASSERT_NE(nullptr, p.pipeline->child_times);
  EXPECT_EQ(500, p.pipeline->child_times[0].user_sec);
  EXPECT_EQ(3, p.pipeline->child_times[0].sys_usec);
  ASSERT_EQ(nullptr, p.run(PEX_FINAL_STAGE));
  p.release();
  ASSERT_EQ(2u, p.fake.waits.size());
  EXPECT_TRUE(p.fake.waits[0].times);
  EXPECT_EQ(0, p.fake.waits[0].kill_first);
  // The child never waited for is terminated first, and its times are not recorded.
  EXPECT_EQ(501, p.fake.waits[1].pid);
  EXPECT_FALSE(p.fake.waits[1].times);
  EXPECT_EQ(1, p.fake.waits[1].kill_first);
}

// Release closes a held pipe end or error pipe, leaves descriptor 0 (the caller's standard input)
// and -1 alone, waits for nobody when there are no children, and calls the backend cleanup exactly
// once.
TEST(PipelineWithFakeBackend, ReleaseClosesWhatThePipelineHolds) {
  struct Case {
    const char *name;
    int pending_input_fd, error_pipe_fd;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"fresh: standard input is not the pipeline's", 0, -1, {}},
      {"complete", -1, -1, {}},
      {"pipe ends", 7, 9, {7, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakePipeline p(0);
    p.pipeline->pending_input_fd = c.pending_input_fd;
    p.pipeline->error_pipe_fd = c.error_pipe_fd;
    p.release();
    EXPECT_EQ(c.closed, p.fake.closed);
    EXPECT_TRUE(p.fake.waits.empty());
    EXPECT_EQ(1, p.fake.cleanups);
  }
  FakePipeline without_cleanup(0, nullptr, &fake_ops_without_cleanup);
  without_cleanup.release();
  EXPECT_EQ(0, without_cleanup.fake.cleanups);
}

// The three caller streams are opened directly on the record; release must close every one of
// them, which the count of open descriptors before and after shows.
TEST(PipelineWithFakeBackend, ReleaseClosesTheCallersStreams) {
  const std::set<int> before = testing_support::open_descriptors();
  FakePipeline p(0);
  p.pipeline->caller_input_stream = fopen("/dev/null", "w");
  p.pipeline->caller_output_stream = fopen("/dev/null", "r");
  p.pipeline->caller_error_stream = fopen("/dev/null", "r");
  p.release();
  EXPECT_EQ(before, testing_support::open_descriptors());
}

// ---------------------------------------------------------------------------------------------
// Real children through the Unix backend.

using testing_support::ChildCommand;

// The fixture owns one pipeline at a time; a test either releases it or leaves it to TearDown.
class PipelineTest : public testing_support::ProcessTest {
 protected:
  void TearDown() override {
    // Released before the base TearDown runs, so the pipeline's own descriptors and children are
    // gone before the base checks for leftovers.
    if (pipeline_ != nullptr) pex_release(pipeline_);
    ProcessTest::TearDown();
  }

  // Overwrites pipeline_, so a test that creates in a loop must release at the end of each pass or
  // the earlier pipeline would be lost.
  pex_pipeline *create(int flags, const char *temp_name_base = nullptr,
                       const pex_backend_ops *ops = &unix_backend) {
    pipeline_ = pex_pipeline_create(flags, "tolv-test", temp_name_base, ops);
    return pipeline_;
  }
  void release() {
    pex_release(pipeline_);
    pipeline_ = nullptr;
  }
  // Runs the test child with the commands; the error number is left in error_number_.
  const char *run(int flags, const ChildCommand &command, const char *output_name = nullptr,
                  const char *errname = nullptr, char *const *environment = nullptr) {
    // Reset to -1 so a stage that fails without setting the number is seen.
    error_number_ = -1;
    return pex_run_stage_env(pipeline_, flags, program_, command.arguments(), environment,
                             output_name, errname, &error_number_);
  }
  std::vector<int> statuses(int wanted) {
    // Prefilled with 77, so a slot left unset shows up in a comparison.
    std::vector<int> result(static_cast<size_t>(wanted), 77);
    EXPECT_EQ(1, pex_get_status(pipeline_, wanted, result.data()));
    return result;
  }

  pex_pipeline *pipeline_ = nullptr;
  const char *program_ = TOLV_TEST_CHILD;  // what run() starts
  int error_number_ = -1;
  TempDir dir_;
  fault::Scope faults_;
};

constexpr const char *missing_program = "/none/tolv-no-such-program";

// Four cases cross a generated or caller-chosen middle name with keeping or not; the middle file
// is always readable before release and exists after release only when kept.
TEST_F(PipelineTest, StagesOverTemporaryFiles) {
  struct Case {
    const char *name;
    int creation_flags;
    const char *mid_name;  // the first stage's output name, or null for a temporary name
  };
  const Case cases[] = {
      {"temporary name", 0, nullptr},
      {"temporary name, kept", PEX_KEEP_TEMPS, nullptr},
      {"caller's name", 0, "mid.txt"},
      {"caller's name, kept", PEX_KEEP_TEMPS, "mid.txt"},
  };
  const std::string base = dir_ / "stage";
  const std::string out = dir_ / "out";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string requested = c.mid_name != nullptr ? dir_ / c.mid_name : "";
    create(c.creation_flags, base.c_str());
    ASSERT_EQ(nullptr, run(0, {"print", "through a file"},
                           c.mid_name != nullptr ? requested.c_str() : nullptr));
    ASSERT_NE(nullptr, pipeline_->pending_input_path);
    const std::string mid = pipeline_->pending_input_path;
    if (c.mid_name != nullptr) {
      EXPECT_EQ(requested, mid);
    } else {
      // The base has no placeholders, so six generated characters are appended to it and nothing
      // else.
      EXPECT_EQ(base.size() + 6, mid.size());
    }
    ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"cat"}, out.c_str()));
    // Through files the writer must have ended before the reader started, hence one wait during
    // the run.
    EXPECT_EQ(1, pipeline_->waited_count) << "the writer ended before the reader started";
    EXPECT_EQ((std::vector<int>{0, 0}), statuses(2));
    EXPECT_EQ("through a file", read_file(out));
    EXPECT_EQ("through a file", read_file(mid));
    release();
    const bool kept = (c.creation_flags & PEX_KEEP_TEMPS) != 0;
    EXPECT_EQ(kept, exists(mid));
    unlink(mid.c_str());
  }
}

TEST_F(PipelineTest, StagesOverPipesRunAtOnce) {
  create(PEX_VIA_PIPES);
  const std::string out = dir_ / "out";
  // The first child pauses after printing, so the later stages are started while it still runs,
  // and no wait happens before the statuses are asked for.
  ASSERT_EQ(nullptr, run(0, {"print", "piped", "sleep", "50"}));
  ASSERT_EQ(nullptr, run(0, {"cat"}));
  ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"cat", "exit", "4"}, out.c_str()));
  EXPECT_EQ(0, pipeline_->waited_count);
  // The final child's exit code 4 is stored in wait-status form, 4 << 8 = 1024.
  EXPECT_EQ((std::vector<int>{0, 0, 4 << 8}), statuses(3));
  EXPECT_EQ("piped", read_file(out));
}

// PEX_ERR_TO_OUT sends the error output into the output file, after the normal output in this
// case.
TEST_F(PipelineTest, ErrorCopiesOutputIntoTheOutputFile) {
  create(0);
  const std::string out = dir_ / "out";
  ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE | PEX_ERR_TO_OUT, {"print", "out,", "eprint", "err"},
                         out.c_str()));
  statuses(1);
  EXPECT_EQ("out,err", read_file(out));
}

TEST_F(PipelineTest, OutputAndErrorFilesAreTruncatedOrAppended) {
  // Only the append flag of the file's own kind appends; a binary flag changes nothing here.
  struct Case {
    const char *name;
    int flags;
    bool error_file;
    bool appended;
  } cases[] = {
      {"output, appended", PEX_OUTPUT_APPEND, false, true},
      {"output, truncated", 0, false, false},
      {"output, binary", PEX_OUTPUT_BINARY, false, false},
      {"output, the error's append flag", PEX_ERROR_APPEND, false, false},
      {"error, appended", PEX_ERROR_APPEND, true, true},
      {"error, truncated", 0, true, false},
      {"error, binary", PEX_ERROR_BINARY, true, false},
      {"error, the output's append flag", PEX_OUTPUT_APPEND, true, false},
  };
  // Each case first writes "old," so that appending leaves "old,new" and truncating leaves "new".
  const std::string path = dir_ / "file";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(path, "old,");
    create(0);
    ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE | c.flags, {c.error_file ? "eprint" : "print", "new"},
                           c.error_file ? nullptr : path.c_str(),
                           c.error_file ? path.c_str() : nullptr));
    statuses(1);
    release();
    EXPECT_EQ(c.appended ? "old,new" : "new", read_file(path));
  }
}

// The child sees only the given entry, while the test process's environ pointer and variables stay
// as they were.
TEST_F(PipelineTest, ReplacementEnvironmentIsTheChildsOnly) {
  create(0);
  const std::string out = dir_ / "out";
  char entry[] = "TOLV_PIPELINE_TEST=seen";
  char *const environment[] = {entry, nullptr};
  char **const environ_before = environ;
  ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"environ"}, out.c_str(), nullptr, environment));
  EXPECT_EQ(environ_before, environ);
  EXPECT_EQ(nullptr, getenv("TOLV_PIPELINE_TEST"));
  EXPECT_EQ((std::vector<int>{0}), statuses(1));
  EXPECT_EQ("TOLV_PIPELINE_TEST=seen\n", read_file(out));
}

// The error pipe is read until end of file, which comes only once no write end is left open in
// this process.
TEST_F(PipelineTest, ErrorPipeMustBeTakenBeforeTheNextStage) {
  create(PEX_VIA_PIPES);
  ASSERT_EQ(nullptr, run(PEX_STDERR_TO_PIPE, {"eprint", "trouble"}));
  ASSERT_GE(pipeline_->error_pipe_fd, 0);
  std::string text;
  char buffer[64];
  ssize_t got;
  while ((got = read(pipeline_->error_pipe_fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_EQ("trouble", text);

  // While the error pipe is still held, the next stage is refused with error number 0 and starts
  // no child.
  EXPECT_STREQ("PEX_STDERR_TO_PIPE used in the middle of pipeline",
               run(PEX_FINAL_STAGE, {"cat"}));
  EXPECT_EQ(0, error_number_);
  EXPECT_EQ(1, pipeline_->child_count);
  // The fixture finds any descriptor of the refused stage left open.
}

// A stage refused for a held error pipe changes nothing, through files and through pipes: once the
// pipe has been taken and drained, the same stage runs and reads the earlier stage's whole output.
// Through files, a wait for the earlier children before the refusal never ends (the first one is
// blocked on the full pipe): the test's timeout is what sees that.
TEST_F(PipelineTest, HeldErrorPipeRefusalChangesNothing) {
  // The child blocks writing its error output until someone reads the pipe, so every refusal below
  // must come before any wait for it.
  const std::string lots(100000, 'e');  // more than a pipe holds, less than one argument may be
  for (const int creation_flags : {0, static_cast<int>(PEX_VIA_PIPES)}) {
    SCOPED_TRACE(creation_flags);
    create(creation_flags);
    ASSERT_EQ(nullptr,
              run(PEX_STDERR_TO_PIPE, {"print", "kept", "eprint", lots.c_str()}));
    const std::string out = dir_ / "out";
    EXPECT_STREQ("PEX_STDERR_TO_PIPE used in the middle of pipeline",
                 run(PEX_FINAL_STAGE, {"cat"}, out.c_str()));
    // Giving both an error file and PEX_STDERR_TO_PIPE is refused on its own, before anything is
    // started.
    EXPECT_STREQ("both ERRNAME and PEX_STDERR_TO_PIPE specified.",
                 run(PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, {"cat"}, out.c_str(), out.c_str()));
    // Taking the error stream and draining it lets the blocked child finish, after which the same
    // final stage is accepted.
    FILE *errors = pex_take_error(pipeline_, 0);
    ASSERT_NE(nullptr, errors);
    size_t total = 0;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, errors)) > 0;) total += got;
    EXPECT_EQ(lots.size(), total);
    EXPECT_EQ(nullptr, run(PEX_FINAL_STAGE, {"cat"}, out.c_str()));
    EXPECT_EQ((std::vector<int>{0, 0}), statuses(2));
    // The final stage read the first stage's whole output, so neither refusal consumed it.
    EXPECT_EQ("kept", read_file(out));
    release();
  }
}

// The child sleeps past the bound below, so release can return within 10 s only by terminating it,
// which the recorded SIGTERM status confirms.
TEST_F(PipelineTest, ReleaseTerminatesChildrenNeverWaitedFor) {
  using testing_support::last_waited_status;
  last_waited_status = 0;
  create(PEX_KEEP_TIMES, nullptr, testing_support::status_recording_backend());
  ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"sleep", "20000"}));
  const time_t started = time(nullptr);
  release();
  EXPECT_LT(time(nullptr) - started, 10);
  ASSERT_TRUE(WIFSIGNALED(last_waited_status));
  EXPECT_EQ(SIGTERM, WTERMSIG(last_waited_status));
}

// The child spins for a while, so the recorded user and system time must be at least 40 ms and
// well under 5 s.
TEST_F(PipelineTest, CpuTimesAreRecordedWithKeepTimes) {
  create(PEX_KEEP_TIMES);
  ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"spin", "50"}));
  EXPECT_EQ((std::vector<int>{0}), statuses(1));
  ASSERT_NE(nullptr, pipeline_->child_times);
  const pex_cpu_times &times = pipeline_->child_times[0];
  // Seconds and microseconds of both user and system time, summed in microseconds.
  const int64_t used_us = (times.user_sec + times.sys_sec) * 1000000 + times.user_usec +
                          times.sys_usec;
  EXPECT_GE(used_us, 40000);
  EXPECT_LT(used_us, 5000000);
}

// Failed starts leave the wait status at 77; a search through PATH reports "execvp" and a direct
// path "execv". The error number is checked only for the failures.
TEST_F(PipelineTest, RunOnce) {
  struct Case {
    const char *name;
    int flags;
    const char *program;
    const char *message;
    int error_number;
    int wait_status;
  };
  constexpr int unset = 77;
  const Case cases[] = {
      {"success", PEX_FINAL_STAGE | PEX_PATH_SEARCH, TOLV_TEST_CHILD, nullptr, unset, 0},
      {"exit code", PEX_FINAL_STAGE | PEX_PATH_SEARCH, TOLV_TEST_CHILD, nullptr, unset, 3 << 8},
      {"program found nowhere", PEX_FINAL_STAGE | PEX_PATH_SEARCH, "tolv-no-such-program",
       "execvp", ENOENT, unset},
      {"program path that does not exist", PEX_FINAL_STAGE, "/none/tolv-no-such-program",
       "execv", ENOENT, unset},
  };
  const ChildCommand exit_3 = {"exit", "3"}, exit_0 = {"exit", "0"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int wait_status = unset, error_number = unset;
    // Only the "exit code" case runs the child with exit 3; every other case uses exit 0.
    const char *message = pex_run_once(c.flags, c.program,
                                       c.wait_status == (3 << 8) ? exit_3.arguments()
                                                                 : exit_0.arguments(),
                                       "tolv-test", nullptr, nullptr, &wait_status, &error_number);
    EXPECT_STREQ(c.message, message);
    if (c.message != nullptr) {
      EXPECT_EQ(c.error_number, error_number);
    }
    EXPECT_EQ(c.wait_status, wait_status);
  }
}

// A failed wait gives the message "pex_get_status failed" with the wait's own error number, and
// the status is left as it was.
TEST_F(PipelineTest, RunOnceReportsAFailedWait) {
  // The message says the status could not be had; the error number says why.
  const ChildCommand command = {"exit", "0"};
  fault::arm(fault::waitpid_call, {.error = EINVAL, .times = 1});
  int wait_status = 77, error_number = 77;
  EXPECT_STREQ("pex_get_status failed",
               pex_run_once(PEX_FINAL_STAGE, TOLV_TEST_CHILD, command.arguments(), "tolv-test",
                            nullptr, nullptr, &wait_status, &error_number));
  EXPECT_EQ(EINVAL, error_number);
  EXPECT_EQ(77, wait_status);
  // The pipeline took the child for waited; reap it here.
  EXPECT_GT(waitpid(-1, nullptr, 0), 0);
  fault::reset();

  // An ignored SIGCHLD has the system reap the child: ECHILD, as the header says.
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(0, sigaction(SIGCHLD, &ignore, &previous));
  wait_status = 77;
  error_number = 77;
  const char *message = pex_run_once(PEX_FINAL_STAGE, TOLV_TEST_CHILD, command.arguments(),
                                     "tolv-test", nullptr, nullptr, &wait_status, &error_number);
  // Restored before the checks, so a failed expectation cannot leave SIGCHLD ignored for later
  // tests.
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_STREQ("pex_get_status failed", message);
  EXPECT_EQ(ECHILD, error_number);
  EXPECT_EQ(77, wait_status);
}

// The injected pipe2 failure leaves no channel for the start failure; the child instead writes its
// message to the error file and the run counts as an exit with 255, i.e. 255 << 8.
TEST_F(PipelineTest, RunOnceWithoutAReportChannelNamesTheProgramInItsMessage) {
  // With no channel to report through, the child says why on its error output, under the
  // caller's program name, and the start counts as a run that exited with 255.
  const std::string err = dir_ / "err";
  const ChildCommand command = {"exit", "0"};
  fault::arm(fault::pipe2_call, {.error = EMFILE});
  int wait_status = 77, error_number = 77;
  EXPECT_EQ(nullptr, pex_run_once(PEX_FINAL_STAGE, missing_program, command.arguments(),
                                  "tolv-test", nullptr, err.c_str(), &wait_status,
                                  &error_number));
  fault::reset();
  EXPECT_EQ(255 << 8, wait_status);
  EXPECT_EQ("tolv-test: error trying to exec '" + std::string(missing_program) +
                "': execv: " + strerror(ENOENT) + "\n",
            read_file(err));
}

// A stage that fails to start after it has taken its input from a file or a pipe: whatever comes
// next must either be refused or deliver that input, never end of file in its place.
TEST_F(PipelineTest, StageThatFailedAfterTakingItsInputGivesNoEmptyOutput) {
  enum Input { earlier_file, earlier_pipe, attached_file, attached_pipe };
  enum Failure { error_file, exec };
  enum Next { retry, take_output };
  const std::string out = dir_ / "out", base = dir_ / "cc", missing_dir = dir_ / "none/err",
                    attached = dir_ / "in";
  const char *const input_names[] = {"file of an earlier stage", "pipe of an earlier stage",
                                     "attached file", "attached pipe"};
  for (Input input : {earlier_file, earlier_pipe, attached_file, attached_pipe}) {
    for (Failure failure : {error_file, exec}) {
      for (Next next : {retry, take_output}) {
        SCOPED_TRACE(std::string(input_names[input]) +
                     (failure == exec ? ", exec" : ", error file") +
                     (next == retry ? ", retry" : ", output taken"));
        // Both pipe inputs need a pipeline created with PEX_VIA_PIPES; both file inputs use
        // temporary files under base.
        const bool pipes = input == earlier_pipe || input == attached_pipe;
        create(pipes ? PEX_VIA_PIPES : 0, base.c_str());
        if (input == earlier_file || input == earlier_pipe) {
          ASSERT_EQ(nullptr, run(0, {"print", "data"}));
        } else {
          FILE *stream = input == attached_file
                             ? pex_attach_input_file(pipeline_, 0, attached.c_str())
                             : pex_attach_input_pipe(pipeline_, 0);
          ASSERT_NE(nullptr, stream);
          fputs("data", stream);
          // A pipe stream is the caller's to close; a file stream the next stage run's.
          if (input == attached_pipe) {
            ASSERT_EQ(0, fclose(stream));
          }
        }
        // Only the failing stage runs the missing program; program_ is set back before the
        // follow-up runs.
        program_ = failure == exec ? missing_program : TOLV_TEST_CHILD;
        EXPECT_NE(nullptr, run(0, {"cat"}, nullptr, failure == error_file ? missing_dir.c_str()
                                                                          : nullptr));
        program_ = TOLV_TEST_CHILD;
        // The child count after the failure; a refused retry must leave it unchanged.
        const int children = pipeline_->child_count;
        if (next == retry) {
          // The retry may be refused, but if it runs it must read "data", never an empty input.
          if (run(PEX_FINAL_STAGE, {"cat"}, out.c_str()) == nullptr) {
            std::vector<int> all = statuses(children + 1);
            EXPECT_EQ(0, all.back());
            EXPECT_EQ("data", read_file(out)) << "the retry ran on nothing";
          } else {
            EXPECT_EQ(children, pipeline_->child_count);
          }
        } else {
          // Taking the output may fail, but a stream it returns must hold "data".
          if (FILE *output = pex_take_output(pipeline_, 0)) {
            EXPECT_EQ("data", read_all(output)) << "output taken from a stage that never ran";
          }
        }
        release();
        // Removed between combinations so a later check cannot pass on an earlier run's file.
        unlink(out.c_str());
        unlink(attached.c_str());
      }
    }
  }
}

// Each case fails one step of a non-final stage on the caller's standard input and checks that the
// pipeline is back as fresh and a retry works; only a failed final stage leaves the pipeline
// complete.
TEST_F(PipelineTest, FailedStageOnTheCallersStandardInputCanBeRetried) {
  struct Case {
    const char *name;
    fault::Call call;
    // Cases with an empty rule fail through a missing program or a missing error directory instead
    // of an injected call.
    fault::Rule rule;  // armed when rule.error is not 0
    int creation_flags;
    int stage_flags;
    bool missing_program, missing_error_file;
    const char *message;
    int error_number;
    bool retry_works;
  };
  const Case cases[] = {
      {"temporary name", fault::mkostemps_call, {.error = EEXIST}, 0, 0, false, false,
       "could not create temporary file", 0, true},
      {"output pipe", fault::pipe2_call, {.error = EMFILE}, PEX_VIA_PIPES, 0, false, false,
       "pipe", EMFILE, true},
      {"error pipe after an output file", fault::pipe2_call, {.error = ENFILE}, 0,
       PEX_STDERR_TO_PIPE, false, false, "pipe", ENFILE, true},
      {"error file after an output pipe", fault::open_call, {}, PEX_VIA_PIPES, 0, false, true,
       "open error file", ENOENT, true},
      {"exec after an output file and an error pipe", fault::open_call, {}, 0,
       PEX_STDERR_TO_PIPE, true, false, "execv", ENOENT, true},
      {"exec after an output pipe", fault::open_call, {}, PEX_VIA_PIPES, 0, true, false,
       "execv", ENOENT, true},
      // A final stage makes the pipeline complete, whatever happens after.
      {"error pipe of a final stage", fault::pipe2_call, {.error = ENFILE}, 0,
       PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, false, false, "pipe", ENFILE, false},
  };
  const std::string base = dir_ / "cc", out = dir_ / "out", missing = dir_ / "none/err";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    create(c.creation_flags, base.c_str());
    if (c.rule.error != 0) fault::arm(c.call, c.rule);
    program_ = c.missing_program ? missing_program : TOLV_TEST_CHILD;
    EXPECT_STREQ(c.message, run(c.stage_flags, {"exit", "0"},
                                (c.stage_flags & PEX_FINAL_STAGE) != 0 ? out.c_str() : nullptr,
                                c.missing_error_file ? missing.c_str() : nullptr));
    program_ = TOLV_TEST_CHILD;
    fault::reset();
    EXPECT_EQ(c.error_number, error_number_);
    // The failed stage left no child behind in any case.
    EXPECT_EQ(0, pipeline_->child_count);
    if (c.retry_works) {
      // As fresh: the retry reads the caller's standard input, not anything the failure made.
      EXPECT_EQ(0, pipeline_->pending_input_fd);
      EXPECT_EQ(nullptr, pipeline_->pending_input_path);
      EXPECT_EQ(-1, pipeline_->error_pipe_fd);
      // The retried stage drops PEX_STDERR_TO_PIPE, since a held error pipe would get the final
      // stage refused.
      ASSERT_EQ(nullptr, run(c.stage_flags & ~PEX_STDERR_TO_PIPE, {"print", "again"}));
      ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"cat"}, out.c_str()));
      EXPECT_EQ((std::vector<int>{0, 0}), statuses(2));
      EXPECT_EQ("again", read_file(out));
    } else {
      EXPECT_STREQ("pipeline already complete", run(0, {"print", "again"}));
    }
    release();
    unlink(out.c_str());
    // Temporary files made on the way, the failed stage's among them, are gone with the release.
    bool left = false;
    if (DIR *stream = opendir(dir_.path().c_str())) {
      while (dirent *entry = readdir(stream)) left = left || strncmp(entry->d_name, "cc", 2) == 0;
      closedir(stream);
    }
    EXPECT_FALSE(left);
  }
  // The fixture finds a descriptor that a failed step left open.
}

}  // namespace
