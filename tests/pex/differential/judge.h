// SPDX-License-Identifier: BSD-2-Clause
// Sets the library's run beside the references': which reference judges which aspect of a run,
// which differences the departures in doc/spawn-departures.md explain, and which remain.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "run.h"
#include "situation.h"

namespace differential {

/// What a difference is about; each observation key belongs to one field.
enum class Field : uint8_t {
  caller_end,       // the caller process itself died or hung
  start,            // whether the program started
  error_number,     // the error of a failed start
  status,           // the started program's wait status
  output,           // what reached the caller's standard output and error files
  files,            // the output and error files on disk afterwards
  program,          // whether the probe reported at all
  argv,             // the probe's arguments
  shell,            // the argument vector of the shell that ran a script
  env,              // the probe's environment
  fds,              // the probe's descriptors and marks
  signals,          // the probe's signal dispositions
  mask,             // the probe's signal mask
  cwd_umask,        // the probe's working directory and umask
  caller_fds,       // the caller's descriptors afterwards
  caller_signals,   // the caller's mask and dispositions afterwards
  caller_environ,   // the caller's environ afterwards
  caller_children,  // children left to the caller
  count
};
const char *field_name(Field field);
using Fields = uint32_t;
constexpr Fields bit(Field field) { return Fields{1} << static_cast<int>(field); }
/// The field an observation key belongs to; Field::count for keys no one compares ("step").
Field field_of(const std::string &key);

/// The reference that judges a field of a situation, by the table in judge.cc.
Side reference_for(const Situation &situation, Field field);
/// The references a situation needs.
std::vector<Side> references_for(const Situation &situation);

struct Difference {
  Field field;
  std::string key, ours, theirs;
  Side reference;
  const char *explained_by = nullptr;  // a departure's id, or null
};

/// The runs of one situation: the subject (the library, or in the self-check a reference again)
/// and each reference.
struct Runs {
  Observations subject;
  Observations reference[3];  // by Side
};

/// Every difference between the subject and the judging references, each marked with the
/// departure that explains it, if `departures` and one does.
std::vector<Difference> compare(const Situation &situation, const Runs &runs, bool departures);

/// The ids the harness can match.
std::set<std::string> departure_ids();
/// The ids of the table in the departures document; empty with a message when it cannot be read.
std::set<std::string> documented_ids(const std::string &file, std::string &error);

}  // namespace differential
