// SPDX-License-Identifier: BSD-2-Clause
// Differential test of the pipeline's start against the system's own: each situation (see
// situation.h) runs in fresh children of this program, once through the library and once
// through each reference that judges some aspect of it (judge.cc: posix_spawn or posix_spawnp,
// and with PEX_PATH_SEARCH an execvp-style fork and execvpe), and everything the probe and the
// caller saw is compared. A difference fails the test unless a departure listed in
// doc/spawn-departures.md explains it; the harness's departure ids and the document's must be
// the same set.
//
// Modes (the first argument):
//   (none)          the corpus, then random situations: a fixed seed and a fresh one
//   --self-check    the same situations, each reference against a second run of itself: no
//                   difference at all may appear
//   --canary        random situations where the library's program gets one more variable: the
//                   comparison must find it (ctest expects the unexplained difference)
//   --replay LINE   one situation, given as the line a failure printed; every difference shown,
//                   explained or not; --verbose after it prints every observation
// Environment: TOLV_DIFF_SEED (only that seed), TOLV_DIFF_COUNT (situations per seed),
// TOLV_DIFF_SECONDS (a time budget for the random part; it stops early and says so).
//
// Replaying a failure: the test prints, for each situation with an unexplained difference, its
// seed and index and its line (and a shrunk line with fewer features that still differs):
//   build/default/tests/pex/differential/pex_differential --replay 'api=once user=self ...'
// or, to run the whole seed again: TOLV_DIFF_SEED=<seed> TOLV_DIFF_COUNT=<index + 1>
// .../pex_differential
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "judge.h"
#include "run.h"
#include "situation.h"

namespace differential {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Situations per seed in a default run, and the time the random part may take: within a
// minute in the sanitizer build on a two-core machine shared with other tests.
constexpr uint64_t default_count = sanitized ? 400 : 1500;
constexpr double default_seconds = 40;
constexpr uint64_t fixed_seed = 20261213;

// What a corpus case expects besides (or instead of) agreeing with the references.
struct Expectation {
  bool compare = true;         // judged against the references too
  int started = -1;            // 1: the library starts the program; 0: it fails; -1: either
  const char *step = nullptr;  // the library's failed step, when it must fail
  int error_number = 0;        // the library's error number, when nonzero
};

// One case per defect a review found, and the situations the lead's decisions name.
struct CorpusCase {
  const char *name;
  const char *situation;
  Expectation expect;
};
const CorpusCase corpus[] = {
    {"environ null with a path search (crashed the caller)",
     "env=null path=- name=bare flags=search",
     {true, 0, nullptr, ENOENT}},
    {"environ null, a program on the default path",
     "env=null path=- name=true flags=search",
     {true, 1}},
    {"PATH unset: the probe is nowhere on the default path",
     "path=- name=bare flags=search",
     {true, 0, nullptr, ENOENT}},
    {"PATH unset: a program the default path holds", "path=- name=true flags=search", {true, 1}},
    {"PATH unset with a replacement environment",
     "api=stage path=- renv=own name=true flags=search",
     {true, 1}},
    {"ERR_TO_OUT with descriptor 1 closed",
     "cwd=probe flags=err2out std=open,closed,open",
     {true, 0, nullptr, EBADF}},
    {"ERR_TO_OUT with descriptor 1 marked",
     "cwd=probe flags=err2out std=open,marked,open",
     {true, 1}},
    {"ERR_TO_OUT with descriptor 1 closed, searched",
     "path=dir:probe flags=search,err2out "
     "std=open,closed,open",
     {true, 0, nullptr, EBADF}},
    {"an empty PATH element: the candidate has no ./",
     "path=dir:none,empty cwd=plain flags=search",
     {true, 1}},
    {"PATH empty: the working directory", "path=\"\" cwd=shebang flags=search", {true, 1}},
    {"a script without #! (the shell's argv[0])", "path=dir:plain flags=search args=2", {true, 1}},
    {"a script without #! named with a slash, searched",
     "name=abs named=plain flags=search",
     {true, 1}},
    {"a script without #! named with a slash, not searched",
     "name=abs named=plain flags=-",
     {true, 0, nullptr, ENOEXEC}},
    {"a script with #!", "path=dir:shebang flags=search args=3", {true, 1}},
    {"a symbolic-link loop, then a missing program",
     "path=loop,dir:none flags=search",
     {true, 0, nullptr, ENOENT}},
    {"a path too long, then a missing program",
     "path=toolong,dir:none flags=search",
     {true, 0, nullptr, ENOENT}},
    {"a name too long, then a missing program",
     "path=longname,dir:none flags=search",
     {true, 0, nullptr, ENOENT}},
    {"a file as folder, then a missing program",
     "path=file,dir:none flags=search",
     {true, 0, nullptr, ENOENT}},
    {"a missing program, then a file as folder",
     "path=dir:none,file flags=search",
     {true, 0, nullptr, ENOENT}},
    {"a loop, then the probe", "path=loop,dir:probe flags=search", {true, 1}},
    {"a denied candidate, then a missing one",
     "path=dir:noexec,dir:none flags=search",
     {true, 0, nullptr, EACCES}},
    {"a folder as candidate, then a missing one",
     "path=dir:folder,missing flags=search",
     {true, 0, nullptr, EACCES}},
    {"a closed folder, then a missing one, unprivileged",
     "user=nobody path=dir0:probe,dir:none flags=search",
     {true, 0, nullptr, EACCES}},
    {"a closed folder, then the probe, unprivileged",
     "user=nobody path=dir0:probe,dir:probe flags=search",
     {true, 1}},
    // pex_run_once names the status collection as the failed step, with the wait's error.
    {"the shell cannot run a file without #!: the search ends",
     "noshell=1 path=dir:plain,dir:probe flags=search",
     {true, 0, nullptr, EACCES}},
    {"the shell cannot run a script with #!: a denied candidate",
     "noshell=1 path=dir:shebang,dir:none flags=search",
     {true, 0, nullptr, EACCES}},
    {"SIGCHLD ignored: no wait can succeed",
     "ign=17 path=dir:probe flags=search",
     {false, 0, "pex_get_status failed", ECHILD}},
    {"standard descriptors closed",
     "path=dir:probe flags=search std=closed,closed,closed",
     {true, 1}},
    {"standard descriptors closed, output and error files",
     "path=dir:probe flags=search,out,err std=closed,closed,closed",
     {true, 1}},
    {"standard descriptors marked",
     "path=dir:probe flags=search std=marked,marked,marked",
     {true, 1}},
    {"a blocked signal mask", "path=dir:probe flags=search block=2,10,15,34,64", {true, 1}},
    {"ignored signals and handled ones",
     "path=dir:probe flags=search hand=1,14,17 ign=13,12",
     {true, 1}},
    {"extra descriptors marked and not",
     "path=dir:probe flags=search extra=3,4m,7p,9pm",
     {true, 1}},
    {"no descriptor free: a missing program", "name=abs named=none flags=- nofd=1", {true}},
    {"no descriptor free, descriptor 2 closed: a missing program",
     "name=abs named=none flags=- std=open,open,closed nofd=1",
     {true}},
    {"no descriptor free: an output file", "path=dir:probe flags=search,out nofd=1", {true}},
    // The system refuses adddup2(1, 2) at or above the limit; the child copy fails the same way.
    {"no descriptor free, descriptor 2 closed: ERR_TO_OUT",
     "path=\"\" cwd=probe flags=err2out std=open,open,closed nofd=1",
     {true}},
    {"a replacement PATH that differs from the caller's",
     "api=stage path=dir:none renv=path:dir:probe flags=search",
     {true}},
    {"a large environment", "env=large path=dir:probe flags=search", {true, 1}},
};

struct Options {
  enum class Mode { normal, self_check, canary, replay } mode = Mode::normal;
  std::string replay;
  bool verbose = false;
};

struct Totals {
  uint64_t situations = 0, differing = 0, unexplained = 0, failed_expectations = 0;
  uint64_t references_disagree = 0;  // searches where posix_spawnp and execvp part ways
  std::map<std::string, uint64_t> explained;
  std::map<std::string, uint64_t> reference_fields;  // on which fields they part ways
};

class Harness {
 public:
  Harness(const Options &options, const Abilities &abilities)
      : options_(options),
        abilities_(abilities),
        workspace_(TOLV_DIFF_PROBE, abilities.other_user) {}

  // Runs a situation through every side it needs and compares.
  std::vector<Difference> judge(const Situation &s, Runs &runs) {
    const Tree tree(workspace_, s);
    const bool canary = options_.mode == Options::Mode::canary;
    std::vector<Side> sides = references_for(s);
    if (s.search && std::find(sides.begin(), sides.end(), Side::execvp) == sides.end()) {
      sides.push_back(Side::execvp);
    }
    for (Side side : sides) {
      runs.reference[static_cast<int>(side)] = run_once(tree, s, side, false);
    }
    if (options_.mode == Options::Mode::self_check) {
      // Each key from a second run of the reference that judges it.
      runs.subject.clear();
      for (Side side : references_for(s)) {
        for (const auto &[key, value] : run_once(tree, s, side, false)) {
          if (field_of(key) != Field::count && reference_for(s, field_of(key)) == side) {
            runs.subject[key] = value;
          }
        }
      }
    } else {
      runs.subject = run_once(tree, s, Side::library, canary);
    }
    return compare(s, runs, options_.mode != Options::Mode::self_check);
  }

  static bool unexplained(const std::vector<Difference> &differences) {
    for (const Difference &d : differences) {
      if (d.explained_by == nullptr) return true;
    }
    return false;
  }

  static Fields unexplained_fields(const std::vector<Difference> &differences) {
    Fields fields = 0;
    for (const Difference &d : differences) {
      if (d.explained_by == nullptr) fields |= bit(d.field);
    }
    return fields;
  }

  // Drops features one at a time while an unexplained difference in the same fields remains.
  Situation shrink(const Situation &start, Fields fields) {
    Situation best = start;
    int budget = 80;
    for (bool smaller = true; smaller && budget > 0;) {
      smaller = false;
      for (const Situation &candidate : simpler(best)) {
        if (--budget < 0) break;
        if (!possible(candidate, abilities_)) continue;
        Runs runs;
        if ((unexplained_fields(judge(candidate, runs)) & fields) != 0) {
          best = candidate;
          smaller = true;
          break;
        }
      }
    }
    return best;
  }

  static void print_differences(const std::vector<Difference> &differences, bool all) {
    int shown = 0;
    for (const Difference &d : differences) {
      if (d.explained_by != nullptr && !all) continue;
      if (++shown > 12) {
        printf("    ... and more\n");
        break;
      }
      printf("    %s: %s: library \"%s\", %s \"%s\"%s%s\n", field_name(d.field), d.key.c_str(),
             d.ours.c_str(), side_name(d.reference), d.theirs.c_str(),
             d.explained_by != nullptr ? ", departure " : "",
             d.explained_by != nullptr ? d.explained_by : "");
    }
  }

  // Judges one situation, counts it, prints what is wrong; true when nothing is.
  bool check(const Situation &s, const std::string &label, const Expectation *expect) {
    Runs runs;
    std::vector<Difference> differences = judge(s, runs);
    ++totals_.situations;
    bool good = true;
    for (const Observations *seen :
         {&runs.subject, &runs.reference[0], &runs.reference[1], &runs.reference[2]}) {
      const auto setup = seen->find("setup");
      if (setup != seen->end()) {
        printf("SETUP FAILED %s: %s\n  %s\n", label.c_str(), setup->second.c_str(),
               print(s).c_str());
        good = false;
      }
    }
    if (expect != nullptr && !expect->compare) differences.clear();
    if (!differences.empty()) ++totals_.differing;
    for (const Difference &d : differences) {
      if (d.explained_by != nullptr) ++totals_.explained[d.explained_by];
    }
    if (unexplained(differences)) {
      ++totals_.unexplained;
      good = false;
      printf("DIFFERENCE %s\n  situation: %s\n", label.c_str(), print(s).c_str());
      print_differences(differences, false);
      if (shrunk_ < 5 && options_.mode != Options::Mode::canary) {
        ++shrunk_;
        const Situation small = shrink(s, unexplained_fields(differences));
        if (!(small == s)) printf("  shrunk:    %s\n", print(small).c_str());
      }
    }
    if (expect != nullptr && !meets(runs.subject, *expect)) {
      ++totals_.failed_expectations;
      good = false;
      const auto value = [&](const char *key) {
        const auto found = runs.subject.find(key);
        return found == runs.subject.end() ? std::string("-") : found->second;
      };
      printf(
          "EXPECTATION NOT MET %s\n  situation: %s\n    library: start %s, step %s, errno %s, "
          "status %s\n",
          label.c_str(), print(s).c_str(), value("start").c_str(), value("step").c_str(),
          value("errno").c_str(), value("status").c_str());
    }
    if (s.search && options_.mode != Options::Mode::self_check) note_reference_split(s, runs);
    if (options_.mode == Options::Mode::replay) {
      printf("%s\n  situation: %s\n", differences.empty() ? "no difference" : "differences",
             print(s).c_str());
      print_differences(differences, true);
      if (options_.verbose) {
        for (const auto &[key, value] : runs.subject) {
          printf("    library %s = %s\n", key.c_str(), value.c_str());
        }
        for (Side side : {Side::spawn, Side::execvp}) {
          for (const auto &[key, value] : runs.reference[static_cast<int>(side)]) {
            printf("    %s %s = %s\n", side_name(side), key.c_str(), value.c_str());
          }
        }
      }
    }
    return good;
  }

  // Counts the searches where the two references part ways, by field: what the aspect table
  // rests on.
  void note_reference_split(const Situation &, const Runs &runs) {
    const Observations &spawn = runs.reference[static_cast<int>(Side::spawn)];
    const Observations &exec = runs.reference[static_cast<int>(Side::execvp)];
    bool split = false;
    for (const auto &[key, value] : exec) {
      const Field field = field_of(key);
      if (field == Field::count || field == Field::caller_end) continue;
      const auto other = spawn.find(key);
      if (other != spawn.end() && other->second == value) continue;
      ++totals_.reference_fields[field_name(field)];
      split = true;
    }
    if (split) ++totals_.references_disagree;
  }

  static bool meets(const Observations &seen, const Expectation &expect) {
    const auto value = [&](const char *key) {
      const auto found = seen.find(key);
      return found == seen.end() ? std::string() : found->second;
    };
    if (expect.started == 1 && value("start") != "ok") return false;
    if (expect.started == 0 && value("start") != "failed") return false;
    if (expect.step != nullptr && value("step") != expect.step) return false;
    if (expect.error_number != 0 && atoi(value("errno").c_str()) != expect.error_number) {
      return false;
    }
    return true;
  }

  const Totals &totals() const { return totals_; }

 private:
  const Options &options_;
  Abilities abilities_;
  Workspace workspace_;
  Totals totals_;
  int shrunk_ = 0;
};

uint64_t fresh_seed() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) * 1000003u) ^ static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 20);
}

uint64_t number_from(const char *name, uint64_t fallback) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return strtoull(text, nullptr, 10);
}

// As the superuser, runs as the unprivileged user; and, where this system lets it make a mount
// namespace (not in every container), situations without a shell.
Abilities find_abilities() {
  Abilities abilities;
  abilities.other_user = geteuid() == 0;
  if (abilities.other_user) {
    const pid_t pid = fork();
    // The whole of what a situation without a shell does (in this child's namespace only): a
    // chroot lets the namespace be made but not "/" be made private, which is not a mount point
    // there.
    if (pid == 0) {
      _exit(unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) == 0
                ? 0
                : 1);
    }
    int status = 1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    abilities.mount_namespace = pid > 0 && status == 0;
  }
  if (!abilities.other_user) {
    printf("not the superuser: every situation runs as this user, none without a shell\n");
  } else if (!abilities.mount_namespace) {
    printf("no mount namespace can be made here: no situation without a shell\n");
  }
  return abilities;
}

bool ids_match() {
  std::string error;
  const std::set<std::string> documented = documented_ids(TOLV_DEPARTURES_FILE, error);
  if (!error.empty()) {
    printf("DEPARTURES: %s\n", error.c_str());
    return false;
  }
  const std::set<std::string> known = departure_ids();
  bool good = true;
  for (const std::string &id : documented) {
    if (known.count(id) == 0) {
      printf("DEPARTURES: \"%s\" is in %s but the harness has no predicate for it\n", id.c_str(),
             TOLV_DEPARTURES_FILE);
      good = false;
    }
  }
  for (const std::string &id : known) {
    if (documented.count(id) == 0) {
      printf("DEPARTURES: the harness explains differences by \"%s\", which %s does not list\n",
             id.c_str(), TOLV_DEPARTURES_FILE);
      good = false;
    }
  }
  return good;
}

int run(const Options &options) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const Abilities abilities = find_abilities();
  Harness harness(options, abilities);
  bool good = ids_match();
  timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);

  if (options.mode == Options::Mode::replay) {
    Situation s;
    std::string error;
    if (!parse(options.replay, s, error)) {
      printf("cannot parse the situation: %s\n", error.c_str());
      return 2;
    }
    return harness.check(s, "replay", nullptr) && good ? 0 : 1;
  }

  if (options.mode != Options::Mode::canary) {
    for (const CorpusCase &entry : corpus) {
      Situation s;
      std::string error;
      if (!parse(entry.situation, s, error)) {
        printf("CORPUS \"%s\": %s\n", entry.name, error.c_str());
        good = false;
        continue;
      }
      if (!possible(s, abilities)) continue;  // said once at the start
      const Expectation *expect = options.mode == Options::Mode::normal ? &entry.expect : nullptr;
      Expectation compare_only;
      if (expect == nullptr) expect = entry.expect.compare ? &compare_only : nullptr;
      if (expect == nullptr && options.mode == Options::Mode::self_check) continue;
      good &= harness.check(s, std::string("corpus \"") + entry.name + "\"", expect);
    }
  }

  std::vector<uint64_t> seeds;
  if (getenv("TOLV_DIFF_SEED") != nullptr && *getenv("TOLV_DIFF_SEED") != '\0') {
    seeds.push_back(number_from("TOLV_DIFF_SEED", fixed_seed));
  } else {
    seeds = {fixed_seed, fresh_seed()};
  }
  uint64_t count = number_from("TOLV_DIFF_COUNT", default_count);
  if (options.mode == Options::Mode::canary) count = std::min<uint64_t>(count, 20);
  const double seconds = static_cast<double>(number_from("TOLV_DIFF_SECONDS", 0));
  const double budget = seconds > 0 ? seconds : default_seconds;
  bool out_of_time = false;
  for (uint64_t seed : seeds) {
    printf("seed %llu: %llu situations (replay: TOLV_DIFF_SEED=%llu)\n",
           static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count),
           static_cast<unsigned long long>(seed));
    for (uint64_t index = 0; index < count && !out_of_time; ++index) {
      const Situation s = generate(seed, index, abilities);
      timespec one;
      clock_gettime(CLOCK_MONOTONIC, &one);
      good &= harness.check(s, "seed " + std::to_string(seed) + " index " + std::to_string(index),
                            nullptr);
      // A start that takes seconds is worth knowing of, difference or not.
      if (testing_support::seconds_since(one) > 2) {
        printf("SLOW %.1f s: seed %llu index %llu\n  situation: %s\n",
               testing_support::seconds_since(one), static_cast<unsigned long long>(seed),
               static_cast<unsigned long long>(index), print(s).c_str());
      }
      if (testing_support::seconds_since(started) > budget) {
        printf("time budget of %.0f s spent: stopped at seed %llu index %llu\n", budget,
               static_cast<unsigned long long>(seed), static_cast<unsigned long long>(index));
        out_of_time = true;
      }
    }
  }

  const Totals &totals = harness.totals();
  printf(
      "%llu situations in %.1f s, %llu with differences, %llu unexplained, %llu corpus "
      "expectations not met\n",
      static_cast<unsigned long long>(totals.situations), testing_support::seconds_since(started),
      static_cast<unsigned long long>(totals.differing),
      static_cast<unsigned long long>(totals.unexplained),
      static_cast<unsigned long long>(totals.failed_expectations));
  for (const auto &[id, times] : totals.explained) {
    printf("  explained by %s: %llu differences\n", id.c_str(),
           static_cast<unsigned long long>(times));
  }
  if (totals.references_disagree > 0) {
    printf("  posix_spawnp and execvp parted ways in %llu searches, on:",
           static_cast<unsigned long long>(totals.references_disagree));
    for (const auto &[field, times] : totals.reference_fields) {
      printf(" %s (%llu)", field.c_str(), static_cast<unsigned long long>(times));
    }
    printf("\n");
  }
  return good ? 0 : 1;
}

}  // namespace
}  // namespace differential

int main(int argc, char **argv) {
  differential::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--self-check") {
      options.mode = differential::Options::Mode::self_check;
    } else if (word == "--canary") {
      options.mode = differential::Options::Mode::canary;
    } else if (word == "--replay" && i + 1 < argc) {
      options.mode = differential::Options::Mode::replay;
      options.replay = argv[++i];
    } else if (word == "--verbose") {
      options.verbose = true;
    } else {
      fprintf(stderr, "usage: %s [--self-check | --canary | --replay LINE [--verbose]]\n", argv[0]);
      return 2;
    }
  }
  return differential::run(options);
}
