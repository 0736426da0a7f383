// SPDX-License-Identifier: BSD-2-Clause
#include "run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "observe.h"
#include "pex/pipeline.h"

extern char **environ;

namespace differential {

using testing_support::TempDir;
using testing_support::write_file;

// The name each side goes by in the observations; "?" only for a value outside the three
// enumerators.
const char *side_name(Side side) {
  switch (side) {
    case Side::library:
      return "library";
    case Side::spawn:
      return "posix_spawn";
    case Side::execvp:
      return "execvp";
  }
  return "?";
}

// Escapes the same bytes the probe's add_escaped does, so that a value the caller records and one
// the probe reports compare as plain text; a tab becomes \x09 and a newline \x0a, so no value can
// break the "key\tvalue" line format, and a backslash becomes \x5c so escapes stay unambiguous.
std::string escape(const std::string &text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char code[8];
      snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// The one file name placed in every folder a situation names: the working folder, "named", the
// relative "sub" folder and each PATH element folder.
constexpr char program_file[] = "tolv-prog";
constexpr uid_t nobody = testing_support::unprivileged_user;

// A script that leaves the shell's own argument vector beside the report (named by the last
// argument), then runs the probe with the name and arguments it was given.
std::string script_body(const std::string &probe) {
  // "for last; do :; done" leaves the final positional argument, the report path, in $last;
  // /proc/$$/cmdline holds the shell's NUL-separated argument vector; exec passes "$0" first so
  // the probe sees the name the script was started by, not the script's path.
  return "for last; do :; done\n/bin/cat /proc/$$/cmdline > \"$last.shell\"\nexec " + probe +
         " \"$0\" \"$@\"\n";
}

}  // namespace

Workspace::Workspace(const std::string &probe_file, bool anyone)
    : anyone_(anyone),
      dir_(anyone ? testing_support::Reach::anyone : testing_support::Reach::owner) {
  // A copy beside the trees, so that each tree links it on the same file system and another user
  // can run it whichever folder the build lives in.
  probe_ = dir_ / "probe";
  // The copy is made executable (0755) so each tree can hard-link it and the unprivileged user can
  // run it.
  write_file(probe_, testing_support::read_file(probe_file), 0755);
}

// Builds the tree a situation runs in: run (for the report, the .shell file and the output files),
// cwd with its sub folder, named, the extra and noshell files, and one entry p<i> per element of
// the PATH and q<i> per element of the replacement PATH, numbered as path_value names them.
Tree::Tree(const Workspace &workspace, const Situation &s)
    : workspace_(workspace),
      dir_(workspace.anyone() ? testing_support::Reach::anyone : testing_support::Reach::owner) {
  const std::string &root = dir_.path();
  // The root and run are opened up so that the unprivileged user of a nobody situation can reach
  // the tree and write into run.
  chmod(root.c_str(), 0755);
  mkdir((root + "/run").c_str(), 0777);
  chmod((root + "/run").c_str(), 0777);
  mkdir((root + "/cwd").c_str(), 0755);
  mkdir((root + "/cwd/sub").c_str(), 0755);
  mkdir((root + "/named").c_str(), 0755);
  fill(root + "/cwd/" + program_file, s.cwd);
  // A relative name resolves to cwd/sub through the working folder; bare, absolute, empty and
  // system names get their entry under named instead.
  fill(root + (s.name == NameKind::relative ? "/cwd/sub/" : "/named/") + program_file, s.named);
  write_file(root + "/extra", "extra\n", 0644);
  write_file(root + "/noshell", "no shell\n", 0644);
  const std::pair<const PathSpec *, const char *> paths[] = {{&s.path, "p"},
                                                             {&s.replacement_path, "q"}};
  for (const auto &[path, prefix] : paths) {
    for (size_t i = 0; i < path->elements.size(); ++i) {
      const Element &element = path->elements[i];
      const std::string name = root + "/" + prefix + std::to_string(i);
      // Only element kinds that need something on disk appear here; too_long, long_component and
      // empty exist only in the PATH text path_value builds.
      switch (element.kind) {
        case ElementKind::dir:
        case ElementKind::closed_dir:
          mkdir(name.c_str(), 0755);
          fill(name + "/" + program_file, element.entry);
          // The folder is filled before its permissions drop to 0, since nothing could be created
          // inside it afterwards.
          if (element.kind == ElementKind::closed_dir) chmod(name.c_str(), 0);
          break;
        case ElementKind::file:
          write_file(name, "not a folder\n", 0644);
          break;
        case ElementKind::loop:
          // The link's relative target is its own name, so resolving it never ends and the lookup
          // fails with ELOOP.
          if (symlink((std::string(prefix) + std::to_string(i)).c_str(), name.c_str()) != 0) {
            abort();
          }
          break;
        default:
          break;
      }
    }
  }
}

// Puts one kind of entry at the given file name; Entry::none leaves the name absent.
void Tree::fill(const std::string &file, Entry entry) const {
  const std::string body = script_body(workspace_.probe());
  switch (entry) {
    case Entry::none:
      break;
    case Entry::probe:
      // A hard link keeps the probe the same file in every tree; when linking fails the probe's
      // bytes are copied with mode 0755 instead.
      if (link(workspace_.probe().c_str(), file.c_str()) != 0) {
        write_file(file, testing_support::read_file(workspace_.probe()), 0755);
      }
      break;
    case Entry::noexec:
      // A script with an interpreter line but no execute bit, so starting it should fail with a
      // permission error.
      write_file(file, "#!/bin/sh\nexit 9\n", 0644);
      break;
    case Entry::folder:
      mkdir(file.c_str(), 0755);
      break;
    case Entry::shebang:
      write_file(file, "#!/bin/sh\n" + body, 0755);
      break;
    case Entry::plain:
      // A script with no interpreter line: the kernel refuses it with ENOEXEC, and only a caller
      // that falls back to /bin/sh on that error runs it.
      write_file(file, body, 0755);
      break;
  }
}

// Empties the run folder before each run, so that a report, .shell file or output file of an
// earlier run is never read as this one's.
void Tree::clear_run() const {
  const std::string run = run_dir();
  if (DIR *dir = opendir(run.c_str())) {
    while (dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((run + "/" + name).c_str());
    }
    closedir(dir);
  }
}

// The name handed to the start; it must match what set_up puts in argv[0] unless other_argv0 is
// set.
std::string Tree::program(const Situation &s) const {
  switch (s.name) {
    case NameKind::bare:
      return program_file;
    case NameKind::relative:
      return std::string("sub/") + program_file;
    case NameKind::absolute:
      return root() + "/named/" + program_file;
    case NameKind::empty:
      return "";
    case NameKind::system:
      return "true";
  }
  return program_file;
}

// Builds the PATH text for a PathSpec; e.g. elements dir, empty, dir give "<root>/p0::<root>/p2",
// where the empty middle element stands for the working folder in a PATH search.
std::string Tree::path_value(const PathSpec &path, bool replacement) const {
  std::string value;
  for (size_t i = 0; i < path.elements.size(); ++i) {
    if (i > 0) value += ':';
    const std::string name = root() + "/" + (replacement ? "q" : "p") + std::to_string(i);
    switch (path.elements[i].kind) {
      case ElementKind::too_long: {
        // Longer than PATH_MAX in all, every component short.
        std::string folder = root();
        while (folder.size() <= PATH_MAX + 10) folder += "/d";
        value += folder;
        break;
      }
      case ElementKind::long_component:
        // A single component NAME_MAX + 10 bytes long, which a lookup refuses with ENAMETOOLONG.
        value += root() + "/" + std::string(NAME_MAX + 10, 'c');
        break;
      case ElementKind::empty:
        break;
      default:
        value += name;
        break;
    }
  }
  return value;
}

namespace {

// The handler for the situation's handled signals; add_state tells a surviving situation handler
// from any other by comparing against this address.
extern "C" void quiet_handler(int) {}

// The caller's side of a run, in the forked child: the situation is set up here, the program
// started, and what was seen written to `channel` as "key\tvalue" lines. Never returns.
class Caller {
 public:
  // Holds references to the tree and situation, which must outlive it; it lives only in the forked
  // child of run_once.
  Caller(const Tree &tree, const Situation &s, Side side, bool canary)
      : tree_(tree), s_(s), side_(side), canary_(canary) {}
  [[noreturn]] void run(int channel);

 private:
  const Tree &tree_;
  const Situation &s_;
  Side side_;
  bool canary_;
  std::string lines_;
  // replacement_ and arguments_ hold pointers from data() into these strings, so both word vectors
  // must be complete before any pointer is taken: growing a vector can move short strings and
  // leave the pointers dangling.
  std::vector<std::string> replacement_words_;
  std::vector<char *> replacement_;
  std::vector<std::string> argument_strings_;
  std::vector<char *> arguments_;

  // Only the value is escaped; keys are fixed text without tabs or newlines.
  void add(const std::string &key, const std::string &value) {
    lines_ += key + "\t" + escape(value) + "\n";
  }
  [[noreturn]] void finish(int channel);
  [[noreturn]] void setup_failed(int channel, const char *what);
  bool set_up(const char *&failed);
  void set_environment();
  void add_state(char **environ_before, const std::string &environment_before);
  void start();
  void start_library();
  void start_spawn();
  void start_execvp();
  void record_wait(pid_t pid);
};

// E.g. a normal exit 42 gives "exit 42", death by SIGKILL gives "signal 9", and a stopped child's
// status falls to "raw <number>".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "raw " + std::to_string(status);
}

// E.g. 2 gives "2 (ENOENT)"; strerrorname_np returns null for a number it has no name for, which
// becomes "?".
std::string describe_errno(int number) {
  const char *name = strerrorname_np(number);
  return std::to_string(number) + " (" + (name != nullptr ? name : "?") + ")";
}

// The environment as newline-joined text, so that a before and after copy can be compared for
// content apart from the environ pointer.
std::string joined_environment() {
  std::string text;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    text += *entry;
    text += '\n';
  }
  return text;
}

// clearenv first, so the environment holds only the situation's variables; with EnvKind::null it
// stays empty. The large kind adds 300 variables, TOLV_DIFF_V000=value-0 through
// TOLV_DIFF_V299=value-2093.
void Caller::set_environment() {
  clearenv();  // environ is null from here (glibc)
  if (s_.env != EnvKind::null) {
    setenv("HOME", "/nonexistent", 1);
    setenv("LANG", "C", 1);
    if (s_.path.set) setenv("PATH", tree_.path_value(s_.path, false).c_str(), 1);
    setenv("TOLV_DIFF_WORDS", "two words", 1);
    setenv("TOLV_DIFF_EMPTY", "", 1);
    if (s_.env == EnvKind::large) {
      for (int i = 0; i < 300; ++i) {
        char name[32], value[32];
        snprintf(name, sizeof name, "TOLV_DIFF_V%03d", i);
        snprintf(value, sizeof value, "value-%d", i * 7);
        setenv(name, value, 1);
      }
    }
  }
  // Only the stage API takes a replacement environment: same copies the caller's environment as
  // now set, own and other_path give two fixed words plus PATH built from the situation's own path
  // (p folders) or the replacement path (q folders).
  if (s_.api == Api::stage) {
    switch (s_.replacement) {
      case Replacement::same:
        for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
          replacement_words_.push_back(*entry);
        }
        break;
      case Replacement::own:
      case Replacement::other_path: {
        replacement_words_ = {"TOLV_DIFF_OWN=1", "LC_ALL=C"};
        const PathSpec &path = s_.replacement == Replacement::own ? s_.path : s_.replacement_path;
        const bool own = s_.replacement == Replacement::own;
        // With Replacement::own and a null environment no PATH word is added, matching a caller
        // environment that holds no PATH either.
        if (path.set && (!own || s_.env != EnvKind::null)) {
          replacement_words_.push_back("PATH=" + tree_.path_value(path, !own));
        }
        break;
      }
    }
  }
  // Only the library side gets the canary variable; no reference run ever carries it.
  if (canary_ && side_ == Side::library) {
    if (s_.api == Api::stage) {
      replacement_words_.push_back("TOLV_DIFF_CANARY=1");
    } else {
      setenv("TOLV_DIFF_CANARY", "1", 1);
    }
  }
  for (std::string &word : replacement_words_) replacement_.push_back(word.data());
  // The null terminator execve and posix_spawn require; for Api::once the vector is just this null
  // and goes unused.
  replacement_.push_back(nullptr);
}

// Sets the situation up in this process; false with the failed step.
bool Caller::set_up(const char *&failed) {
  // Before the user changes: only the superuser may make a mount namespace. /bin/sh becomes a
  // file nobody may run, in this process and its children only.
  if (s_.no_shell &&
      (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
       mount((tree_.root() + "/noshell").c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) < 0)) {
    failed = "bind a file over /bin/sh";
    return false;
  }
  if (s_.nobody && !testing_support::become_user(nobody, nobody)) {
    failed = "become the unprivileged user";
    return false;
  }
  const std::string run = tree_.run_dir();
  const std::pair<const char *, int> standard[3] = {{"/dev/null", O_RDONLY},
                                                    {nullptr, O_WRONLY | O_CREAT | O_TRUNC},
                                                    {nullptr, O_WRONLY | O_CREAT | O_TRUNC}};
  for (int target = 0; target < 3; ++target) {
    const std::string name = standard[target].first != nullptr ? standard[target].first
                             : target == 1                     ? run + "/stdout"
                                                               : run + "/stderr";
    const int fd = open(name.c_str(), standard[target].second, 0666);
    // open takes the lowest free number; when that is not the target it is moved there with dup2
    // and the original closed.
    if (fd < 0 || (fd != target && (dup2(fd, target) < 0 || close(fd) < 0))) {
      failed = "standard descriptors";
      return false;
    }
  }
  for (const Extra &extra : s_.extras) {
    int fd = -1, other = -1;
    // A pipe extra keeps its write end at extra.fd; the read end is closed unless it already sits
    // at that number.
    if (extra.pipe) {
      int ends[2];
      if (pipe(ends) == 0) {
        fd = ends[1];
        other = ends[0];
      }
    } else {
      fd = open((tree_.root() + "/extra").c_str(), O_RDONLY);
    }
    if (fd < 0 || (fd != extra.fd && dup2(fd, extra.fd) < 0)) {
      failed = "extra descriptors";
      return false;
    }
    if (fd != extra.fd) close(fd);
    if (other >= 0 && other != extra.fd) close(other);
    if (extra.marked && fcntl(extra.fd, F_SETFD, FD_CLOEXEC) < 0) {
      failed = "extra descriptors";
      return false;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (s_.std[i] == Std::closed) close(i);
    if (s_.std[i] == Std::marked) fcntl(i, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  // sa_flags stays zero, so a blocking call interrupted by one of these signals returns EINTR,
  // which every wait loop here retries.
  action.sa_handler = quiet_handler;  // no SA_RESTART: the calls must bear interruptions
  for (int number : s_.handled) sigaction(number, &action, nullptr);
  action.sa_handler = SIG_IGN;
  for (int number : s_.ignored) sigaction(number, &action, nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int number : s_.blocked) sigaddset(&blocked, number);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  umask(s_.umask);
  if (chdir((tree_.root() + "/cwd").c_str()) < 0) {
    failed = "chdir";
    return false;
  }
  set_environment();
  // The report path is always the last argument, where the probe and the shell script look for it.
  argument_strings_.push_back(s_.other_argv0 ? "another-name" : tree_.program(s_));
  for (int i = 0; i < s_.arguments; ++i) argument_strings_.push_back(argument_words[i]);
  argument_strings_.push_back(run + "/report");
  for (std::string &word : argument_strings_) arguments_.push_back(word.data());
  arguments_.push_back(nullptr);
  return true;
}

// The caller's own state after the start, as the comparison sees it: descriptors with their
// marks, mask, dispositions (a handler by whether it is still the situation's own), whether
// environ is the same pointer with the same content as before the start, and children left.
void Caller::add_state(char **environ_before, const std::string &environment_before) {
  // The channel at observe_channel_fd belongs to the harness, not the situation, and is skipped;
  // e.g. a result is "0=/dev/null cloexec=0 r; 1=... ".
  std::string fds;
  for (int fd = 0; fd < observe_fd_limit; ++fd) {
    char description[1200];
    if (fd == observe_channel_fd || !observe_fd(fd, description, sizeof description)) continue;
    fds += std::to_string(fd) + "=" + description + "; ";
  }
  add("caller.fds", fds);
  char mask[1024];
  observe_mask(mask, sizeof mask);
  add("caller.mask", mask);
  std::string signals;
  for (int number = 1; number <= SIGRTMAX; ++number) {
    struct sigaction action;
    // Default dispositions and numbers sigaction refuses are left out; e.g. "10=handled 13=ignored
    // ".
    if (sigaction(number, nullptr, &action) < 0 || action.sa_handler == SIG_DFL) continue;
    signals += std::to_string(number) + "=" +
               (action.sa_handler == SIG_IGN         ? "ignored "
                : action.sa_handler == quiet_handler ? "handled "
                                                     : "another handler ");
  }
  add("caller.signals", signals);
  add("caller.environ",
      std::string(environ == environ_before ? "same pointer" : "replaced") +
          (joined_environment() == environment_before ? ", same content" : ", content changed"));
  // With WNOHANG, ECHILD means no child at all, 0 means a child still running ("left: 0"), and a
  // pid means a finished child nobody reaped.
  const pid_t left = waitpid(-1, nullptr, WNOHANG);
  add("caller.children", left < 0 && errno == ECHILD ? "none" : "left: " + std::to_string(left));
}

// Used only after a successful spawn, so "start ok" is recorded first; the wait is retried on
// EINTR because handlers lack SA_RESTART.
void Caller::record_wait(pid_t pid) {
  int status = 0;
  pid_t result;
  while ((result = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  add("start", "ok");
  if (result < 0) {
    add("status", "wait failed: " + describe_errno(errno));
  } else {
    add("status", describe_status(status));
  }
}

void Caller::start_library() {
  const std::string run = tree_.run_dir();
  const std::string out = run + "/out", err = run + "/err";
  // A null file name asks the library to leave that standard descriptor as the caller has it.
  const char *output = s_.out_file ? out.c_str() : nullptr;
  const char *error = s_.err_file ? err.c_str() : nullptr;
  const int flags =
      PEX_FINAL_STAGE | (s_.search ? PEX_PATH_SEARCH : 0) | (s_.err_to_out ? PEX_ERR_TO_OUT : 0);
  const std::string program = tree_.program(s_);
  int status = 0, error_number = 0;
  const char *message;
  if (s_.api == Api::once) {
    message = pex_run_once(flags, program.c_str(), arguments_.data(), "tolv-diff", output, error,
                           &status, &error_number);
  } else {
    // The stage path runs one final stage with the replacement environment and then asks for the
    // status of that single stage; pex_get_status returning 0 is treated as a failure of the
    // start.
    pex_pipeline *pipeline = pex_pipeline_create_unix(0, "tolv-diff", nullptr);
    message = pex_run_stage_env(pipeline, flags, program.c_str(), arguments_.data(),
                                replacement_.data(), output, error, &error_number);
    if (message == nullptr && pex_get_status(pipeline, 1, &status) == 0) {
      message = "pex_get_status failed";
    }
    pex_release(pipeline);
  }
  if (message == nullptr) {
    add("start", "ok");
    add("status", describe_status(status));
  } else {
    add("start", "failed");
    add("errno", describe_errno(error_number));
    // The library's message is kept under "step", a key the comparison leaves out.
    add("step", message);
  }
}

void Caller::start_spawn() {
  const std::string run = tree_.run_dir();
  const std::string out = run + "/out", err = run + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  constexpr int create = O_WRONLY | O_CREAT | O_TRUNC;
  // An action the system refuses as it is added (a target at or above the descriptor limit:
  // EBADF) is the start's failure: a caller of posix_spawn gets that error.
  int result = 0;
  // The actions mirror the library's file handling in order: open 1, open 2, then copy 1 onto 2
  // for err_to_out; the first refused action stops the rest.
  if (s_.out_file) result = posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), create, 0666);
  if (s_.err_file && result == 0) {
    result = posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), create, 0666);
  }
  if (s_.err_to_out && result == 0) result = posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Api::once passes the caller's own environment; the stage API passes the replacement built in
  // set_environment.
  char **environment = s_.api == Api::once ? environ : replacement_.data();
  const std::string program = tree_.program(s_);
  pid_t pid = -1;
  if (result == 0) {
    result =
        s_.search
            ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, arguments_.data(), environment)
            : posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments_.data(), environment);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    add("start", "failed");
    // posix_spawn returns its error number instead of setting errno, so the result itself is
    // described.
    add("errno", describe_errno(result));
    return;
  }
  record_wait(pid);
}

void Caller::start_execvp() {
  // The child's errno comes back through shared memory, which needs no descriptor: a situation
  // may leave none free.
  int *shared = static_cast<int *>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) {
    add("setup", "mmap");
    return;
  }
  *shared = -1;
  const std::string run = tree_.run_dir();
  const std::string program = tree_.program(s_);
  const std::string out = run + "/out", err = run + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    // The file actions as posix_spawn performs them: the target closed, then the file opened.
    const std::pair<bool, std::pair<int, const char *>> files[] = {{s_.out_file, {1, out.c_str()}},
                                                                   {s_.err_file, {2, err.c_str()}}};
    for (const auto &[wanted, file] : files) {
      if (!wanted) continue;
      // The target is closed first, so the open normally lands on it; otherwise dup2 moves it
      // there.
      close(file.first);
      const int fd = open(file.second, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || (fd != file.first && (dup2(fd, file.first) < 0 || close(fd) < 0))) {
        *shared = errno;
        _exit(127);
      }
    }
    if (s_.err_to_out && dup2(1, 2) < 0) {
      *shared = errno;
      _exit(127);
    }
    char **environment = s_.api == Api::once ? environ : replacement_.data();
    // glibc's search can fail without setting errno (every element too long): what it leaves
    // must not be whatever the caller's last failed call happened to set.
    errno = 0;
    if (s_.search) {
      execvpe(program.c_str(), arguments_.data(), environment);
    } else {
      execve(program.c_str(), arguments_.data(), environment);
    }
    *shared = errno;
    _exit(127);
  }
  if (pid < 0) {
    add("setup", "fork");
  } else {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Any stored value 0 or above, including the 0 left by a search that set no errno, counts as a
    // failed start.
    if (*shared >= 0) {
      add("start", "failed");
      add("errno", describe_errno(*shared));
    } else {
      add("start", "ok");
      add("status", describe_status(status));
    }
  }
  munmap(shared, sizeof(int));
}

void Caller::start() {
  switch (side_) {
    case Side::library:
      start_library();
      break;
    case Side::spawn:
      start_spawn();
      break;
    case Side::execvp:
      start_execvp();
      break;
  }
}

// Writes every line to the channel, continuing after short writes and EINTR, and exits 2 if a
// write fails; _exit keeps the forked copy of the harness from running its atexit handlers or
// static destructors.
void Caller::finish(int channel) {
  const char *data = lines_.data();
  for (size_t left = lines_.size(); left > 0;) {
    const ssize_t written = write(channel, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) _exit(2);
    data += written;
    left -= static_cast<size_t>(written);
  }
  _exit(0);
}

void Caller::setup_failed(int channel, const char *what) {
  // errno is still what the failed step left, as describe_errno reads it before anything else can
  // change it.
  add("setup", std::string(what) + ": " + describe_errno(errno));
  finish(channel);
}

void Caller::run(int channel) {
  const char *failed = nullptr;
  if (!set_up(failed)) setup_failed(channel, failed);

  struct rlimit limit = {};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Counts upward from 0 while each number is open; the first closed number becomes the soft
  // limit, e.g. 0 to 3 open and 4 closed gives a limit of 4, so no new descriptor can be made.
  if (s_.no_free_fd) {
    // Every number below the limit taken: the lowest free one becomes the limit.
    struct rlimit tight = limit;
    tight.rlim_cur = 0;
    while (tight.rlim_cur < observe_fd_limit &&
           fcntl(static_cast<int>(tight.rlim_cur), F_GETFD) >= 0) {
      ++tight.rlim_cur;
    }
    if (setrlimit(RLIMIT_NOFILE, &tight) < 0) setup_failed(channel, "setrlimit");
  }
  // The environ pointer and content are taken after all setup, so only the start itself can change
  // them.
  char **const environ_before = environ;
  const std::string environment_before = joined_environment();
  start();
  // The original limit is restored before the caller's state is gathered and written to the
  // channel.
  if (s_.no_free_fd) setrlimit(RLIMIT_NOFILE, &limit);
  add_state(environ_before, environment_before);
  finish(channel);
}

// Appends what the descriptor delivers until end of file or the deadline; false at the deadline.
bool read_until(int fd, const timespec &start, double seconds, std::string &text) {
  for (;;) {
    // The deadline counts from start, not from each poll; e.g. 5 s with 4.2 s gone leaves an 800
    // ms poll.
    const int left_ms = static_cast<int>((seconds - testing_support::seconds_since(start)) * 1000);
    if (left_ms <= 0) return false;
    pollfd entry = {fd, POLLIN, 0};
    const int ready = poll(&entry, 1, left_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[8192];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file (read returning 0) is the only way to return true; a read error ends the wait as
    // a failure.
    if (got <= 0) return got == 0;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// "key\tvalue" lines into the map.
void take_lines(const std::string &text, const std::string &prefix, Observations &seen) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t tab = line.find('\t');
    // Lines without a tab are skipped, a last line without a newline is still taken, and a
    // repeated key keeps its last value.
    if (tab != std::string::npos) seen[prefix + line.substr(0, tab)] = line.substr(tab + 1);
    start = end + 1;
  }
}

std::string describe_file(const std::string &name) {
  struct stat info;
  // lstat, so a symbolic link is described itself rather than followed; e.g. "mode 0644 size 0",
  // or "absent" when lstat fails.
  if (lstat(name.c_str(), &info) != 0) return "absent";
  char text[64];
  snprintf(text, sizeof text, "mode %04o size %lld", static_cast<unsigned>(info.st_mode & 07777),
           static_cast<long long>(info.st_size));
  return text;
}

}  // namespace

Observations run_once(const Tree &tree, const Situation &s, Side side, bool canary,
                      double seconds) {
  Observations seen;
  tree.clear_run();
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) abort();
  const pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    // The child gets its own process group so that one kill can reach it and anything it started;
    // the parent sets the same group too, so the kill works whichever of the two runs first.
    setpgid(0, 0);
    // Only the channel stays, high up where no situation puts a descriptor.
    if (dup3(channel[1], observe_channel_fd, O_CLOEXEC) < 0) _exit(3);
    // Closes every descriptor except 0 to 2 and the channel, including both original pipe ends, so
    // the situation starts from a known set.
    close_range(3, observe_channel_fd - 1, 0);
    close_range(observe_channel_fd + 1, ~0U, 0);
    Caller(tree, s, side, canary).run(observe_channel_fd);
  }
  setpgid(pid, pid);
  // The parent's write end must close, or the read below would never see end of file.
  close(channel[1]);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::string text;
  const bool finished = read_until(channel[0], start, seconds, text);
  close(channel[0]);
  // Whatever still runs in the group (the caller when it hangs; a program it left behind) goes,
  // while the caller, reaped only below, keeps the group's number from being used again.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  take_lines(text, "", seen);
  if (!finished) {
    seen["caller.end"] = "no end within " + std::to_string(static_cast<int>(seconds)) + " s";
  } else if (status != 0) {
    seen["caller.end"] = describe_status(status);
  }
  const std::string run = tree.run_dir();
  const std::string report = testing_support::read_file(run + "/report");
  // "no report" when the report text read is empty, as when the probe never ran or failed before
  // writing.
  seen["program"] = report.empty() ? "no report" : "report";
  // The probe's keys (argc, argv.*, env.*, envc, fd.*, sig.*, mask, cwd, umask, shell) differ from
  // every key the caller writes, so merging them into one map overwrites nothing.
  take_lines(report, "", seen);
  // What reached the caller's own standard output and error files, escaped like every other value.
  seen["stdout"] = escape(testing_support::read_file(run + "/stdout"));
  seen["stderr"] = escape(testing_support::read_file(run + "/stderr"));
  seen["file.out"] = describe_file(run + "/out");
  seen["file.err"] = describe_file(run + "/err");
  return seen;
}

}  // namespace differential
