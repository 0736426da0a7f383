// SPDX-License-Identifier: BSD-2-Clause
// One situation of the differential test: everything about a start that the harness sets up in
// a fresh process before starting the probe, through the library or through a reference. A
// situation prints as one line of key=value words, and that line parses back into it: the line
// is the replay, and the corpus is written in it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace differential {

// What a folder holds under the program's name.
enum class Entry : uint8_t {
  none,     // nothing
  probe,    // the probe, executable
  noexec,   // a file without execute permission
  folder,   // a folder
  shebang,  // a script starting with "#!/bin/sh" that execs the probe
  plain,    // the same script without "#!": the system cannot run it (ENOEXEC)
};

// One element of a PATH.
enum class ElementKind : uint8_t {
  dir,             // a folder holding an entry
  closed_dir,      // a folder of mode 0 holding an entry (denied to all but the superuser)
  missing,         // a folder that does not exist
  file,            // a regular file (ENOTDIR)
  loop,            // a symbolic link to itself (ELOOP)
  too_long,        // a name longer than PATH_MAX (ENAMETOOLONG)
  long_component,  // a name with a component longer than NAME_MAX (ENAMETOOLONG)
  empty,           // the empty element: the working directory
};

struct Element {
  ElementKind kind = ElementKind::dir;
  Entry entry = Entry::none;  // for dir and closed_dir
  bool operator==(const Element &) const = default;
};

struct PathSpec {
  bool set = true;                // false: no PATH variable at all
  std::vector<Element> elements;  // joined with ':'; set with no elements is PATH=""
  bool operator==(const PathSpec &) const = default;
};

enum class EnvKind : uint8_t { null, normal, large };
// The program as named to the start.
enum class NameKind : uint8_t {
  bare,      // "tolv-prog", no slash
  relative,  // "sub/tolv-prog" from the working directory
  absolute,  // the full path of a folder in the scratch tree
  empty,     // ""
  system,    // "true", which the default search path holds
};
enum class Api : uint8_t {
  once,   // pex_run_once, inheriting the caller's environment
  stage,  // pex_pipeline_create_unix + pex_run_stage_env with an explicit environment
};
// The explicit environment of Api::stage.
enum class Replacement : uint8_t {
  same,        // the caller's variables, in a vector of their own
  own,         // other variables, with the caller's PATH
  other_path,  // other variables and another PATH (replacement_path)
};
// A standard descriptor in the caller.
enum class Std : uint8_t { open, closed, marked };

// A descriptor above 2 in the caller: a file, or the write end of a pipe.
struct Extra {
  int fd = 3;
  bool marked = false;  // close-on-exec
  bool pipe = false;
  bool operator==(const Extra &) const = default;
};

struct Situation {
  bool nobody = false;  // run as the unprivileged user (only when the harness is the superuser)
  Api api = Api::once;
  EnvKind env = EnvKind::normal;
  PathSpec path;  // the caller's PATH; unset when env is null
  Replacement replacement = Replacement::same;
  PathSpec replacement_path;
  NameKind name = NameKind::bare;
  Entry named = Entry::probe;  // what a relative or absolute name leads to
  Entry cwd = Entry::none;     // what the working directory holds under the bare name
  bool other_argv0 = false;    // arguments[0] is another word than the name
  int arguments = 0;           // how many of the fixed tricky words follow arguments[0]
  bool search = true;          // PEX_PATH_SEARCH
  bool err_to_out = false;     // PEX_ERR_TO_OUT
  bool out_file = false;       // an output file name
  bool err_file = false;       // an error file name
  Std std[3] = {Std::open, Std::open, Std::open};
  std::vector<Extra> extras;
  std::vector<int> handled, ignored, blocked;  // signal numbers
  unsigned umask = 022;
  bool no_free_fd = false;  // the descriptor limit leaves no number free at the start
  bool no_shell = false;    // /bin/sh cannot be run (a file without execute permission is bound
                            // over it in the caller's own mount namespace; superuser only)

  bool operator==(const Situation &) const = default;
};

/// The one-line form; parse(print(s)) == s.
std::string print(const Situation &situation);
/// Parses a line made by print; false with a message on a malformed one.
bool parse(const std::string &line, Situation &situation, std::string &error);
/// What this machine lets the harness set up beyond the current user's own situations.
struct Abilities {
  bool other_user = false;       // the superuser can run as the unprivileged user
  bool mount_namespace = false;  // and can bind a file over /bin/sh in a namespace of its own
};
/// The situation of a seed and index, drawn so that every feature the abilities allow turns up.
Situation generate(uint64_t seed, uint64_t index, const Abilities &abilities);
/// Situations with one feature fewer, for shrinking a difference.
std::vector<Situation> simpler(const Situation &situation);

/// Whether the abilities allow setting the situation up.
bool possible(const Situation &situation, const Abilities &abilities);
/// The PATH the caller's environment holds, as a reference searches it (unset: not set).
const PathSpec *caller_path(const Situation &situation);
/// Whether a start searches PATH at all: PEX_PATH_SEARCH with a name without a slash.
bool searches(const Situation &situation);

/// What an exec of one element's candidate gives: 0 when a program runs, ENOEXEC for a file
/// without "#!" (which a search hands to the shell), else the error.
int element_result(const Situation &situation, const Element &element);
/// The errors of the elements of the searched PATH, in order, up to and including the first that
/// runs or goes to the shell; `ran` tells whether one did. The default path counts as one element
/// that holds only "true".
std::vector<int> search_walk(const Situation &situation, const PathSpec *path, bool &ran);

/// The tricky words that follow arguments[0].
extern const std::vector<std::string> argument_words;

}  // namespace differential
