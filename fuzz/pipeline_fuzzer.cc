// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: sequences of pipeline and stream calls on up to three pipelines at once, each
// call checked against a model of what the headers promise.
//
// The input is lines, each one call: its first byte names the call, each later byte is a small
// number ('0'-'9' are 0-9, 'a'-'z' 10-35, 'A'-'Z' 36-61, any other byte its value), taken modulo
// the size of the table it picks from; a missing byte is 0. S is a pipeline slot (0-2; a call on
// an empty slot creates a plain pipeline there first), FFF stage flags as three hex digits.
//   c S F B            pex_pipeline_create_unix: creation flags F (0-7), base B (null, "b",
//                      "tXXXXXX", a base in a missing folder); an occupied slot is released first
//   s S FFF P A O E V  pex_run_stage (V 0) or pex_run_stage_env (V 1 null, 2-6 small
//                      environments): program P (table `kinds`, with argument A), output name O,
//                      error name E
//   n S FFF O          pex_stage_output_name           f S FFF O W  pex_attach_input_file
//   p S B W            pex_attach_input_pipe           w S W  more input into what was attached
//   x S                the caller closes its input pipe
//   o S B              pex_take_output (read)          e S B  pex_take_error (read)
//   k S K              pex_collect_statuses            r S    pex_release
//   g S C              pex_get_status (count -1, 0, children, children + 2, 1)
//   t S C              pex_fetch_times (counts as for g)
//   1 FFF P A O E      pex_run_once
//   z D                the caller's standard descriptor D (0 or 1) is closed until the end of the
//                      input: the library must place nothing there, and a stage that inherits it
//                      gets it closed
// Names are absolute names in the run's temporary folder (or in a missing folder there), or, with
// PEX_NAME_SUFFIX, suffixes.
//
// Checked on every call: each documented misuse gets its documented message, error number or
// null; a failed start reports the exec step and the system's error; statuses, times and the
// bytes read from outputs, error pipes and named files are the ones the programs produce; every
// descriptor the library holds is close-on-exec. After each input, once every pipeline is
// released: the open descriptors are those before it, no child is left (waitpid gives ECHILD),
// and the temporary folder holds only files the interface says stay (attached input files,
// PEX_KEEP_TEMPS outputs, names the caller gave), which the fuzzer then removes. A slow input (a
// "sleep 5" waited for) counts as a hang: such a child is only ever ended by a terminating
// collection or a release, which must be prompt.
//
// Children run only system programs (/bin/sh, cat, sleep, true, false), never an instrumented
// one. Standard input and output are /dev/null, so that a stage that inherits them reads nothing
// and writes into no log; the complaints of programs that meet one the input closed ('z') do
// reach the log ("cat: -: Bad file descriptor"), as expected. TOLV_FUZZ_TRACE=1 shows each input's calls and what they gave (to read
// a corpus entry: run the target on it with -runs=1); TOLV_FUZZ_STRICT, below.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pex/pipeline.h"
#include "pex/streams.h"
#include "input_lines.h"

namespace {

namespace fs = std::filesystem;

std::string root;     // the run's own temporary folder (TMPDIR for the library), no final "/"
std::string fixture;  // programs that cannot start, and a PATH of them; never checked or emptied
std::string call_log; // the calls of the current input, shown with a failure
bool tracing = false;  // TOLV_FUZZ_TRACE=1: every input's calls are shown, to read a corpus entry

// Behaviour the fuzzer steers around (or accepts), so that the rest is still fuzzed: a temporary
// file that cannot be made ends the process by design (temp_file_create aborts after its
// message), which a suffix holding '/' on a pipeline without a base brings about. TOLV_FUZZ_STRICT=all holds every one of
// them to the interface, TOLV_FUZZ_STRICT=name,name... the named ones. Each has a reproducer in
// the corpus, named after it.
struct known_fault {
  const char *name;
  const char *what;
};
constexpr known_fault slash_suffix_fault = {
    "slash-suffix-without-base",
    "a PEX_NAME_SUFFIX suffix holding '/' on a pipeline without a base aborts the process "
    "(temp_file_create cannot make the file and aborts)"};
std::string strict;  // TOLV_FUZZ_STRICT, between commas

// Whether the fuzzer avoids (or accepts) a known fault here.
bool tolerate(const known_fault &fault) {
  return strict.find(",all,") == std::string::npos &&
         strict.find("," + std::string(fault.name) + ",") == std::string::npos;
}

[[noreturn]] void fail(const std::string &what) {
  fprintf(stderr, "check failed: pipeline: %s\ncalls of this input:\n%s", what.c_str(),
          call_log.c_str());
  abort();
}

void check(bool holds, const std::string &what) {
  if (!holds) fail(what);
}

// A text in quotes, its newlines as "\n", so that it stays on one line of the log.
std::string quoted(const std::string &text) {
  std::string result = "\"";
  for (char c : text) result += c == '\n' ? std::string("\\n") : std::string(1, c);
  return result + "\"";
}

std::string shown(const char *text) { return text != nullptr ? quoted(text) : "null"; }

void log_call(const std::string &text) { call_log += "  " + text + "\n"; }

// What the last logged call gave, on its line.
void log_result(const std::string &text) {
  call_log.insert(call_log.size() - 1, " = " + text);
}

std::string result_text(const char *message, int number) {
  if (message == nullptr) return "started";
  return shown(message) + (number != 0 ? std::string(", ") + strerror(number) : "");
}

// ---- What flows between stages ----

// The bytes one stream carries: fixed text, or a copy of another flow (cat). Unknown once a
// child that writes it may have been killed, or a file holding it may have been rewritten.
struct flow {
  std::shared_ptr<flow> copy_of;
  std::string text;
  bool unknown = false;
  std::optional<std::string> value() const {
    if (unknown) return std::nullopt;
    if (copy_of) return copy_of->value();
    return text;
  }
};
using flow_ptr = std::shared_ptr<flow>;

flow_ptr fixed_flow(const std::string &text) {
  auto made = std::make_shared<flow>();
  made->text = text;
  return made;
}

flow_ptr copy_flow(const flow_ptr &from) {
  auto made = std::make_shared<flow>();
  made->copy_of = from;
  return made;
}

// The caller's standard input and output, closed by the input ('z'); restored from this copy of
// /dev/null at its end.
std::array<bool, 2> standard_closed = {false, false};
int null_copy = -1;

// ---- Programs ----

enum class kind { exit_code, success, failure, killed, copy, write_out, write_err, sleeper,
                  missing, folder, plain };
constexpr kind kinds[] = {kind::exit_code, kind::success, kind::failure, kind::killed,
                          kind::copy,      kind::write_out, kind::write_err, kind::sleeper,
                          kind::missing,   kind::folder,  kind::plain};

struct program {
  kind what;
  int code = 0;      // exit_code
  std::string word;  // written by write_out and write_err
  std::string path;
  std::vector<std::string> arguments;
  std::vector<char *> vector;  // arguments as the call takes them

  char *const *argv() {
    vector.clear();
    for (std::string &argument : arguments) vector.push_back(argument.data());
    vector.push_back(nullptr);
    return vector.data();
  }
};

program make_program(int choice, int argument, bool search, bool error_inherited) {
  program made;
  made.what = kinds[choice % std::size(kinds)];
  const auto system = [&](const char *name, std::vector<std::string> rest) {
    made.path = search ? std::string(name) : "/bin/" + std::string(name);
    made.arguments = {name};
    for (std::string &item : rest) made.arguments.push_back(item);
  };
  made.code = argument & 0xff;
  made.word = "w" + std::to_string(argument);
  switch (made.what) {
    case kind::exit_code: system("sh", {"-c", "exit " + std::to_string(made.code)}); break;
    case kind::success: system("true", {}); break;
    case kind::failure: system("false", {}); break;
    case kind::killed: system("sh", {"-c", "kill -9 $$"}); break;
    case kind::copy: system("cat", {}); break;
    case kind::write_out: system("sh", {"-c", "printf %s \"$1\"", "sh", made.word}); break;
    case kind::write_err:
      // Into the fuzzer's own standard error it would only fill the log.
      if (error_inherited) made.word.clear();
      system("sh", {"-c", "printf %s \"$1\" >&2", "sh", made.word});
      break;
    case kind::sleeper: system("sleep", {"5"}); break;
    case kind::missing:
      made.path = search ? "tolv-fuzz-none" : fixture + "/none";
      made.arguments = {"none"};
      break;
    case kind::folder:
      made.path = search ? "folder" : fixture + "/folder";
      made.arguments = {"folder"};
      break;
    case kind::plain:
      made.path = search ? "plain" : fixture + "/plain";
      made.arguments = {"plain"};
      break;
  }
  return made;
}

// ---- Environments ----

struct environment {
  bool use_env_call;  // pex_run_stage_env rather than pex_run_stage
  bool inherit;       // null: the caller's environ
  std::vector<std::string> entries;
  std::vector<char *> vector;

  char *const *envp() {
    if (inherit) return nullptr;
    vector.clear();
    for (std::string &entry : entries) vector.push_back(entry.data());
    vector.push_back(nullptr);
    return vector.data();
  }
};

environment make_environment(int choice) {
  switch (choice % 7) {
    case 0: return {false, true, {}, {}};
    case 1: return {true, true, {}, {}};
    case 2: return {true, false, {"PATH=/bin:/usr/bin", "TOLV_FUZZ=1"}, {}};
    case 3: return {true, false, {"TOLV_FUZZ=1"}, {}};
    case 4: return {true, false, {}, {}};
    case 5: return {true, false, {"PATH=" + fixture}, {}};
    default: return {true, false, {"PATH=/tolv-fuzz-nowhere:" + fixture + ":/bin"}, {}};
  }
}

// The error an exec of the program would meet: 0 when it starts. A search walks the PATH the
// child gets (the default when it has none), as execvp does.
int start_error(const program &what, environment &env, bool search) {
  const auto check_file = [](const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) return EACCES;
    return 0;
  };
  if (!search || what.path.find('/') != std::string::npos) return check_file(what.path);
  std::optional<std::string> path;
  if (env.inherit) {
    if (const char *value = getenv("PATH")) path = value;
  } else {
    for (const std::string &entry : env.entries)
      if (entry.compare(0, 5, "PATH=") == 0) path = entry.substr(5);
  }
  if (!path) {
    char room[256];
    const size_t needed = confstr(_CS_PATH, room, sizeof room);
    path = needed > 0 && needed <= sizeof room ? room : "/usr/bin:/bin";
  }
  // The header's rule: a denied candidate is remembered and passed over, and so is one that
  // cannot lead to the file; any other error ends the search. With every element passed over,
  // EACCES if one was denied, else ENOENT.
  constexpr int passed_over[] = {ENOENT, ENOTDIR, ESTALE, ENODEV, ETIMEDOUT, ELOOP, ENAMETOOLONG};
  bool denied = false;
  size_t start = 0;
  for (;;) {
    const size_t colon = path->find(':', start);
    std::string directory = path->substr(start, colon == std::string::npos ? colon : colon - start);
    if (directory.empty()) directory = ".";
    const int error = check_file(directory + "/" + what.path);
    if (error == 0) return 0;
    if (error == EACCES) {
      denied = true;
    } else if (std::find(std::begin(passed_over), std::end(passed_over), error) ==
               std::end(passed_over)) {
      return error;
    }
    if (colon == std::string::npos) return denied ? EACCES : ENOENT;
    start = colon + 1;
  }
}

// ---- Names ----

constexpr const char *missing_folder = "/missing";
std::vector<std::string> absolute_names;  // null first
std::vector<std::string> suffixes;        // null first
std::vector<std::string> error_names;     // null first
std::vector<std::string> bases;           // null first
std::set<std::string> caller_names;       // every name the caller can give or compose

const char *pick(const std::vector<std::string> &table, int choice) {
  const std::string &name = table[static_cast<size_t>(choice) % table.size()];
  return name.empty() ? nullptr : name.c_str();
}

// The error opening a name for writing would meet: 0, or that of a missing folder.
int open_error(const std::string &name) {
  if (name.empty()) return ENOENT;
  struct stat info;
  const std::string folder = fs::path(name).parent_path().string();
  if (stat(folder.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

std::set<std::string> folder_entries() {
  std::set<std::string> entries;
  DIR *folder = opendir(root.c_str());
  if (folder == nullptr) fail("cannot list " + root);
  while (const dirent *entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "fixture") continue;
    entries.insert(root + "/" + name);
  }
  closedir(folder);
  return entries;
}

std::optional<std::string> file_text(const std::string &name) {
  FILE *file = fopen(name.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  fclose(file);
  return text;
}

// All a stream gives until end of file; interrupted reads (libFuzzer's timer) are resumed.
std::string read_all(FILE *stream) {
  std::string text;
  char buffer[512];
  for (;;) {
    const size_t got = fread(buffer, 1, sizeof buffer, stream);
    text.append(buffer, got);
    if (got > 0) continue;
    if (ferror(stream) && errno == EINTR) {
      clearerr(stream);
      continue;
    }
    check(!ferror(stream), "reading a stream the pipeline gave failed");
    return text;
  }
}

// Writes into a pipe whose reader may be gone: SIGPIPE is ignored meanwhile (no child starts
// then), so a write to no reader fails with EPIPE instead of ending the fuzzer. False when the
// bytes did not all go through.
template <typename Call>
bool without_sigpipe(Call call) {
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &saved);
  const bool done = call();
  sigaction(SIGPIPE, &saved, nullptr);
  return done;
}

bool write_word(FILE *stream, const std::string &word) {
  return without_sigpipe([&] {
    return fwrite(word.data(), 1, word.size(), stream) == word.size() && fflush(stream) == 0;
  });
}

// ---- The model of one input's state ----

struct child;

struct file_check {
  std::string name;
  flow_ptr expected;
  std::shared_ptr<const child> writer;  // its natural end makes the file final; null: waited
};

// Per input: how often each caller name was used, the files that must be gone after release,
// the generated files the interface lets stay, and the named files whose bytes are checked.
std::map<std::string, int> uses;
std::map<std::string, std::vector<flow_ptr>> flows_through;  // flows held in a named file
std::set<std::string> must_be_gone;
std::set<std::string> may_stay;
std::vector<file_check> file_checks;

// One more use of a caller's name. A name used twice may hold anything: what earlier flows
// through it said is no longer known.
void use_name(const std::string &name, const flow_ptr &held = nullptr) {
  if (!caller_names.count(name)) return;
  if (++uses[name] > 1) {
    for (const flow_ptr &item : flows_through[name]) item->unknown = true;
    if (held) held->unknown = true;
  }
  if (held) flows_through[name].push_back(held);
}

struct child {
  kind what = kind::success;
  int code = 0;
  bool to_pipe = false;     // its output or error goes into a pipe, whose reader may be gone
  bool any_status = false;  // it shares a file with its own input or output: its end is not modelled
  bool collected = false;
  bool may_be_killed = false;  // unwaited when a terminating collection ran
  flow_ptr output;
  flow_ptr error;
};

bool status_fits(const child &c, int status) {
  if (status == -1) return false;
  if (c.may_be_killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return true;
  if (c.any_status) return WIFEXITED(status) || WIFSIGNALED(status);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  switch (c.what) {
    case kind::exit_code: return WIFEXITED(status) && WEXITSTATUS(status) == c.code;
    case kind::success: return clean;
    case kind::failure: return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    case kind::killed: return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    case kind::copy:
    case kind::write_out:
    case kind::write_err:
      return clean || (c.to_pipe && ((WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
                                     (WIFEXITED(status) && WEXITSTATUS(status) == 1)));
    default: return false;  // a sleeper ends only when ended; the others never start
  }
}

enum class input { standard, file, pipe, complete };

struct pipeline_model {
  pex_pipeline *pipeline = nullptr;
  int creation_flags = 0;
  const char *base = nullptr;
  input next_input = input::standard;
  flow_ptr pending;              // what the next stage would read
  std::string pending_name;      // its file's name when the caller gave it
  FILE *attached_file = nullptr; // pex_attach_input_file's stream, the pipeline's own
  FILE *input_writer = nullptr;  // pex_attach_input_pipe's stream, the caller's
  flow_ptr written;              // what was written into either
  bool error_pipe = false;
  flow_ptr error_flow;
  FILE *error_stream = nullptr;  // the last taken error stream, the pipeline's to close
  std::vector<std::shared_ptr<child>> children;
  int stage_calls = 0;

  bool sleeper_running() const {
    return std::any_of(children.begin(), children.end(), [](const auto &c) {
      return c->what == kind::sleeper && !c->collected;
    });
  }
};

std::array<pipeline_model, 3> slots;
int spawns = 0;  // starts attempted in this input, capped to keep it quick
constexpr int spawn_cap = 16;
constexpr size_t call_cap = 40;

void close_writer(pipeline_model &m) {
  if (m.input_writer == nullptr) return;
  FILE *stream = m.input_writer;
  m.input_writer = nullptr;
  // Bytes still buffered would be lost to the reader: whatever they were, the flow is unknown.
  if (!without_sigpipe([&] { return fclose(stream) == 0; }) && m.written) m.written->unknown = true;
}

void verify_statuses(pipeline_model &m, const char *after) {
  const int count = static_cast<int>(m.children.size());
  std::vector<int> statuses(static_cast<size_t>(count) + 1, 0x5a5a5a5a);
  check(pex_get_status(m.pipeline, count, statuses.data()) == 1,
        std::string("pex_get_status failed after ") + after);
  for (int i = 0; i < count; ++i) {
    if (!status_fits(*m.children[static_cast<size_t>(i)], statuses[static_cast<size_t>(i)])) {
      fail("child " + std::to_string(i) + " has the wait status " +
           std::to_string(statuses[static_cast<size_t>(i)]) + ", which its program cannot give");
    }
  }
  check(statuses[static_cast<size_t>(count)] == 0x5a5a5a5a, "pex_get_status wrote past the count");
}

// What every wait of a pipeline's children does to the model.
void collected_all(pipeline_model &m, bool terminating) {
  for (const std::shared_ptr<child> &c : m.children) {
    if (c->collected) continue;
    c->collected = true;
    if (terminating) {
      c->may_be_killed = true;
      c->output->unknown = true;
      c->error->unknown = true;
    }
  }
}

// Before a call that waits for every child: nothing may keep one running for long. The caller's
// input pipe is closed (a cat would wait on it), and a sleeper is ended first by a terminating
// collection, the only way the interface offers.
void before_waiting(pipeline_model &m) {
  close_writer(m);
  if (!m.sleeper_running()) return;
  log_call("(pex_collect_statuses with kill_first, as a sleeper runs)");
  const char *message = nullptr;
  int number = 0;
  check(pex_collect_statuses(m.pipeline, 1, &message, &number) == 1,
        "a terminating collection failed: " + shown(message));
  collected_all(m, true);
}

void create(int slot, int flags, int base_choice);

pipeline_model &at(int slot) {
  pipeline_model &m = slots[static_cast<size_t>(slot)];
  if (m.pipeline == nullptr) create(slot, 0, 0);
  return m;
}

void release(int slot) {
  pipeline_model &m = slots[static_cast<size_t>(slot)];
  if (m.pipeline == nullptr) return;
  log_call("pex_release(" + std::to_string(slot) + ")");
  close_writer(m);
  pex_release(m.pipeline);
  m = pipeline_model{};
}

void create(int slot, int flags, int base_choice) {
  release(slot);
  pipeline_model &m = slots[static_cast<size_t>(slot)];
  m.creation_flags = flags & (PEX_KEEP_TIMES | PEX_VIA_PIPES | PEX_KEEP_TEMPS);
  m.base = pick(bases, base_choice);
  log_call("pex_pipeline_create_unix(" + std::to_string(m.creation_flags) + ", \"fuzz\", " +
           shown(m.base) + ") in " + std::to_string(slot));
  m.pipeline = pex_pipeline_create_unix(m.creation_flags, "fuzz", m.base);
  check(m.pipeline != nullptr, "pex_pipeline_create_unix gave null");
}

// ---- Stages ----

struct outcome {
  const char *message = nullptr;  // null: the child starts
  int error_number = 0;
  bool aborts = false;            // reaches the known fault of a suffix with '/' and no base
  bool waits = false;             // waits for every child first (its input is a file)
  bool consumed = false;          // the stage took its input (the pipeline goes complete on failure)
  bool unchanged = false;         // refused before the input is chosen: nothing made or taken
  std::string output_name;        // a caller-known output file, if any
  bool output_is_file = false;
  bool output_generated = false;  // an output file named by the library
};

bool has_slash(const char *text) { return text != nullptr && strchr(text, '/') != nullptr; }

// What pex_run_stage_env must do, from the model alone, in the order the steps are taken: the
// input, the output, the error output, the start.
outcome predict_stage(const pipeline_model &m, int flags, const char *output_name,
                      const char *errname, const program &what, environment &env) {
  outcome out;
  if (m.next_input == input::complete) {
    out.message = "pipeline already complete";
    return out;
  }
  if (m.error_pipe) {
    // Refused before the input is chosen: nothing waited for, nothing consumed.
    out.message = errname != nullptr && (flags & PEX_STDERR_TO_PIPE) != 0
                      ? "both ERRNAME and PEX_STDERR_TO_PIPE specified."
                      : "PEX_STDERR_TO_PIPE used in the middle of pipeline";
    out.unchanged = true;
    return out;
  }
  if (m.next_input == input::file) {
    out.waits = true;
    if (!m.pending_name.empty() && access(m.pending_name.c_str(), F_OK) != 0) {
      // Another pipeline's release took the named file away: the input cannot be opened.
      out.message = "open temporary file";
      out.error_number = ENOENT;
      out.waits = true;
      return out;
    }
  }
  out.consumed = m.next_input != input::standard || (flags & PEX_FINAL_STAGE) != 0;
  const bool suffix = (flags & PEX_NAME_SUFFIX) != 0;
  if ((flags & PEX_FINAL_STAGE) != 0) {
    if (output_name != nullptr) {
      out.output_is_file = true;
      // Without a base the suffix joins nothing: the empty name no open accepts.
      out.output_name = suffix ? (m.base != nullptr ? m.base + std::string(output_name) : "")
                               : output_name;
      if (const int error = open_error(out.output_name)) {
        out.message = "open temporary output file";
        out.error_number = error;
        return out;
      }
    }
  } else if ((m.creation_flags & PEX_VIA_PIPES) == 0) {
    out.output_is_file = true;
    if (output_name == nullptr || (suffix && m.base == nullptr)) {
      if (output_name == nullptr && m.base != nullptr && open_error(m.base) != 0) {
        out.message = "could not create temporary file";
        return out;
      }
      if (has_slash(output_name)) out.aborts = true;
      out.output_generated = true;
    } else {
      out.output_name = suffix ? m.base + std::string(output_name) : output_name;
      if (const int error = open_error(out.output_name)) {
        out.message = "open temporary output file";
        out.error_number = error;
        return out;
      }
    }
  }
  if (errname != nullptr && (flags & PEX_STDERR_TO_PIPE) != 0) {
    out.message = "both ERRNAME and PEX_STDERR_TO_PIPE specified.";
    return out;
  }
  if (errname != nullptr) {
    if (const int error = open_error(errname)) {
      out.message = "open error file";
      out.error_number = error;
      return out;
    }
  }
  if ((flags & PEX_ERR_TO_OUT) != 0 && (flags & PEX_FINAL_STAGE) != 0 &&
      output_name == nullptr && standard_closed[1]) {
    // Error output is to be a copy of an output the caller has closed.
    out.message = "dup2";
    out.error_number = EBADF;
    return out;
  }
  const bool search = (flags & PEX_PATH_SEARCH) != 0;
  if (const int error = start_error(what, env, search)) {
    out.message = search ? "execvp" : "execv";
    out.error_number = error;
  }
  return out;
}

void check_outcome(const outcome &wanted, const char *message, int number, const char *call) {
  if (wanted.message == nullptr) {
    check(message == nullptr, std::string(call) + " failed with " + shown(message) + " (" +
                                  strerror(number) + "), where the model has it start");
    return;
  }
  if (message == nullptr || strcmp(message, wanted.message) != 0 ||
      number != wanted.error_number) {
    fail(std::string(call) + " gave " + shown(message) + " with error " +
         std::to_string(message != nullptr ? number : 0) + ", wanted " + shown(wanted.message) +
         " with error " + std::to_string(wanted.error_number));
  }
}

struct stage_request {
  int flags;
  int program_choice;
  int argument;
  int output_choice;
  int error_choice;
  int environment_choice;
};

const char *output_name_for(int flags, int choice) {
  return pick((flags & PEX_NAME_SUFFIX) != 0 ? suffixes : absolute_names, choice);
}

bool error_inherited(int flags, const char *errname) {
  return errname == nullptr && (flags & (PEX_STDERR_TO_PIPE | PEX_ERR_TO_OUT)) == 0;
}

// The flows a started child writes: its output, and its error output unless that went into the
// output.
void child_flows(child &c, const program &what, int flags, const flow_ptr &in) {
  const bool merged = (flags & PEX_ERR_TO_OUT) != 0;
  switch (what.what) {
    case kind::copy: c.output = copy_flow(in); break;
    case kind::write_out: c.output = fixed_flow(what.word); break;
    case kind::write_err: c.output = fixed_flow(merged ? what.word : ""); break;
    default: c.output = fixed_flow(""); break;
  }
  c.error = fixed_flow(what.what == kind::write_err && !merged ? what.word : "");
  // A program that meets a closed descriptor or its own output as input says so, and may stop.
  if (c.any_status) {
    c.output->unknown = true;
    c.error->unknown = true;
  }
}

void run_stage(int slot, const stage_request &r) {
  pipeline_model &m = at(slot);
  if (m.stage_calls >= 8 || spawns >= spawn_cap) return;
  const int flags = r.flags & 0x3ff;
  const char *output_name = output_name_for(flags, r.output_choice);
  const char *errname = pick(error_names, r.error_choice);
  program what = make_program(r.program_choice, r.argument, (flags & PEX_PATH_SEARCH) != 0,
                              error_inherited(flags, errname));
  environment env = make_environment(r.environment_choice);
  if (m.next_input == input::file) before_waiting(m);
  const outcome wanted = predict_stage(m, flags, output_name, errname, what, env);
  if (wanted.aborts && tolerate(slash_suffix_fault)) return;
  ++m.stage_calls;
  ++spawns;

  char text[64];
  snprintf(text, sizeof text, "0x%03x", flags);
  log_call(std::string(env.use_env_call ? "pex_run_stage_env(" : "pex_run_stage(") +
           std::to_string(slot) + ", " + text + ", " + what.path + ", env " +
           std::to_string(r.environment_choice % 7) + ", " + shown(output_name) + ", " +
           shown(errname) + ")");
  const std::set<std::string> before = folder_entries();
  // Names used by this stage before: a cat whose input is its own output, or two writers of
  // one file, end as they may.
  const bool aliased = (!wanted.output_name.empty() && uses.count(wanted.output_name) != 0) ||
                       (errname != nullptr && uses.count(errname) != 0) ||
                       (errname != nullptr && wanted.output_name == errname);
  int number = -12345;
  const char *message =
      env.use_env_call
          ? pex_run_stage_env(m.pipeline, flags, what.path.c_str(), what.argv(), env.envp(),
                              output_name, errname, &number)
          : pex_run_stage(m.pipeline, flags, what.path.c_str(), what.argv(), output_name,
                          errname, &number);
  log_result(result_text(message, number));
  check_outcome(wanted, message, number, "the stage");

  // Closed by the stage, whatever became of it.
  m.attached_file = nullptr;
  if (wanted.unchanged ||
      (wanted.message != nullptr && strcmp(wanted.message, "pipeline already complete") == 0)) {
    return;
  }
  if (wanted.waits) collected_all(m, false);
  if (wanted.message != nullptr && strcmp(wanted.message, "open temporary file") == 0) return;

  const bool final_stage = (flags & PEX_FINAL_STAGE) != 0;
  const bool kept = (m.creation_flags & PEX_KEEP_TEMPS) != 0;
  flow_ptr in = m.next_input == input::standard ? fixed_flow("") : m.pending;
  if (!in) in = fixed_flow("");

  child c;
  c.what = what.what;
  c.code = what.code;
  // On a closed standard descriptor a program ends as it may (cat: "Bad file descriptor").
  c.any_status = aliased || (standard_closed[0] && m.next_input == input::standard) ||
                 (standard_closed[1] && final_stage && output_name == nullptr);
  c.to_pipe = (!final_stage && (m.creation_flags & PEX_VIA_PIPES) != 0) ||
              (errname == nullptr && (flags & PEX_STDERR_TO_PIPE) != 0);
  child_flows(c, what, flags, in);

  // Files this call may have made and the interface lets stay: outputs of a non-final stage
  // under PEX_KEEP_TEMPS. Any other new file must be gone after release.
  if (!final_stage && wanted.output_is_file) {
    if (!wanted.output_name.empty()) {
      use_name(wanted.output_name, wanted.message == nullptr ? c.output : nullptr);
      if (!kept) must_be_gone.insert(wanted.output_name);
    }
    if (kept) {
      for (const std::string &name : folder_entries())
        if (!before.count(name) && !caller_names.count(name)) may_stay.insert(name);
    }
  }
  if (final_stage && !wanted.output_name.empty()) use_name(wanted.output_name);
  if (errname != nullptr && (wanted.message == nullptr ||
                             strcmp(wanted.message, "open error file") != 0)) {
    use_name(errname);
  }

  if (wanted.message != nullptr) {
    if (wanted.consumed) {
      m.next_input = input::complete;
      m.pending = nullptr;
      m.pending_name.clear();
    }
    return;
  }

  const auto started = std::make_shared<child>(c);
  m.children.push_back(started);
  if (final_stage) {
    m.next_input = input::complete;
    m.pending = nullptr;
    m.pending_name.clear();
    if (wanted.output_is_file) file_checks.push_back({wanted.output_name, c.output, started});
  } else {
    m.next_input = (m.creation_flags & PEX_VIA_PIPES) != 0 ? input::pipe : input::file;
    m.pending = c.output;
    m.pending_name = wanted.output_name;
  }
  if (errname != nullptr) file_checks.push_back({errname, c.error, started});
  if ((flags & PEX_STDERR_TO_PIPE) != 0) {
    m.error_pipe = true;
    m.error_flow = c.error;
  }
}

void run_once(const stage_request &r) {
  if (spawns >= spawn_cap) return;
  const int flags = r.flags & 0x3ff;
  const char *output_name = output_name_for(flags, r.output_choice);
  const char *errname = pick(error_names, r.error_choice);
  // It waits for its child: a sleeper would only make the input slow.
  const int choice = kinds[r.program_choice % std::size(kinds)] == kind::sleeper
                         ? 1 : r.program_choice;
  program what = make_program(choice, r.argument, (flags & PEX_PATH_SEARCH) != 0,
                              error_inherited(flags, errname));
  environment env = make_environment(0);
  const pipeline_model fresh;
  const outcome wanted = predict_stage(fresh, flags, output_name, errname, what, env);
  if (wanted.aborts && tolerate(slash_suffix_fault)) return;
  ++spawns;

  char text[64];
  snprintf(text, sizeof text, "0x%03x", flags);
  log_call(std::string("pex_run_once(") + text + ", " + what.path + ", " + shown(output_name) +
           ", " + shown(errname) + ")");
  const bool aliased = (errname != nullptr && (uses.count(errname) != 0 ||
                                               wanted.output_name == errname)) ||
                       (!wanted.output_name.empty() && uses.count(wanted.output_name) != 0);
  int status = 0x5a5a5a5a;
  int number = -12345;
  const char *message = pex_run_once(flags, what.path.c_str(), what.argv(), "fuzz", output_name,
                                     errname, &status, &number);
  log_result(result_text(message, number));
  check_outcome(wanted, message, number, "pex_run_once");

  const bool final_stage = (flags & PEX_FINAL_STAGE) != 0;
  child c;
  c.what = what.what;
  c.code = what.code;
  c.any_status = aliased || standard_closed[0] ||
                 (standard_closed[1] && final_stage && output_name == nullptr);
  c.to_pipe = errname == nullptr && (flags & PEX_STDERR_TO_PIPE) != 0;
  child_flows(c, what, flags, fixed_flow(""));
  c.collected = true;
  if (!wanted.output_name.empty()) {
    use_name(wanted.output_name);
    // A non-final stage's file is the pipeline's, gone with it.
    if (!final_stage) must_be_gone.insert(wanted.output_name);
  }
  if (errname != nullptr && (wanted.message == nullptr ||
                             strcmp(wanted.message, "open error file") != 0)) {
    use_name(errname);
  }
  if (message != nullptr) return;
  check(status_fits(c, status), "pex_run_once gave the wait status " + std::to_string(status) +
                                    ", which its program cannot give");
  if (final_stage && wanted.output_is_file) {
    file_checks.push_back({wanted.output_name, c.output, nullptr});
  }
  if (errname != nullptr) file_checks.push_back({errname, c.error, nullptr});
}

// ---- Names and inputs ----

void stage_output_name(int slot, int flags, int output_choice) {
  pipeline_model &m = at(slot);
  const char *requested = output_name_for(flags, output_choice);
  const bool suffix = (flags & PEX_NAME_SUFFIX) != 0;
  const bool generated = requested == nullptr || (suffix && m.base == nullptr);
  if (generated && has_slash(requested) && tolerate(slash_suffix_fault)) return;
  log_call("pex_stage_output_name(" + std::to_string(slot) + ", " + std::to_string(flags) +
           ", " + shown(requested) + ")");
  const std::set<std::string> before = folder_entries();
  const char *name = pex_stage_output_name(m.pipeline, flags, requested);
  log_result(shown(name));
  const std::set<std::string> after = folder_entries();
  std::vector<std::string> made;
  for (const std::string &entry : after)
    if (!before.count(entry)) made.push_back(entry);

  if (requested != nullptr && !suffix) {
    check(name == requested, "pex_stage_output_name did not give the requested name itself");
    check(made.empty(), "pex_stage_output_name made a file for a requested name");
    return;
  }
  if (requested != nullptr && m.base != nullptr) {
    check(name != nullptr && name != requested && std::string(name) == m.base + std::string(requested),
          "pex_stage_output_name did not join the base and the suffix");
    check(made.empty(), "pex_stage_output_name made a file for a suffix to the base");
    free(const_cast<char *>(name));
    return;
  }
  if (requested == nullptr && m.base != nullptr && open_error(m.base) != 0) {
    check(name == nullptr, "pex_stage_output_name gave a name under a missing base folder");
    check(made.empty(), "pex_stage_output_name left a file after failing");
    return;
  }
  // A new file, named from the base or in the temporary folder; the caller's to remove.
  check(name != nullptr, "pex_stage_output_name gave null where it can make a file");
  const std::string made_name = name;
  std::string prefix = m.base != nullptr ? m.base : root + "/cc";
  if (prefix.size() >= 6 && prefix.compare(prefix.size() - 6, 6, "XXXXXX") == 0)
    prefix.resize(prefix.size() - 6);
  const std::string tail = requested != nullptr ? requested : "";
  check(made_name.size() == prefix.size() + 6 + tail.size() &&
            made_name.compare(0, prefix.size(), prefix) == 0 &&
            made_name.compare(made_name.size() - tail.size(), tail.size(), tail) == 0,
        "pex_stage_output_name made the name " + made_name + ", not one from " + prefix);
  check(made.size() == 1 && made[0] == made_name,
        "pex_stage_output_name did not make exactly the file it named");
  may_stay.insert(made_name);
  free(const_cast<char *>(name));
}

void attach_input_file(int slot, int flags, int output_choice, int word) {
  pipeline_model &m = at(slot);
  const char *requested = output_name_for(flags, output_choice);
  const bool suffix = (flags & PEX_NAME_SUFFIX) != 0;
  const bool open_to_choose = m.next_input == input::standard && m.children.empty();
  const bool generated = requested == nullptr || (suffix && m.base == nullptr);
  if (open_to_choose && generated && has_slash(requested) && tolerate(slash_suffix_fault)) {
    return;
  }
  log_call("pex_attach_input_file(" + std::to_string(slot) + ", " + std::to_string(flags) +
           ", " + shown(requested) + ")");
  const std::set<std::string> before = folder_entries();
  errno = 0;
  FILE *stream = pex_attach_input_file(m.pipeline, flags, requested);
  const int error = errno;
  log_result(stream != nullptr ? "a stream" : std::string("null, ") + strerror(error));
  if (!open_to_choose) {
    check(stream == nullptr && error == EINVAL,
          "pex_attach_input_file after the input was chosen did not fail with EINVAL");
    return;
  }
  std::string name;
  int wanted_error = 0;
  if (generated) {
    if (requested == nullptr && m.base != nullptr) wanted_error = open_error(m.base);
  } else {
    name = suffix ? m.base + std::string(requested) : requested;
    wanted_error = open_error(name);
  }
  if (wanted_error != 0) {
    check(stream == nullptr && error == wanted_error,
          "pex_attach_input_file did not fail with the error of a missing folder");
    return;
  }
  check(stream != nullptr, std::string("pex_attach_input_file failed: ") + strerror(error));
  m.attached_file = stream;
  m.next_input = input::file;
  m.written = fixed_flow("");
  m.pending = m.written;
  m.pending_name = name;
  // The attached file stays after release.
  for (const std::string &entry : folder_entries())
    if (!before.count(entry)) may_stay.insert(entry);
  if (!name.empty()) use_name(name, m.written);
  if (word != 0) {
    const std::string text = "i" + std::to_string(word) + "\n";
    check(fputs(text.c_str(), stream) >= 0, "writing the attached input file failed");
    m.written->text += text;
  }
}

void attach_input_pipe(int slot, int binary, int word) {
  pipeline_model &m = at(slot);
  log_call("pex_attach_input_pipe(" + std::to_string(slot) + ", " + std::to_string(binary & 1) +
           ")");
  errno = 0;
  FILE *stream = pex_attach_input_pipe(m.pipeline, binary & 1);
  const int error = errno;
  log_result(stream != nullptr ? "a stream" : std::string("null, ") + strerror(error));
  if ((m.creation_flags & PEX_VIA_PIPES) == 0 || m.next_input != input::standard ||
      !m.children.empty()) {
    check(stream == nullptr && error == EINVAL,
          "pex_attach_input_pipe out of order did not fail with EINVAL");
    return;
  }
  check(stream != nullptr, std::string("pex_attach_input_pipe failed: ") + strerror(error));
  check((fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC) != 0,
        "the attached input pipe is not close-on-exec: a child would hold it open");
  m.input_writer = stream;
  m.next_input = input::pipe;
  m.written = fixed_flow("");
  m.pending = m.written;
  m.pending_name.clear();
  if (word != 0) {
    const std::string text = "p" + std::to_string(word) + "\n";
    if (write_word(stream, text)) {
      m.written->text += text;
    } else {
      m.written->unknown = true;
    }
  }
}

void write_more(int slot, int word) {
  pipeline_model &m = at(slot);
  const std::string text = "m" + std::to_string(word) + "\n";
  if (m.attached_file != nullptr) {
    log_call("write into the attached file of " + std::to_string(slot));
    check(fputs(text.c_str(), m.attached_file) >= 0, "writing the attached input file failed");
    m.written->text += text;
  } else if (m.input_writer != nullptr) {
    log_call("write into the input pipe of " + std::to_string(slot));
    if (write_word(m.input_writer, text)) {
      m.written->text += text;
    } else {
      m.written->unknown = true;
    }
  }
}

// ---- Outputs, statuses, times ----

void take_output(int slot, int binary) {
  pipeline_model &m = at(slot);
  const bool before_any_stage =
      m.children.empty() && (m.next_input == input::file || m.next_input == input::pipe);
  if (m.next_input == input::file) before_waiting(m);
  log_call("pex_take_output(" + std::to_string(slot) + ")");
  errno = 9999;
  FILE *stream = pex_take_output(m.pipeline, binary & 1);
  const int error = errno;
  log_result(stream != nullptr ? "a stream" : "null");

  if (before_any_stage) {
    check(stream == nullptr && error == EINVAL,
          "pex_take_output before any stage gave a stream (the caller's own input)");
    return;
  }
  if (m.next_input == input::standard || m.next_input == input::complete) {
    check(stream == nullptr && error == 9999,
          "pex_take_output with nothing to read did not give null with errno untouched");
    return;
  }
  const bool from_file = m.next_input == input::file;
  if (from_file && !m.pending_name.empty() && access(m.pending_name.c_str(), F_OK) != 0) {
    check(stream == nullptr && error == ENOENT,
          "pex_take_output of a removed file did not fail with ENOENT");
    collected_all(m, false);
    m.next_input = input::complete;
    return;
  }
  check(stream != nullptr, std::string("pex_take_output failed: ") + strerror(error));
  if (from_file) collected_all(m, false);
  const flow_ptr expected = m.pending;
  m.next_input = input::complete;
  m.pending = nullptr;
  m.pending_name.clear();
  // Read while nothing can hold its writer open for long; the pipeline closes the stream.
  if (m.sleeper_running()) return;
  close_writer(m);
  const std::string text = read_all(stream);
  log_result("read " + quoted(text));
  if (const std::optional<std::string> wanted = expected->value()) {
    check(text == *wanted, "pex_take_output gave " + quoted(text) + ", wanted " + quoted(*wanted));
  }
}

void take_error(int slot, int binary) {
  pipeline_model &m = at(slot);
  log_call("pex_take_error(" + std::to_string(slot) + ")");
  errno = 9999;
  FILE *stream = pex_take_error(m.pipeline, binary & 1);
  const int error = errno;
  log_result(stream != nullptr ? "a stream" : "null");
  if (!m.error_pipe) {
    check(stream == nullptr && error == 9999,
          "pex_take_error without a pipe did not give null with errno untouched");
    return;
  }
  check(stream != nullptr, std::string("pex_take_error failed: ") + strerror(error));
  m.error_pipe = false;
  // The stream it replaces is the caller's to close now.
  if (m.error_stream != nullptr) fclose(m.error_stream);
  m.error_stream = stream;
  if (m.sleeper_running()) return;
  close_writer(m);
  const std::string text = read_all(stream);
  log_result("read " + quoted(text));
  if (const std::optional<std::string> wanted = m.error_flow->value()) {
    check(text == *wanted, "pex_take_error gave " + quoted(text) + ", wanted " + quoted(*wanted));
  }
}

void collect(int slot, int kill_first) {
  pipeline_model &m = at(slot);
  const bool terminating = (kill_first & 1) != 0;
  if (terminating) {
    close_writer(m);
  } else {
    before_waiting(m);
  }
  log_call("pex_collect_statuses(" + std::to_string(slot) + ", " +
           std::to_string(terminating ? 1 : 0) + ")");
  const char *message = nullptr;
  int number = 0;
  check(pex_collect_statuses(m.pipeline, terminating ? 1 : 0, &message, &number) == 1,
        "pex_collect_statuses failed: " + shown(message));
  collected_all(m, terminating);
  verify_statuses(m, "pex_collect_statuses");
}

int wanted_count(const pipeline_model &m, int choice) {
  const int children = static_cast<int>(m.children.size());
  switch (choice % 5) {
    case 0: return -1;
    case 1: return 0;
    case 2: return children;
    case 3: return children + 2;
    default: return 1;
  }
}

void get_status(int slot, int choice) {
  pipeline_model &m = at(slot);
  before_waiting(m);
  const int wanted = wanted_count(m, choice);
  log_call("pex_get_status(" + std::to_string(slot) + ", " + std::to_string(wanted) + ")");
  // Exactly as long as asked for, so that a write past it is caught.
  std::unique_ptr<int[]> statuses(new int[static_cast<size_t>(std::max(wanted, 0))]);
  for (int i = 0; i < wanted; ++i) statuses[static_cast<size_t>(i)] = 0x5a5a5a5a;
  check(pex_get_status(m.pipeline, wanted, statuses.get()) == 1, "pex_get_status failed");
  collected_all(m, false);
  const int children = static_cast<int>(m.children.size());
  for (int i = 0; i < wanted; ++i) {
    const int status = statuses[static_cast<size_t>(i)];
    if (i >= children) {
      check(status == 0, "pex_get_status gave a status beyond the children");
    } else if (!status_fits(*m.children[static_cast<size_t>(i)], status)) {
      fail("child " + std::to_string(i) + " has the wait status " + std::to_string(status) +
           ", which its program cannot give");
    }
  }
}

void fetch_times(int slot, int choice) {
  pipeline_model &m = at(slot);
  before_waiting(m);
  const int wanted = wanted_count(m, choice);
  log_call("pex_fetch_times(" + std::to_string(slot) + ", " + std::to_string(wanted) + ")");
  std::unique_ptr<pex_cpu_times[]> times(new pex_cpu_times[static_cast<size_t>(std::max(wanted, 0))]);
  for (int i = 0; i < wanted; ++i) times[static_cast<size_t>(i)] = {-7, -7, -7, -7};
  const int result = pex_fetch_times(m.pipeline, wanted, times.get());
  collected_all(m, false);
  const int children = static_cast<int>(m.children.size());
  const bool kept = (m.creation_flags & PEX_KEEP_TIMES) != 0;
  if (!kept) {
    check(result == 0, "pex_fetch_times gave times that no pipeline flag asked to keep");
    return;
  }
  if (children == 0) {
    check(result == 0, "pex_fetch_times gave times with no child");
    for (int i = 0; i < wanted; ++i) {
      check(times[static_cast<size_t>(i)].user_sec == -7, "pex_fetch_times wrote with no child");
    }
    return;
  }
  check(result == 1, "pex_fetch_times failed on a pipeline that keeps times");
  for (int i = 0; i < wanted; ++i) {
    const pex_cpu_times &t = times[static_cast<size_t>(i)];
    if (i >= children) {
      check(t.user_sec == 0 && t.user_usec == 0 && t.sys_sec == 0 && t.sys_usec == 0,
            "pex_fetch_times gave times beyond the children");
    } else {
      check(t.user_sec >= 0 && t.sys_sec >= 0 && t.user_usec >= 0 && t.user_usec < 1000000 &&
                t.sys_usec >= 0 && t.sys_usec < 1000000,
            "pex_fetch_times gave times no child can have");
    }
  }
}

// ---- Descriptors, and between inputs ----

std::set<int> open_descriptors() {
  std::set<int> open;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
  return open;
}

// After every call: a standard descriptor the caller closed is still closed (the library's own
// are above 2), and every descriptor the library holds is close-on-exec (unix_backend.h), so
// that no child, of another pipeline or started by other code, inherits one. New descriptors
// take the lowest free numbers: the first few hundred are enough to look at.
void check_descriptors_after_call(const std::set<int> &before_input) {
  for (int fd = 0; fd < 2; ++fd) {
    if (standard_closed[static_cast<size_t>(fd)] && fcntl(fd, F_GETFD) != -1) {
      fail("the caller's closed standard descriptor " + std::to_string(fd) +
           " is open again: the library put one of its own there");
    }
  }
  for (int fd = 3; fd < 256; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1 || before_input.count(fd) != 0) continue;
    check((flags & FD_CLOEXEC) != 0,
          "the descriptor " + std::to_string(fd) + " is open without close-on-exec");
  }
}

std::string listed(const std::set<int> &fds) {
  std::string text;
  for (int fd : fds) text += " " + std::to_string(fd);
  return text;
}

void finish_input(const std::set<int> &descriptors_before) {
  for (int slot = 0; slot < 3; ++slot) release(slot);
  for (int fd = 0; fd < 2; ++fd) {
    if (!standard_closed[static_cast<size_t>(fd)]) continue;
    check(fcntl(fd, F_GETFD) == -1, "the caller's closed standard descriptor " +
                                        std::to_string(fd) + " is open after release");
    if (dup2(null_copy, fd) != fd) abort();
    standard_closed[static_cast<size_t>(fd)] = false;
  }

  int status;
  const pid_t left = waitpid(-1, &status, WNOHANG);
  if (left != -1 || errno != ECHILD) {
    fail(left > 0 ? "the child " + std::to_string(left) + " (wait status " +
                        std::to_string(status) + ") was left unreaped after release"
                  : "a child is still running after every pipeline was released");
  }
  const std::set<int> descriptors_after = open_descriptors();
  check(descriptors_after == descriptors_before,
        "descriptors leaked: before" + listed(descriptors_before) + "; after" +
            listed(descriptors_after));

  for (const file_check &item : file_checks) {
    // Final only when its writer ended by itself: one that release ended may have written part.
    const bool natural =
        item.writer == nullptr || (item.writer->collected && !item.writer->may_be_killed);
    if (!natural || uses[item.name] != 1) continue;
    const std::optional<std::string> wanted = item.expected->value();
    if (!wanted) continue;
    const std::optional<std::string> text = file_text(item.name);
    log_call("the named file " + item.name + " holds " + (text ? quoted(*text) : "nothing"));
    check(text.has_value(), "the named file " + item.name + " is missing");
    check(*text == *wanted,
          "the named file " + item.name + " holds " + quoted(*text) + ", wanted " + quoted(*wanted));
  }
  for (const std::string &name : folder_entries()) {
    if (must_be_gone.count(name) && uses[name] == 1) {
      fail("the non-final stage output " + name + " stays after release without PEX_KEEP_TEMPS");
    }
    if (!may_stay.count(name) && !caller_names.count(name)) {
      fail("the temporary file " + name + " is left after release");
    }
    std::error_code ignored;
    fs::remove_all(name, ignored);
  }
}

void remove_root() {
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

int value_of(const std::string &line, size_t index) {
  if (index >= line.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(line[index]);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  return c;
}

int flags_at(const std::string &line, size_t index) {
  return (value_of(line, index) % 16) << 8 | (value_of(line, index + 1) % 16) << 4 |
         (value_of(line, index + 2) % 16);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // libFuzzer names each newly covered function through a symbolizer process that it starts as
  // a child of this one and keeps: the check for children left would see it. libFuzzer reads its
  // flags only after this call, so the default is turned off here, ahead of the caller's flags,
  // which still win.
  static std::vector<char *> arguments;
  static char no_function_names[] = "-print_funcs=0";
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, no_function_names);
  arguments.push_back(nullptr);
  *argv = arguments.data();
  *argc += 1;

  tracing = getenv("TOLV_FUZZ_TRACE") != nullptr;
  if (const char *names = getenv("TOLV_FUZZ_STRICT")) strict = "," + std::string(names) + ",";
  for (const known_fault &fault :
       {slash_suffix_fault}) {
    if (tolerate(fault)) fprintf(stderr, "pipeline: known fault passed over: %s: %s\n", fault.name, fault.what);
  }
  const char *base = getenv("TMPDIR");
  std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/tolv-fuzz-pipeline.XXXXXX";
  if (mkdtemp(name.data()) == nullptr) abort();
  root = fs::canonical(name).string();
  atexit(remove_root);
  // The library chooses its temporary folder once, on first use: this one, so that every file it
  // makes can be accounted for.
  setenv("TMPDIR", root.c_str(), 1);

  fixture = root + "/fixture";
  fs::create_directories(fixture + "/folder");
  FILE *plain = fopen((fixture + "/plain").c_str(), "w");
  if (plain == nullptr) abort();
  fputs("exit 0\n", plain);
  fclose(plain);
  fs::permissions(fixture + "/plain", fs::perms::owner_read | fs::perms::owner_write);

  absolute_names = {"", root + "/n0", root + "/n1", root + missing_folder + "/x", root + "/n2"};
  suffixes = {"", ".s", "n0", "/x"};
  error_names = {"", root + "/e0", root + "/n0", root + missing_folder + "/x"};
  bases = {"", root + "/b", root + "/tXXXXXX", root + missing_folder + "/b"};
  for (const std::string &item : absolute_names)
    if (!item.empty()) caller_names.insert(item);
  for (const std::string &item : error_names)
    if (!item.empty()) caller_names.insert(item);
  for (const std::string &item : bases)
    for (const std::string &suffix : suffixes)
      if (!item.empty() && !suffix.empty()) caller_names.insert(item + suffix);

  // A stage on the caller's standard descriptors reads nothing and writes into no log.
  const int null_device = open("/dev/null", O_RDWR);
  if (null_device < 0 || dup2(null_device, 0) < 0 || dup2(null_device, 1) < 0) abort();
  null_copy = fcntl(null_device, F_DUPFD_CLOEXEC, 3);
  if (null_copy < 0) abort();
  if (null_device > 1) close(null_device);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::set<int> descriptors_before = open_descriptors();

  const std::vector<std::string> calls = lines(data, size);
  for (size_t i = 0; i < calls.size() && i < call_cap; ++i) {
    const std::string &line = calls[i];
    if (line.empty()) continue;
    const int slot = value_of(line, 1) % 3;
    switch (line[0]) {
      case 'c': create(slot, value_of(line, 2), value_of(line, 3)); break;
      case 's':
        run_stage(slot, {flags_at(line, 2), value_of(line, 5), value_of(line, 6),
                         value_of(line, 7), value_of(line, 8), value_of(line, 9)});
        break;
      case 'n': stage_output_name(slot, flags_at(line, 2), value_of(line, 5)); break;
      case 'f':
        attach_input_file(slot, flags_at(line, 2), value_of(line, 5), value_of(line, 6));
        break;
      case 'p': attach_input_pipe(slot, value_of(line, 2), value_of(line, 3)); break;
      case 'w': write_more(slot, value_of(line, 2)); break;
      case 'x':
        log_call("close the input pipe of " + std::to_string(slot));
        close_writer(at(slot));
        break;
      case 'o': take_output(slot, value_of(line, 2)); break;
      case 'e': take_error(slot, value_of(line, 2)); break;
      case 'k': collect(slot, value_of(line, 2)); break;
      case 'g': get_status(slot, value_of(line, 2)); break;
      case 't': fetch_times(slot, value_of(line, 2)); break;
      case 'r': release(slot); break;
      case '1':
        run_once({flags_at(line, 1), value_of(line, 4), value_of(line, 5), value_of(line, 6),
                  value_of(line, 7), 0});
        break;
      case 'z': {
        const int fd = value_of(line, 1) % 2;
        if (!standard_closed[static_cast<size_t>(fd)]) {
          log_call("close(" + std::to_string(fd) + ")");
          close(fd);
          standard_closed[static_cast<size_t>(fd)] = true;
        }
        break;
      }
      default: break;
    }
    check_descriptors_after_call(descriptors_before);
  }
  finish_input(descriptors_before);
  if (tracing) fprintf(stderr, "calls:\n%s", call_log.c_str());
  // Nothing of this input is kept: memory that stays from one input to the next would make
  // libFuzzer run each input a second time, looking for a leak.
  call_log.clear();
  uses.clear();
  flows_through.clear();
  must_be_gone.clear();
  may_stay.clear();
  file_checks.clear();
  spawns = 0;
  return 0;
}
