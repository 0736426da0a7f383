// SPDX-License-Identifier: BSD-2-Clause
#include "judge.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

namespace differential {

namespace {

constexpr const char *field_names[] = {"caller end",
                                       "start",
                                       "errno",
                                       "status",
                                       "output",
                                       "files",
                                       "program",
                                       "argv",
                                       "shell",
                                       "env",
                                       "fds",
                                       "signals",
                                       "mask",
                                       "cwd/umask",
                                       "caller fds",
                                       "caller signals",
                                       "caller environ",
                                       "caller children"};
static_assert(sizeof field_names / sizeof *field_names == static_cast<size_t>(Field::count));

constexpr Fields outcome = bit(Field::start) | bit(Field::error_number) | bit(Field::status) |
                           bit(Field::output) | bit(Field::files);
constexpr Fields seen_by_program = bit(Field::program) | bit(Field::argv) | bit(Field::shell) |
                                   bit(Field::env) | bit(Field::fds) | bit(Field::signals) |
                                   bit(Field::mask) | bit(Field::cwd_umask);
constexpr Fields caller_state = bit(Field::caller_end) | bit(Field::caller_fds) |
                                bit(Field::caller_signals) | bit(Field::caller_environ) |
                                bit(Field::caller_children);

// Which reference judges which aspect. glibc's posix_spawnp and execvp part ways on a search
// (or a name given with PEX_PATH_SEARCH): posix_spawnp runs no file without "#!" through the
// shell, and may report another error at the end of a search. The library follows execvp
// there, so execvp judges what a search starts and how it fails; posix_spawn(p) judges the
// rest, and always the caller's own state, since that is the call the library stands in for.
struct AspectRule {
  const char *aspect;
  Fields fields;
  Side without_search;
  Side with_search;
};
constexpr AspectRule aspect_rules[] = {
    {"outcome", outcome, Side::spawn, Side::execvp},
    {"what the program sees", seen_by_program, Side::spawn, Side::execvp},
    {"the caller afterwards", caller_state, Side::spawn, Side::spawn},
};

// The departures the harness knows: a situation feature, and what the library's run (ours) and
// the reference's (theirs) show, and the fields it explains. Each id is a row of
// doc/spawn-departures.md.
struct Departure {
  const char *id;
  Fields fields;
  bool (*applies)(const Situation &, const Observations &ours, const Observations &theirs);
};

std::string seen(const Observations &observations, const char *key) {
  const auto found = observations.find(key);
  return found == observations.end() ? std::string() : found->second;
}

// The errno of a failed start, as a number; 0 when it did not fail.
int error_of(const Observations &observations) { return atoi(seen(observations, "errno").c_str()); }

constexpr Departure departures[] = {
    // glibc stops a search at ELOOP or ENAMETOOLONG; the library passes such elements over.
    {"search-passes-over-loop-and-long", outcome | seen_by_program,
     [](const Situation &s, const Observations &, const Observations &) {
       if (!searches(s)) return false;
       bool ran;
       for (int result : search_walk(s, caller_path(s), ran)) {
         if (result == ELOOP || result == ENAMETOOLONG) return true;
       }
       return false;
     }},
    // glibc ends a fruitless search with the last element's ENOTDIR; the library with ENOENT.
    {"search-ends-with-enoent", bit(Field::error_number),
     [](const Situation &s, const Observations &ours, const Observations &theirs) {
       if (!searches(s)) return false;
       bool ran;
       const std::vector<int> walk = search_walk(s, caller_path(s), ran);
       return !ran && walk.back() == ENOTDIR && error_of(ours) == ENOENT &&
              error_of(theirs) == ENOTDIR;
     }},
    // The library's search ends when the shell cannot run a file without "#!"; glibc's goes on.
    {"shell-failure-ends-search", outcome | seen_by_program,
     [](const Situation &s, const Observations &, const Observations &) {
       if (!s.no_shell || !searches(s)) return false;
       bool ran;
       return search_walk(s, caller_path(s), ran).back() == ENOEXEC;
     }},
    // The library searches the PATH of the environment the child gets; glibc the caller's.
    {"replacement-path-searched", outcome | seen_by_program,
     [](const Situation &s, const Observations &, const Observations &) {
       // The replacement's folders are its own, so only two unset PATHs search alike.
       return searches(s) && s.api == Api::stage && s.replacement == Replacement::other_path &&
              (s.replacement_path.set || caller_path(s) != nullptr);
     }},
    // PEX_ERR_TO_OUT copies a marked descriptor 1 with its mark, so the exec closes both.
    {"err-to-out-keeps-mark", bit(Field::fds) | bit(Field::output),
     [](const Situation &s, const Observations &, const Observations &) {
       return s.err_to_out && !s.out_file && s.std[1] == Std::marked;
     }},
    // Output and error files are opened in the caller, which needs a free descriptor.
    {"files-opened-in-caller", outcome | seen_by_program,
     [](const Situation &s, const Observations &ours, const Observations &) {
       return s.no_free_fd && (s.out_file || s.err_file) && error_of(ours) == EMFILE;
     }},
    // Without a descriptor for the report channel a failed start shows as exit status 255, or
    // 254 when the child could not even write its line on descriptor 2.
    {"no-report-channel", outcome,
     [](const Situation &s, const Observations &ours, const Observations &theirs) {
       const std::string status = seen(ours, "status");
       return s.no_free_fd && seen(theirs, "start") == "failed" && seen(ours, "start") == "ok" &&
              (status == "exit 255" || status == "exit 254");
     }},
};

// Whether a key is one of the probe's own.
bool probe_key(const std::string &key, const char *prefix) { return key.rfind(prefix, 0) == 0; }

}  // namespace

const char *field_name(Field field) { return field_names[static_cast<int>(field)]; }

Field field_of(const std::string &key) {
  if (key == "caller.end" || key == "setup") return Field::caller_end;
  if (key == "start") return Field::start;
  if (key == "errno") return Field::error_number;
  if (key == "status") return Field::status;
  if (key == "stdout" || key == "stderr") return Field::output;
  if (probe_key(key, "file.")) return Field::files;
  if (key == "program") return Field::program;
  if (key == "argc" || probe_key(key, "argv.")) return Field::argv;
  if (key == "shell") return Field::shell;
  if (key == "envc" || probe_key(key, "env.")) return Field::env;
  if (probe_key(key, "fd.")) return Field::fds;
  if (probe_key(key, "sig.")) return Field::signals;
  if (key == "mask") return Field::mask;
  if (key == "cwd" || key == "umask") return Field::cwd_umask;
  if (key == "caller.fds") return Field::caller_fds;
  if (key == "caller.mask" || key == "caller.signals") return Field::caller_signals;
  if (key == "caller.environ") return Field::caller_environ;
  if (key == "caller.children") return Field::caller_children;
  return Field::count;
}

Side reference_for(const Situation &s, Field field) {
  for (const AspectRule &rule : aspect_rules) {
    if ((rule.fields & bit(field)) != 0) return s.search ? rule.with_search : rule.without_search;
  }
  return Side::spawn;
}

std::vector<Side> references_for(const Situation &s) {
  std::vector<Side> sides;
  for (const AspectRule &rule : aspect_rules) {
    const Side side = s.search ? rule.with_search : rule.without_search;
    if (std::find(sides.begin(), sides.end(), side) == sides.end()) sides.push_back(side);
  }
  return sides;
}

std::vector<Difference> compare(const Situation &s, const Runs &runs, bool use_departures) {
  std::vector<Difference> found;
  // Keys of either side; a key one side lacks reads as "(none)".
  std::set<std::string> keys;
  for (const auto &entry : runs.subject) keys.insert(entry.first);
  for (const Observations &reference : runs.reference) {
    for (const auto &entry : reference) keys.insert(entry.first);
  }
  const auto value = [](const Observations &seen, const std::string &key) {
    const auto found_key = seen.find(key);
    return found_key == seen.end() ? std::string("(none)") : found_key->second;
  };
  // A caller that died or hung has nothing else to compare.
  if (value(runs.subject, "caller.end") !=
      value(runs.reference[static_cast<int>(Side::spawn)], "caller.end")) {
    keys = {"caller.end"};
  }
  for (const std::string &key : keys) {
    const Field field = field_of(key);
    if (field == Field::count) continue;
    const Side side = reference_for(s, field);
    const Observations &reference = runs.reference[static_cast<int>(side)];
    // When whether the program started differs, that is the difference: its status and what it
    // saw follow from it.
    if (((outcome | seen_by_program) & bit(field)) != 0 && field != Field::start &&
        field != Field::output && field != Field::files &&
        value(runs.subject, "start") != value(reference, "start")) {
      continue;
    }
    const std::string ours = value(runs.subject, key), theirs = value(reference, key);
    if (ours == theirs) continue;
    Difference difference{field, key, ours, theirs, side};
    if (field == Field::start) {
      // What followed: the status of the one that started, the error of the one that did not.
      const auto detail = [&](const Observations &seen, const std::string &start) {
        return start + " (" + value(seen, start == "ok" ? "status" : "errno") + ")";
      };
      difference.ours = detail(runs.subject, ours);
      difference.theirs = detail(reference, theirs);
    }
    if (use_departures) {
      for (const Departure &departure : departures) {
        if ((departure.fields & bit(field)) != 0 && departure.applies(s, runs.subject, reference)) {
          difference.explained_by = departure.id;
          break;
        }
      }
    }
    found.push_back(difference);
  }
  return found;
}

std::set<std::string> departure_ids() {
  std::set<std::string> ids;
  for (const Departure &departure : departures) ids.insert(departure.id);
  return ids;
}

std::set<std::string> documented_ids(const std::string &file, std::string &error) {
  // The first table of the document whose header begins with "id": each later row's first cell,
  // without its backquotes.
  std::ifstream in(file);
  if (!in) {
    error = "cannot read " + file;
    return {};
  }
  std::set<std::string> ids;
  bool in_table = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("|", 0) != 0) {
      if (in_table) break;
      continue;
    }
    std::string cell = line.substr(1, line.find('|', 1) - 1);
    std::erase(cell, '`');
    std::erase(cell, ' ');
    if (!in_table) {
      in_table = cell == "id";
      continue;
    }
    if (cell.find_first_not_of("-:") == std::string::npos) continue;  // the rule under the header
    ids.insert(cell);
  }
  if (ids.empty()) error = "no table of departures with an id column in " + file;
  return ids;
}

}  // namespace differential
