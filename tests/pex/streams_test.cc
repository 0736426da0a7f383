// SPDX-License-Identifier: BSD-2-Clause
#include "pex/streams.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/fault.h"
#include "common/child_command.h"
#include "common/process_check.h"
#include "pex/pipeline.h"
#include "pex/unix_backend.h"

using testing_support::exists;
using testing_support::read_all;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

using testing_support::ChildCommand;

// Whether the child has ended, without reaping it (the pipeline does that).
bool has_ended(int pid) {
  // WNOWAIT leaves the child waitable, so the pipeline can still reap it and record its status
  // later. With WNOHANG, waitid returns 0 even when nothing has ended and leaves si_pid at 0. The
  // zero-initialised info and the si_pid check tell that case apart.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// A child that keeps waiting for end of file would hang the test; this gives up after a while
// and leaves it to the release, which terminates it.
bool ends_within(int pid, int milliseconds) {
  // Polls every 10 ms. For 5000 ms that is up to 500 checks, then one last check after the final
  // pause.
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (has_ended(pid)) return true;
    // 10 * 1000 * 1000 nanoseconds is 10 milliseconds.
    const timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return has_ended(pid);
}

// Holds one pipeline at a time, a scratch directory and a fault scope. Tests build pipelines
// through create() and drop them through release() or TearDown.
class StreamsTest : public testing_support::ProcessTest {
 protected:
  void TearDown() override {
    // The pipeline is released before the base class tears down, so whatever it still holds is let
    // go first.
    if (pipeline_ != nullptr) pex_release(pipeline_);
    ProcessTest::TearDown();
  }

  // Releases any pipeline from an earlier case first, so a test may call create() once per case in
  // a loop.
  pex_pipeline *create(int flags, const char *temp_name_base = nullptr,
                       const pex_backend_ops *ops = &unix_backend) {
    if (pipeline_ != nullptr) pex_release(pipeline_);
    pipeline_ = pex_pipeline_create(flags, "tolv-test", temp_name_base, ops);
    return pipeline_;
  }
  // Nulling the pointer keeps TearDown from releasing the same pipeline a second time.
  void release() {
    pex_release(pipeline_);
    pipeline_ = nullptr;
  }
  // Runs the test child with the commands; the error number is left in error_number_.
  const char *run(int flags, const ChildCommand &command, const char *output_name = nullptr,
                  const char *program = TOLV_TEST_CHILD) {
    // The -1 sentinel shows whether the stage run wrote an error number at all. The result is null
    // on success, otherwise a message such as "pipeline already complete".
    error_number_ = -1;
    return pex_run_stage(pipeline_, flags, program, command.arguments(), output_name, nullptr,
                         &error_number_);
  }
  // Entries are prefilled with 77, so any entry pex_get_status left unwritten stands out against
  // the expected exit codes.
  std::vector<int> statuses(int wanted) {
    std::vector<int> result(static_cast<size_t>(wanted), 77);
    EXPECT_EQ(1, pex_get_status(pipeline_, wanted, result.data()));
    return result;
  }

  // Owned by the fixture: create() replaces it, and release() and TearDown free it.
  pex_pipeline *pipeline_ = nullptr;
  // Written by run() through the last argument of pex_run_stage.
  int error_number_ = -1;
  TempDir dir_;
  fault::Scope faults_;
};

TEST_F(StreamsTest, InputFileReachesTheFirstStageAndStaysOnDisk) {
  // Each case names the input file differently: a fresh temporary, a temporary from a base, the
  // caller's name, or the caller's suffix joined to a base.
  struct Case {
    const char *name;
    const char *base;       // under the test directory, or null for no temp_name_base
    int flags;
    const char *requested;  // under the test directory unless PEX_NAME_SUFFIX; or null
  };
  const Case cases[] = {
      {"new temporary file", nullptr, 0, nullptr},
      {"made from the base", "in", 0, nullptr},
      {"the caller's name", nullptr, PEX_OUTPUT_BINARY, "input.txt"},
      {"a suffix to the base", "in-", PEX_NAME_SUFFIX, "data.txt"},
  };
  const std::string out = dir_ / "out";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = c.base != nullptr ? dir_ / c.base : "";
    std::string requested;
    if (c.requested != nullptr) {
      // With PEX_NAME_SUFFIX the requested text is joined to the base, so it must stay bare rather
      // than become a path in the directory.
      requested = (c.flags & PEX_NAME_SUFFIX) != 0 ? c.requested : dir_ / c.requested;
    }
    if (c.requested != nullptr) {
      // A longer file of that name from before: the stage must not read its tail.
      const std::string named = c.base != nullptr ? base + c.requested : requested;
      testing_support::write_file(named, "stale text, longer than the input that replaces it\n");
    }
    // The base is passed only when the case has one, since the pipeline treats null as having no
    // base.
    create(0, c.base != nullptr ? base.c_str() : nullptr);
    FILE *input = pex_attach_input_file(pipeline_, c.flags,
                                        c.requested != nullptr ? requested.c_str() : nullptr);
    ASSERT_NE(nullptr, input);
    // The pipeline keeps the stream it opened, so that the stage run can close it.
    EXPECT_EQ(input, pipeline_->caller_input_stream);
    ASSERT_NE(nullptr, pipeline_->pending_input_path);
    const std::string path = pipeline_->pending_input_path;
    // The name is copied even when the caller supplied it, which the next test relies on.
    EXPECT_EQ(1, pipeline_->pending_input_path_owned) << "the caller's name is copied too";
    if (c.requested == nullptr && c.base != nullptr) {
      // With only a base, the generated name starts with the base and is exactly six characters
      // longer.
      EXPECT_EQ(base.size() + 6, path.size());
      EXPECT_EQ(0u, path.rfind(base, 0));
    } else if (c.base != nullptr) {
      EXPECT_EQ(base + c.requested, path);
    } else if (c.requested != nullptr) {
      EXPECT_EQ(requested, path);
    }

    // No fflush here. The text reaches the file only because the stage run closes the stream
    // before cat reads it.
    fputs("fed through a file\n", input);
    ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"cat"}, out.c_str()));
    EXPECT_EQ(nullptr, pipeline_->caller_input_stream) << "the stage run closed it";
    EXPECT_EQ(nullptr, pipeline_->pending_input_path);
    // Neither the attached input nor the named output is registered for deletion.
    EXPECT_EQ(0, pipeline_->cleanup_file_count);
    EXPECT_EQ(std::vector<int>{0}, statuses(1));
    EXPECT_EQ("fed through a file\n", read_file(out));
    release();
    EXPECT_TRUE(exists(path)) << "the input file is never the pipeline's to delete";
    unlink(path.c_str());
  }
}

// Shows that the pipeline copied the name. If it had kept the caller's pointer, the path would
// name other.txt by the time the stage runs, and cat would copy "another file".
TEST_F(StreamsTest, InputFileNameIsTheCallersOnlyDuringTheCall) {
  const std::string named = dir_ / "input.txt", out = dir_ / "out";
  testing_support::write_file(dir_ / "other.txt", "another file\n");
  create(0);
  // The caller's text, reused for another name as soon as the call has returned.
  std::string requested = named;
  FILE *input = pex_attach_input_file(pipeline_, 0, requested.c_str());
  ASSERT_NE(nullptr, input);
  // Different pointers: the pipeline's name is its own copy, not the caller's buffer.
  EXPECT_NE(requested.c_str(), pipeline_->pending_input_path);
  EXPECT_EQ(1, pipeline_->pending_input_path_owned);
  // "input.txt" and "other.txt" are both nine characters, so the buffer is rewritten in place
  // rather than reallocated.
  requested.replace(requested.size() - strlen("input.txt"), std::string::npos, "other.txt");
  fputs("fed through a file\n", input);
  ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"cat"}, out.c_str()));
  EXPECT_EQ(std::vector<int>{0}, statuses(1));
  // The output is the attached text, not the other file's, so the copy taken at attach time was
  // used.
  EXPECT_EQ("fed through a file\n", read_file(out));
}

TEST_F(StreamsTest, InputPipeReachesTheFirstStageAndEndsIt) {
  create(PEX_VIA_PIPES);
  FILE *input = pex_attach_input_pipe(pipeline_, 0);
  ASSERT_NE(nullptr, input);
  // The read end waits for the first stage and must not be one of the standard descriptors 0 to 2.
  EXPECT_GT(pipeline_->pending_input_fd, 2);
  EXPECT_EQ(nullptr, pipeline_->caller_input_stream) << "the caller owns a pipe stream";
  const std::string out = dir_ / "out";
  // Two cat stages joined by a pipe. Only the final one writes to a named file.
  ASSERT_EQ(nullptr, run(0, {"cat"}));
  ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"cat"}, out.c_str()));
  // child_pids is filled in stage order.
  const int first = pipeline_->child_pids[0], second = pipeline_->child_pids[1];
  EXPECT_FALSE(has_ended(first)) << "the first stage reads the caller's pipe";

  fputs("fed through a pipe\n", input);
  // Closing the only write end lets the first cat see end of file, which then ends the second cat
  // in turn.
  ASSERT_EQ(0, fclose(input));
  // Either stage holding the write end would keep the first from ever seeing end of file;
  // the release then terminates both.
  ASSERT_TRUE(ends_within(first, 5000));
  ASSERT_TRUE(ends_within(second, 5000));
  // pex_get_status also reaps both children, which has_ended deliberately left waitable.
  EXPECT_EQ((std::vector<int>{0, 0}), statuses(2));
  EXPECT_EQ("fed through a pipe\n", read_file(out));
}

// Covers taking the last stage's output when stages pass data through temporary files: the take
// must wait for the writer before opening its file.
TEST_F(StreamsTest, OutputOfTemporaryFileStagesOnlyOnceEveryChildEnded) {
  const std::string base = dir_ / "stage";
  // Kept temporaries stay on disk after the release; the pipeline owned their names until then.
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept temporaries" : "temporaries removed at release");
    // The base makes the temporary names predictable under the test directory, so their fate can
    // be checked after release.
    create(kept ? PEX_KEEP_TEMPS : 0, base.c_str());
    // With no output name and no final flag, the stage writes to a temporary file. That file's
    // name becomes the next stage's pending input.
    ASSERT_EQ(nullptr, run(0, {"print", "first,"}));
    std::vector<std::string> files = {pipeline_->pending_input_path};
    // The last writer is slow to write and exits with 3, so a read before it ended would differ.
    ASSERT_EQ(nullptr, run(0, {"cat", "sleep", "300", "print", "last", "exit", "3"}));
    files.push_back(pipeline_->pending_input_path);
    // Both temporaries are registered for removal unless PEX_KEEP_TEMPS is set.
    EXPECT_EQ(kept ? 0 : 2, pipeline_->cleanup_file_count);
    // Starting the second stage over a temporary file waited for the first one.
    EXPECT_EQ(1, pipeline_->waited_count);

    FILE *output = pex_take_output(pipeline_, 0);
    ASSERT_NE(nullptr, output);
    // Taking the output waited for the second child. Its status 3 << 8 (768) is the wait encoding
    // of exit code 3.
    EXPECT_EQ(2, pipeline_->waited_count);
    EXPECT_EQ(3 << 8, pipeline_->child_statuses[1]);
    EXPECT_EQ(output, pipeline_->caller_output_stream);
    // The pending path was consumed to open the returned stream.
    EXPECT_EQ(nullptr, pipeline_->pending_input_path);
    EXPECT_EQ("first,last", read_all(output));

    // Taken in place of a final stage: nothing more runs, and nothing else is handed out.
    errno = 4242;
    EXPECT_EQ(nullptr, pex_take_output(pipeline_, 0));
    EXPECT_EQ(4242, errno);
    EXPECT_STREQ("pipeline already complete", run(PEX_FINAL_STAGE, {"exit", "0"}));
    // The refused final stage started no third child.
    EXPECT_EQ(2, pipeline_->child_count);
    release();
    for (const std::string &file : files) {
      EXPECT_EQ(kept, exists(file)) << file;
      unlink(file.c_str());
    }
  }
}

TEST_F(StreamsTest, OutputOfAPipeStageAtOnce) {
  create(PEX_VIA_PIPES);
  FILE *input = pex_attach_input_pipe(pipeline_, 0);
  ASSERT_NE(nullptr, input);
  ASSERT_EQ(nullptr, run(0, {"cat"}));
  // Over a pipe the read end is wrapped at once; no wait is needed.
  FILE *output = pex_take_output(pipeline_, 1);
  ASSERT_NE(nullptr, output);
  // The child is still waiting for its input, so this did not wait for it.
  EXPECT_FALSE(has_ended(pipeline_->child_pids[0]));
  EXPECT_EQ(0, pipeline_->waited_count);
  EXPECT_EQ(output, pipeline_->caller_output_stream);
  // The read end now belongs to the returned stream, so the pipeline keeps no copy of it.
  EXPECT_EQ(-1, pipeline_->pending_input_fd);

  fputs("there and back", input);
  ASSERT_EQ(0, fclose(input));
  // read_all sees end of file only after cat has read the closed input and exited.
  EXPECT_EQ("there and back", read_all(output));
  EXPECT_EQ(std::vector<int>{0}, statuses(1));
  // Taking the output completes the pipeline, just as a final stage would.
  EXPECT_STREQ("pipeline already complete", run(PEX_FINAL_STAGE, {"exit", "0"}));
}

TEST_F(StreamsTest, ErrorStreamTakenLetsLaterStagesRun) {
  create(PEX_VIA_PIPES);
  const std::string out = dir_ / "out";
  // The first stage writes "trouble" to its error pipe and "data," to its output, which goes to
  // the next stage.
  ASSERT_EQ(nullptr, run(PEX_STDERR_TO_PIPE, {"eprint", "trouble", "print", "data,"}));
  FILE *first_error = pex_take_error(pipeline_, 0);
  ASSERT_NE(nullptr, first_error);
  EXPECT_EQ(first_error, pipeline_->caller_error_stream);
  // The taken pipe end is no longer the pipeline's, so a later PEX_STDERR_TO_PIPE stage gets a
  // pipe of its own.
  EXPECT_EQ(-1, pipeline_->error_pipe_fd);

  // The second stage copies "data," to out and reports "again" on a new error pipe.
  ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, {"cat", "eprint", "again"},
                         out.c_str()));
  // The first error stream stays readable after the second stage started. It reaches end of file
  // once the first child exits.
  EXPECT_EQ("trouble", read_all(first_error));
  FILE *second_error = pex_take_error(pipeline_, 1);
  ASSERT_NE(nullptr, second_error);
  EXPECT_EQ(second_error, pipeline_->caller_error_stream);
  EXPECT_EQ("again", read_all(second_error));
  EXPECT_EQ((std::vector<int>{0, 0}), statuses(2));
  EXPECT_EQ("data,", read_file(out));
  // The pipeline keeps the latest error stream only; the one it replaced is the caller's.
  fclose(first_error);
}

TEST_F(StreamsTest, NothingToReadGivesNullAndLeavesErrnoAlone) {
  struct Case {
    const char *name;
    int creation_flags;
    std::function<void()> prepare;
    FILE *(*take)(pex_pipeline *, int);
  };
  // Preparations run after create() and before the refused take. An ASSERT inside such a lambda
  // returns only from the lambda.
  const auto nothing = [] {};
  const auto final_stage = [this] { ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"exit", "0"})); };
  const Case cases[] = {
      {"output of a fresh pipeline", 0, nothing, pex_take_output},
      {"output after a final stage", PEX_VIA_PIPES, final_stage, pex_take_output},
      {"output taken twice", PEX_VIA_PIPES,
       [this] {
         ASSERT_EQ(nullptr, run(0, {"print", "x"}));
         // The first take hands out the pending pipe, leaving nothing for the second.
         ASSERT_NE(nullptr, pex_take_output(pipeline_, 0));
       },
       pex_take_output},
      {"error without an error pipe", 0, final_stage, pex_take_error},
      {"error taken twice", 0,
       [this] {
         ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, {"exit", "0"}));
         ASSERT_NE(nullptr, pex_take_error(pipeline_, 0));
       },
       pex_take_error},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    create(c.creation_flags);
    c.prepare();
    // errno is preset to a value no call uses, so the check shows whether the refused take wrote
    // to errno at all.
    errno = 4242;
    EXPECT_EQ(nullptr, c.take(pipeline_, 0));
    EXPECT_EQ(4242, errno);
    release();
  }
}

TEST_F(StreamsTest, AttachingOutOfOrderIsRefused) {
  // A stream the preparation attached; a pipe stream is the caller's to close.
  FILE *attached = nullptr;
  const std::string requested = dir_ / "in", refused = dir_ / "refused";
  // Both attach calls are wrapped to one signature, so that each case can pick one. The pipe form
  // ignores the name.
  const auto file = [](pex_pipeline *p, const char *name) {
    return pex_attach_input_file(p, 0, name);
  };
  const auto pipe_stream = [](pex_pipeline *p, const char *) {
    return pex_attach_input_pipe(p, 0);
  };
  struct Case {
    const char *name;
    int creation_flags;
    std::function<void()> prepare;
    std::function<FILE *(pex_pipeline *, const char *)> attach;
    // True when the preparation attached a pipe stream, which the test must close itself after
    // release.
    bool pipe_prepared;
  };
  const auto attach_file = [&] {
    ASSERT_NE(nullptr, attached = file(pipeline_, requested.c_str()));
  };
  const auto attach_pipe = [&] { ASSERT_NE(nullptr, attached = pipe_stream(pipeline_, nullptr)); };
  // The stage result is ignored on purpose: the case with a program that does not exist still has
  // to leave the pipeline complete.
  const auto stage = [this](int flags, const char *program) {
    return [this, flags, program] { run(flags, {"exit", "0"}, nullptr, program); };
  };
  const Case cases[] = {
      {"file twice", 0, attach_file, file, false},
      {"pipe after a file", PEX_VIA_PIPES, attach_file, pipe_stream, false},
      {"file after a pipe", PEX_VIA_PIPES, attach_pipe, file, true},
      {"pipe twice", PEX_VIA_PIPES, attach_pipe, pipe_stream, true},
      {"pipe without PEX_VIA_PIPES", 0, [] {}, pipe_stream, false},
      {"file after a stage", 0, stage(PEX_FINAL_STAGE, TOLV_TEST_CHILD), file, false},
      {"pipe after a stage", PEX_VIA_PIPES, stage(0, TOLV_TEST_CHILD), pipe_stream, false},
      // No child, but complete: an input now would bring the pipeline back to life.
      {"file after a final stage that failed", 0,
       stage(PEX_FINAL_STAGE, "/none/tolv-no-such-program"), file, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    attached = nullptr;
    create(c.creation_flags);
    c.prepare();
    // Every field an attach could change, so the comparison shows a refusal changed nothing. The
    // path is compared as a pointer.
    const auto state = [this] {
      const pex_pipeline &p = *pipeline_;
      return std::make_tuple(p.child_count, p.pending_input_fd, p.pending_input_path,
                             p.pending_input_path_owned, p.caller_input_stream,
                             p.cleanup_file_count);
    };
    const auto before = state();
    errno = 0;
    // The refused name is one the preparation never used, so its absence on disk proves the
    // refusal opened nothing.
    EXPECT_EQ(nullptr, c.attach(pipeline_, refused.c_str()));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(before, state());
    EXPECT_FALSE(exists(refused));
    // An attached file stream is closed at release even though no stage consumed it.
    release();
    if (c.pipe_prepared) fclose(attached);
    // Removes the file "file twice" and similar cases attached, so the next case starts without
    // it.
    unlink(requested.c_str());
  }
}

TEST_F(StreamsTest, OutputIsNotTakenBeforeAnyStage) {
  // Before any stage the only pending input is the one the caller attached: it is not output,
  // and refusing it leaves the pipeline as it was, so the first stage still reads it.
  const std::string in = dir_ / "in", out = dir_ / "out";
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "attached pipe" : "attached file");
    create(piped ? PEX_VIA_PIPES : 0);
    FILE *input = piped ? pex_attach_input_pipe(pipeline_, 0)
                        : pex_attach_input_file(pipeline_, 0, in.c_str());
    ASSERT_NE(nullptr, input);
    fputs("fed\n", input);
    // A copy of the whole pipeline as a snapshot. Only the fields a take could consume are
    // compared.
    const pex_pipeline before = *pipeline_;
    errno = 0;
    EXPECT_EQ(nullptr, pex_take_output(pipeline_, 0));
    EXPECT_EQ(EINVAL, errno);
    // Both the pending descriptor and the pending path stay as they were, so the first stage can
    // still read the attached input.
    EXPECT_EQ(before.pending_input_fd, pipeline_->pending_input_fd);
    EXPECT_EQ(before.pending_input_path, pipeline_->pending_input_path);
    EXPECT_EQ(nullptr, pipeline_->caller_output_stream);
    if (piped) fclose(input);  // the caller's to close; the stage run closes an attached file
    EXPECT_EQ(nullptr, run(PEX_FINAL_STAGE, {"cat"}, out.c_str()));
    EXPECT_EQ(std::vector<int>{0}, statuses(1));
    EXPECT_EQ("fed\n", read_file(out));
    release();
    unlink(in.c_str());
  }
}

// A global counter, because backend entries are plain function pointers and the capture-free
// lambdas below cannot reach test state any other way.
int closes_seen;

// The Unix backend, except that closing a descriptor and waiting leave an errno of their own
// behind: a backend reports a wait's failure through its error number, not through errno.
const pex_backend_ops errno_clobbering_backend = [] {
  // Copies every Unix entry, then overrides two. The capture-free lambdas convert to the struct's
  // function pointer fields.
  pex_backend_ops ops = unix_backend;
  ops.close_descriptor = [](pex_pipeline *pipeline, int fd) {
    ++closes_seen;
    const int result = unix_backend.close_descriptor(pipeline, fd);
    // Set after the real close, so a caller that reads errno after closing sees ENOTTY instead of
    // the error it meant to report.
    errno = ENOTTY;
    return result;
  };
  ops.wait_child = [](pex_pipeline *pipeline, int pid, int *status, pex_cpu_times *times,
                      int kill_first, const char **message, int *error_number) {
    const int result =
        unix_backend.wait_child(pipeline, pid, status, times, kill_first, message, error_number);
    errno = ENOTTY;
    return result;
  };
  return ops;
}();

// Each attach failure must return null with the cause in errno, close through the backend only
// what it made, and leave no descriptor, name or stream pending.
TEST_F(StreamsTest, AttachFailuresChangeNothing) {
  struct Case {
    const char *name;
    int creation_flags;
    const char *base;  // under the test directory, or null
    fault::Call call;
    fault::Rule rule;  // armed when rule.error is not 0
    std::function<FILE *(pex_pipeline *)> attach;
    int error;
    int closes;  // descriptors closed through the backend
  };
  // The directory "none" does not exist, so opening there fails with a real ENOENT and needs no
  // armed fault.
  const std::string missing = dir_ / "none/in", in = dir_ / "in";
  const auto file = [](int flags, const char *name) {
    return [flags, name](pex_pipeline *p) { return pex_attach_input_file(p, flags, name); };
  };
  // The fault table cases below differ by which call fails: with pipe2 nothing exists yet, while a
  // failure after it leaves both pipe ends for the backend to close, hence 2.
  const auto pipe_stream = [](pex_pipeline *p) { return pex_attach_input_pipe(p, 1); };
  const Case cases[] = {
      {"temporary name from the base", 0, "cc", fault::mkostemps_call, {.error = EEXIST},
       file(0, nullptr), EEXIST, 0},
      {"the caller's name cannot be opened", 0, nullptr, fault::open_call, {},
       file(0, missing.c_str()), ENOENT, 0},
      {"a joined name cannot be opened", 0, "none/cc", fault::open_call, {},
       file(PEX_NAME_SUFFIX, ".in"), ENOENT, 0},
      {"the pipe cannot be made", PEX_VIA_PIPES, nullptr, fault::pipe2_call, {.error = EMFILE},
       pipe_stream, EMFILE, 0},
      {"no stream over the write end", PEX_VIA_PIPES, nullptr, fault::fcntl_call,
       {.error = EIO}, pipe_stream, EIO, 2},
      {"no stream over the write end: fdopen", PEX_VIA_PIPES, nullptr, fault::fdopen_call,
       {.error = ENOMEM}, pipe_stream, ENOMEM, 2},
      // The opened file's descriptor is the stream's own to close, not the backend's.
      {"no stream over the opened file", 0, nullptr, fault::fdopen_call, {.error = ENOMEM},
       file(0, in.c_str()), ENOMEM, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = c.base != nullptr ? dir_ / c.base : "";
    create(c.creation_flags, c.base != nullptr ? base.c_str() : nullptr,
           &errno_clobbering_backend);
    closes_seen = 0;
    // Taken after create(), so only descriptors the failed attach leaves behind count.
    const std::set<int> before = testing_support::open_descriptors();
    // An empty rule means the failure comes from the file system, not from an armed fault.
    if (c.rule.error != 0) fault::arm(c.call, c.rule);
    errno = 0;
    EXPECT_EQ(nullptr, c.attach(pipeline_));
    // errno must carry the original failure even though the backend's closes overwrote it with
    // ENOTTY.
    EXPECT_EQ(c.error, errno);
    // Reset before the checks, so that release and later descriptor listing run unfaulted.
    fault::reset();
    EXPECT_EQ(c.closes, closes_seen);
    EXPECT_EQ(before, testing_support::open_descriptors());
    // pending_input_fd stays at the 0 a fresh pipeline has.
    EXPECT_EQ(0, pipeline_->pending_input_fd);
    EXPECT_EQ(nullptr, pipeline_->pending_input_path);
    EXPECT_EQ(nullptr, pipeline_->caller_input_stream);
    release();
  }
  // The fixture finds a pipe end left open; the leak check a name left unfreed.
}

TEST_F(StreamsTest, TakeOutputFailures) {
  {
    SCOPED_TRACE("a wait failed");
    const std::string base = dir_ / "stage";
    create(0, base.c_str(), &errno_clobbering_backend);
    ASSERT_EQ(nullptr, run(0, {"print", "kept"}));
    // The pointer is kept to show a failed take leaves the very same pending name in place.
    const char *path = pipeline_->pending_input_path;
    const int pid = pipeline_->child_pids[0];
    // Exactly one waitpid fails, so the retry below runs normally.
    fault::arm(fault::waitpid_call, {.error = ECHILD, .times = 1});
    errno = 0;
    EXPECT_EQ(nullptr, pex_take_output(pipeline_, 0));
    EXPECT_EQ(ECHILD, errno);
    // The name is not consumed on a failed wait, which is what makes the later take possible.
    EXPECT_EQ(path, pipeline_->pending_input_path);
    EXPECT_EQ(nullptr, pipeline_->caller_output_stream);
    fault::reset();
    // The pipeline took the child for waited; reap it here. The file can still be taken.
    EXPECT_EQ(pid, waitpid(pid, nullptr, 0));
    FILE *output = pex_take_output(pipeline_, 0);
    ASSERT_NE(nullptr, output);
    EXPECT_EQ("kept", read_all(output));
    release();
  }
  {
    // Here the wait succeeds but wrapping the opened descriptor fails. The descriptor must be
    // closed again and the name still counts as used.
    SCOPED_TRACE("no stream over the opened file");
    create(0);
    ASSERT_EQ(nullptr, run(0, {"print", "lost"}));
    EXPECT_EQ(std::vector<int>{0}, statuses(1));
    const std::set<int> before = testing_support::open_descriptors();
    fault::arm(fault::fdopen_call, {.error = ENOMEM});
    errno = 0;
    EXPECT_EQ(nullptr, pex_take_output(pipeline_, 0));
    EXPECT_EQ(ENOMEM, errno);
    fault::reset();
    EXPECT_EQ(before, testing_support::open_descriptors());
    EXPECT_EQ(nullptr, pipeline_->pending_input_path);
    EXPECT_EQ(nullptr, pipeline_->caller_output_stream);
    release();
  }
  {
    SCOPED_TRACE("the file cannot be opened");
    const std::string mid = dir_ / "mid";
    create(0);
    // The output goes to a caller-named file, which the test deletes so that the take's open
    // fails.
    ASSERT_EQ(nullptr, run(0, {"print", "lost"}, mid.c_str()));
    EXPECT_EQ(std::vector<int>{0}, statuses(1));
    unlink(mid.c_str());
    errno = 0;
    EXPECT_EQ(nullptr, pex_take_output(pipeline_, 0));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(nullptr, pipeline_->pending_input_path) << "consumed all the same";
    EXPECT_EQ(nullptr, pipeline_->caller_output_stream);
    // No release here: TearDown frees the pipeline.
    EXPECT_EQ(-1, pipeline_->pending_input_fd);
  }
}

// Runs the checks in a child of the test with one standard descriptor closed, as a caller may
// have it. The child's own output may be what was closed, so it reports each failed check as a
// line on a pipe, read here.
std::string failures_without_descriptor(int closed, const std::function<std::string()> &checks) {
  // O_CLOEXEC keeps the write end out of the pipeline's children. Otherwise the parent's read
  // would wait for them as well as for the checking child.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "no report pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(report[0]);
    // With a standard descriptor closed, the next descriptor opened takes its number. For example,
    // with 1 closed, a new pipe or file lands on 1 unless the pipeline avoids it.
    close(closed);
    const std::string failures = checks();
    const char *data = failures.data();
    size_t left = failures.size();
    // Loops over partial writes. A failed write ends the child with 2, which the parent reports
    // through the status.
    for (ssize_t written; left > 0; data += written, left -= static_cast<size_t>(written)) {
      if ((written = write(report[1], data, left)) <= 0) _exit(2);
    }
    // _exit skips atexit handlers and static destructors, so the forked copy of the test process
    // does not run the test framework's shutdown.
    _exit(0);
  }
  // The parent closes its write end, so that read returns 0 once the child's end closes.
  close(report[1]);
  std::string failures;
  char buffer[512];
  // Reads until end of file, retries after EINTR and stops on any other error.
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) failures.append(buffer, static_cast<size_t>(got));
    else if (errno != EINTR) break;
  }
  close(report[0]);
  int status = 0;
  // Retries only when a signal interrupted the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Any abnormal end is reported. For example, the write failure path exits with 2, a status of
  // 512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    failures += "the checking child ended with status " + std::to_string(status) + "\n";
  }
  return failures;
}

// Bytes through an attached input file, two stages over temporary files and the taken output.
// Whatever the pipeline holds on the way must be above 2 and close-on-exec, and the caller's
// closed descriptor must still be closed after the release.
std::string temporary_file_pipeline_checks(const std::string &base, int closed) {
  std::string failures;
  const auto fail = [&failures](const std::string &what) { failures += what + "\n"; };
  // Descriptors open before the pipeline exists. Only new ones are checked against the rules.
  const std::set<int> before = testing_support::open_descriptors();
  // Every descriptor the pipeline added must be above 2 and carry FD_CLOEXEC.
  const auto check_held = [&](const std::string &when) {
    for (int fd : testing_support::open_descriptors()) {
      if (before.count(fd) != 0) continue;
      if (fd <= 2) fail(when + ": the pipeline holds standard descriptor " + std::to_string(fd));
      const int flags = fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC) == 0) {
        fail(when + ": descriptor " + std::to_string(fd) + " is inherited by children");
      }
    }
  };
  std::string data;
  // Every byte value from 0 to 255, repeated 64 times, 16384 bytes in all, so any change of a byte
  // on the way fails the comparison.
  for (int round = 0; round < 64; ++round) {
    for (int byte = 0; byte < 256; ++byte) data += static_cast<char>(byte);
  }

  // Built without the fixture because this runs in the forked child.
  pex_pipeline *pipeline = pex_pipeline_create_unix(0, "tolv-test", base.c_str());
  // A null name with a base gives a temporary input file under the base.
  FILE *input = pex_attach_input_file(pipeline, PEX_OUTPUT_BINARY, nullptr);
  if (input == nullptr) {
    pex_release(pipeline);
    return "no input file: " + std::string(strerror(errno)) + "\n";
  }
  check_held("input attached");
  if (fwrite(data.data(), 1, data.size(), input) != data.size()) fail("input not written");
  const ChildCommand cat = {"cat"};
  // Neither stage is final and neither has an output name, so each writes to a temporary file the
  // next step reads.
  for (const char *stage : {"first stage", "second stage"}) {
    int error_number = 0;
    const char *message = pex_run_stage(pipeline, PEX_INPUT_BINARY | PEX_OUTPUT_BINARY,
                                        TOLV_TEST_CHILD, cat.arguments(), nullptr, nullptr,
                                        &error_number);
    if (message != nullptr) fail(std::string(stage) + ": " + message);
    check_held(stage);
  }
  // The take waits for the second stage before opening its temporary file.
  FILE *output = pex_take_output(pipeline, 1);
  if (output == nullptr) {
    fail("no output stream");
  } else {
    check_held("output taken");
    if (read_all(output) != data) fail("the bytes changed on the way");
  }
  // Prefilled with -1, so entries left unwritten fail the zero checks.
  int statuses[2] = {-1, -1};
  if (pex_get_status(pipeline, 2, statuses) != 1 || statuses[0] != 0 || statuses[1] != 0) {
    fail("statuses " + std::to_string(statuses[0]) + " " + std::to_string(statuses[1]));
  }
  pex_release(pipeline);
  // F_GETFD returns -1 on a closed descriptor, so any other result means the release left it open.
  if (fcntl(closed, F_GETFD) != -1) fail("the closed descriptor is open after the release");
  if (testing_support::open_descriptors() != before) fail("descriptors left open");
  return failures;
}

TEST_F(StreamsTest, CallerWithoutAStandardDescriptorGetsItsBytesAndKeepsItClosed) {
  const std::string base = dir_ / "stage";
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE("closed: " + std::to_string(closed));
    // An empty string means the checking child reported no failed check.
    EXPECT_EQ("", failures_without_descriptor(closed, [&] {
                return temporary_file_pipeline_checks(base, closed);
              }));
  }
}

// The Unix backend, except that no read stream can be made.
const pex_backend_ops no_read_stream = [] {
  pex_backend_ops ops = unix_backend;
  // Sets errno as a failing stream creation would, so the take can pass it on.
  ops.read_stream = [](pex_pipeline *, int, int) -> FILE * {
    errno = EMFILE;
    return nullptr;
  };
  return ops;
}();

TEST_F(StreamsTest, ADescriptorNoStreamTookIsClosed) {
  struct Case {
    const char *name;
    int creation_flags, stage_flags;
    FILE *(*take)(pex_pipeline *, int);
    // Selects which descriptor field the case watches through a pointer to member.
    int32_t pex_pipeline::*field;
  };
  const Case cases[] = {
      {"output", PEX_VIA_PIPES, 0, pex_take_output, &pex_pipeline::pending_input_fd},
      {"error", 0, PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, pex_take_error,
       &pex_pipeline::error_pipe_fd},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    create(c.creation_flags, nullptr, &no_read_stream);
    ASSERT_EQ(nullptr, run(c.stage_flags, {"exit", "0"}));
    // Read before the take, since a failed take is expected to reset the field.
    const int fd = pipeline_->*c.field;
    ASSERT_GT(fd, 2);
    errno = 0;
    EXPECT_EQ(nullptr, c.take(pipeline_, 0));
    EXPECT_EQ(EMFILE, errno);
    EXPECT_EQ(-1, pipeline_->*c.field);
    // After the failed take the field is -1, so the descriptor has to be closed already.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "no one would ever close it";
    release();
  }
}

TEST_F(StreamsTest, FetchTimes) {
  enum Kind { copied, zero, untouched };
  struct Case {
    const char *name;
    int creation_flags;
    int children;  // 0 to 2
    int wanted;
    bool wait_fails;
    int result;
    std::vector<Kind> expected;  // the whole vector of four afterwards
  };
  // Each case checks the return value and which of four slots were copied, zero-filled or left at
  // the sentinel.
  const Case cases[] = {
      {"more wanted than children, zero-filled", PEX_KEEP_TIMES, 2, 3, false, 1,
       {copied, copied, zero, untouched}},
      {"fewer wanted", PEX_KEEP_TIMES, 2, 1, false, 1,
       {copied, untouched, untouched, untouched}},
      {"negative, as none", PEX_KEEP_TIMES, 1, -1, false, 1,
       {untouched, untouched, untouched, untouched}},
      {"without PEX_KEEP_TIMES", 0, 1, 2, false, 0,
       {untouched, untouched, untouched, untouched}},
      {"no children", PEX_KEEP_TIMES, 0, 2, false, 0,
       {untouched, untouched, untouched, untouched}},
      {"a wait failed", PEX_KEEP_TIMES, 1, 2, true, 0,
       {untouched, untouched, untouched, untouched}},
  };
  // -7 marks slots pex_fetch_times did not write.
  constexpr pex_cpu_times unset = {-7, -7, -7, -7};
  const auto same = [](const pex_cpu_times &a, const pex_cpu_times &b) {
    return a.user_sec == b.user_sec && a.user_usec == b.user_usec && a.sys_sec == b.sys_sec &&
           a.sys_usec == b.sys_usec;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    create(c.creation_flags);
    // Over a temporary file, so the first child is waited for before the second starts and
    // the times are collected in two rounds.
    if (c.children == 2) {
      ASSERT_EQ(nullptr, run(0, {"spin", "50"}));
    }
    if (c.children >= 1) {
      ASSERT_EQ(nullptr, run(PEX_FINAL_STAGE, {"spin", "50"}, "/dev/null"));
    }
    // One wait4 fails, so the fetch cannot wait for the remaining child.
    if (c.wait_fails) fault::arm(fault::wait4_call, {.error = ECHILD, .times = 1});
    std::vector<pex_cpu_times> times(4, unset);
    EXPECT_EQ(c.result, pex_fetch_times(pipeline_, c.wanted, times.data()));
    fault::reset();
    // Even in the failure case the child counts as waited for, which is why it is reaped by hand
    // below.
    EXPECT_EQ(c.children, pipeline_->waited_count) << "every child is waited for";
    for (size_t i = 0; i < times.size(); ++i) {
      SCOPED_TRACE(i);
      switch (c.expected[i]) {
        case copied:
          EXPECT_TRUE(same(pipeline_->child_times[i], times[i]));
          // Total CPU time in microseconds. For example, 30000 µs user and 15000 µs system give
          // 45000, which meets the 40000 lower bound.
          EXPECT_GE(times[i].user_sec * 1000000 + times[i].user_usec + times[i].sys_sec * 1000000 +
                        times[i].sys_usec,
                    40000);
          break;
        case zero:
          // Slots past the last child, up to the number wanted, are zero-filled.
          EXPECT_TRUE(same(pex_cpu_times{}, times[i]));
          break;
        case untouched:
          EXPECT_TRUE(same(unset, times[i]));
          break;
      }
    }
    if (c.wait_fails) {
      // The pipeline took the child for waited; reap it here.
      EXPECT_GT(waitpid(pipeline_->child_pids[0], nullptr, 0), 0);
    }
    release();
  }
}

}  // namespace
