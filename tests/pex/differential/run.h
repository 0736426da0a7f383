// SPDX-License-Identifier: BSD-2-Clause
// Runs one situation once, in a fresh child of the harness: through the library, or through one
// of the system's own ways to start a program, and gathers what the caller and the started
// probe saw.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "common/process_check.h"
#include "situation.h"

namespace differential {

/// Who starts the program.
enum class Side : uint8_t {
  library,  // pex_run_once, or a one-stage pipeline with pex_run_stage_env
  spawn,    // posix_spawnp with PEX_PATH_SEARCH, else posix_spawn
  execvp,   // fork, then execvpe (execve without PEX_PATH_SEARCH) in the child
};
const char *side_name(Side side);

/// Everything one run showed, as text by key: "start", "errno", "status", "stdout", "stderr",
/// "file.out", "file.err", "program", the probe's own keys ("argv.0", "env.003", "fd.001",
/// "sig.10", "mask", "cwd", "umask", "shell", ...) and the caller's ("caller.fds", ...).
/// "step" is the library's failed step, which no reference has.
using Observations = std::map<std::string, std::string>;

/// The folders that every situation's tree shares: one copy of the probe.
class Workspace {
 public:
  /// `anyone`: reachable by the unprivileged user too.
  Workspace(const std::string &probe_file, bool anyone);
  bool anyone() const { return anyone_; }
  const std::string &probe() const { return probe_; }

 private:
  bool anyone_;
  testing_support::TempDir dir_;
  std::string probe_;
};

/// A situation's scratch tree, removed when it goes.
class Tree {
 public:
  Tree(const Workspace &workspace, const Situation &situation);
  const std::string &root() const { return dir_.path(); }
  std::string run_dir() const { return dir_ / "run"; }
  /// Empties the run folder: what one run left must not be taken for the next one's.
  void clear_run() const;
  /// The program as the start is given it.
  std::string program(const Situation &situation) const;
  /// PATH's value for a path spec; `replacement` names the replacement's own folders.
  std::string path_value(const PathSpec &path, bool replacement) const;

 private:
  void fill(const std::string &file, Entry entry) const;
  const Workspace &workspace_;
  testing_support::TempDir dir_;
};

/// Runs the situation once through `side` in a child of this process, within `seconds`.
/// With `canary`, the library's run hands its program an extra variable (a known difference
/// that the comparison must find).
Observations run_once(const Tree &tree, const Situation &situation, Side side, bool canary,
                      double seconds = 20);

/// Escapes bytes outside printable ASCII as \xNN, as the probe does.
std::string escape(const std::string &text);

}  // namespace differential
