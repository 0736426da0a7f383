// SPDX-License-Identifier: BSD-2-Clause
#include "situation.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace differential {

// Parse accepts an args count from 0 up to all nine of these words, but generate draws at most
// four, so the tab and newline words turn up only through a parsed line. The words cover an empty
// argument, a space, a glob character, a dollar sign, non-ASCII bytes, an equals sign, a tab and a
// newline.
const std::vector<std::string> argument_words = {
    "", "two words", "-x", "*", "$PATH", "\xc3\xa9t\xc3\xa9", "a=b", "tab\there", "line\nbreak"};

namespace {

// Names of each enumeration's values, in order: printing and parsing share them.
constexpr const char *entry_names[] = {"none", "probe", "noexec", "folder", "shebang", "plain"};
// Each table is indexed by casting the enumeration value, so its order must match the enum's
// declaration. Here dir0 is closed_dir, toolong is too_long and longname is long_component.
constexpr const char *element_names[] = {"dir",  "dir0",    "missing",  "file",
                                         "loop", "toolong", "longname", "empty"};
constexpr const char *env_names[] = {"null", "normal", "large"};
// The last name, "true", spells NameKind::system.
constexpr const char *name_names[] = {"bare", "rel", "abs", "empty", "true"};
constexpr const char *api_names[] = {"once", "stage"};
constexpr const char *std_names[] = {"open", "closed", "marked"};

// A linear search by exact match. On a miss it returns false and leaves `value` as it was.
template <size_t N>
bool find_name(const char *const (&names)[N], const std::string &word, int &value) {
  for (size_t i = 0; i < N; ++i) {
    if (word == names[i]) {
      value = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// The result always has at least one part. An empty text gives one empty part and "a,,b" gives
// three, the middle one empty. When no separator is left, `end` is npos, so substr takes the rest
// of the text.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A PATH prints in one of three forms: "-" for no variable, a pair of quotes for PATH="", or
// comma-joined element names. Only dir and dir0 carry ":entry", e.g. {dir probe, missing} prints
// "dir:probe,missing".
std::string print_path(const PathSpec &path) {
  if (!path.set) return "-";
  if (path.elements.empty()) return "\"\"";
  std::string text;
  for (const Element &element : path.elements) {
    if (!text.empty()) text += ',';
    text += element_names[static_cast<int>(element.kind)];
    if (element.kind == ElementKind::dir || element.kind == ElementKind::closed_dir) {
      text += std::string(":") + entry_names[static_cast<int>(element.entry)];
    }
  }
  return text;
}

bool parse_path(const std::string &text, PathSpec &path) {
  path = PathSpec{};
  if (text == "-") {
    path.set = false;
    return true;
  }
  // The quoted form keeps PathSpec's default of set with no elements.
  if (text == "\"\"") return true;
  for (const std::string &word : split(text, ',')) {
    const std::vector<std::string> parts = split(word, ':');
    // `entry` starts at 0, Entry::none, which is Element's default. An element printed without an
    // entry therefore parses back equal to the one printed.
    int kind, entry = 0;
    // parts[0] always exists because split never returns nothing. An empty word, as in
    // "dir,,file", fails the name lookup.
    if (parts.size() > 2 || !find_name(element_names, parts[0], kind)) return false;
    const bool holds = kind == static_cast<int>(ElementKind::dir) ||
                       kind == static_cast<int>(ElementKind::closed_dir);
    // The suffix is required for dir and dir0 and refused for every other kind, so "missing:probe"
    // and a bare "dir" both fail.
    if (holds != (parts.size() == 2)) return false;
    if (holds && !find_name(entry_names, parts[1], entry)) return false;
    path.elements.push_back({static_cast<ElementKind>(kind), static_cast<Entry>(entry)});
  }
  return true;
}

std::string print_numbers(const std::vector<int> &numbers) {
  std::string text;
  for (int number : numbers) text += (text.empty() ? "" : ",") + std::to_string(number);
  return text.empty() ? "-" : text;
}

// "-" means no signals. Every word must be all digits from 1 to SIGRTMAX; an empty word, a
// trailing character or 0 fails.
bool parse_numbers(const std::string &text, std::vector<int> &numbers) {
  numbers.clear();
  if (text == "-") return true;
  for (const std::string &word : split(text, ',')) {
    char *end = nullptr;
    const long number = strtol(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0' || number < 1 || number > SIGRTMAX) return false;
    numbers.push_back(static_cast<int>(number));
  }
  return true;
}

// Each descriptor prints as its number, then "p" for a pipe, then "m" for close-on-exec, e.g.
// "4pm" or "7". Parse accepts the letters only in that order.
std::string print_extras(const std::vector<Extra> &extras) {
  std::string text;
  for (const Extra &extra : extras) {
    text += (text.empty() ? "" : ",") + std::to_string(extra.fd) + (extra.pipe ? "p" : "") +
            (extra.marked ? "m" : "");
  }
  return text.empty() ? "-" : text;
}

bool parse_extras(const std::string &text, std::vector<Extra> &extras) {
  extras.clear();
  if (text == "-") return true;
  for (const std::string &word : split(text, ',')) {
    Extra extra;
    char *end = nullptr;
    extra.fd = static_cast<int>(strtol(word.c_str(), &end, 10));
    // The fd must lie from 3 to 99, and `end` must have moved past at least one digit.
    if (end == word.c_str() || extra.fd < 3 || extra.fd >= 100) return false;
    extra.pipe = *end == 'p';
    if (extra.pipe) ++end;
    extra.marked = *end == 'm';
    if (extra.marked) ++end;
    if (*end != '\0') return false;
    extras.push_back(extra);
  }
  return true;
}

// The flags print in a fixed order, search, err2out, out, err, so a line never holds two spellings
// of one set.
std::string print_flags(const Situation &s) {
  std::string text;
  const std::pair<bool, const char *> flags[] = {
      {s.search, "search"}, {s.err_to_out, "err2out"}, {s.out_file, "out"}, {s.err_file, "err"}};
  for (const auto &[on, name] : flags) {
    if (on) text += (text.empty() ? "" : ",") + std::string(name);
  }
  return text.empty() ? "-" : text;
}

bool parse_flags(const std::string &text, Situation &s) {
  // All four flags are cleared first, so any name absent from the list means false. A repeated
  // name is accepted.
  s.search = s.err_to_out = s.out_file = s.err_file = false;
  if (text == "-") return true;
  for (const std::string &word : split(text, ',')) {
    if (word == "search") {
      s.search = true;
    } else if (word == "err2out") {
      s.err_to_out = true;
    } else if (word == "out") {
      s.out_file = true;
    } else if (word == "err") {
      s.err_file = true;
    } else {
      return false;
    }
  }
  return true;
}

// other_path prints as "path:" plus the PATH form, e.g. "path:dir:probe,missing". Parse strips the
// prefix before splitting, so the colons inside do not clash.
std::string print_replacement(const Situation &s) {
  switch (s.replacement) {
    case Replacement::same:
      return "same";
    case Replacement::own:
      return "own";
    case Replacement::other_path:
      break;
  }
  return "path:" + print_path(s.replacement_path);
}

bool parse_replacement(const std::string &text, Situation &s) {
  // This reset leaves replacement_path empty for same and own, matching what print assumes and
  // keeping the round trip equal.
  s.replacement_path = PathSpec{};
  if (text == "same") {
    s.replacement = Replacement::same;
  } else if (text == "own") {
    s.replacement = Replacement::own;
  } else if (text.rfind("path:", 0) == 0) {
    s.replacement = Replacement::other_path;
    return parse_path(text.substr(5), s.replacement_path);
  } else {
    return false;
  }
  return true;
}

// splitmix64: a small generator whose sequence is the same with every compiler and library.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // n must be positive: below(0) divides by zero.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // chance(25) is true when the draw from 0 to 99 falls below 25.
  bool chance(int percent) { return below(100) < percent; }
  // An index drawn by weight.
  template <size_t N>
  int weighted(const int (&weights)[N]) {
    // Each index is returned with odds proportional to its weight. With {8, 82, 10}, the total is
    // 100. A roll of 5 gives index 0. A roll of 50 becomes 42 after subtracting 8, which is below
    // 82, giving 1. A roll of 95 becomes 87, then 5, giving 2.
    int total = 0;
    for (int w : weights) total += w;
    int roll = below(total);
    for (size_t i = 0; i < N; ++i) {
      if (roll < weights[i]) return static_cast<int>(i);
      roll -= weights[i];
    }
    // This is reached only if the weights do not sum to a positive total.
    return 0;
  }
  // Up to `most` distinct members of the pool, in the pool's order.
  std::vector<int> subset(const std::vector<int> &pool, int most) {
    std::vector<int> chosen;
    // Draws count from 0 to most, with replacement, and drops repeats, so fewer than count may
    // result. The chosen members are then sorted by value, so equal sets always compare and print
    // alike.
    const int count = below(most + 1);
    for (int i = 0; i < count; ++i) {
      const int member = pool[static_cast<size_t>(below(static_cast<int>(pool.size())))];
      if (std::find(chosen.begin(), chosen.end(), member) == chosen.end()) chosen.push_back(member);
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
  }
};

// The weights follow Entry's order and sum to 100: none 35, probe 25, noexec 10, folder 5, shebang
// 12, plain 13.
Entry random_entry(Random &random) {
  return static_cast<Entry>(random.weighted({35, 25, 10, 5, 12, 13}));
}

PathSpec random_path(Random &random) {
  PathSpec path;
  // In 8% of draws there is no PATH variable at all. Otherwise the PATH has one to four elements,
  // whose kind weights follow ElementKind's order.
  if (random.chance(8)) {
    path.set = false;
    return path;
  }
  const int count = 1 + random.below(4);
  for (int i = 0; i < count; ++i) {
    Element element;
    element.kind = static_cast<ElementKind>(random.weighted({40, 8, 12, 10, 8, 6, 6, 10}));
    if (element.kind == ElementKind::dir || element.kind == ElementKind::closed_dir) {
      element.entry = random_entry(random);
    }
    path.elements.push_back(element);
  }
  // Clearing a lone empty element keeps a single spelling, the quoted one, for that PATH string.
  if (path.elements.size() == 1 && path.elements[0].kind == ElementKind::empty) {
    path.elements.clear();  // "PATH=" is the one empty element
  }
  return path;
}

}  // namespace

// The keys come in a fixed order, and no value holds whitespace, which parse relies on when it
// splits words. umask prints in octal after a literal 0, so 022 gives "umask=022" and 0 gives
// "umask=00".
std::string print(const Situation &s) {
  std::ostringstream line;
  line << "api=" << api_names[static_cast<int>(s.api)] << " user=" << (s.nobody ? "nobody" : "self")
       << " env=" << env_names[static_cast<int>(s.env)] << " path=" << print_path(s.path)
       << " renv=" << print_replacement(s) << " name=" << name_names[static_cast<int>(s.name)]
       << " named=" << entry_names[static_cast<int>(s.named)]
       << " cwd=" << entry_names[static_cast<int>(s.cwd)]
       << " argv0=" << (s.other_argv0 ? "other" : "name") << " args=" << s.arguments
       << " flags=" << print_flags(s) << " std=" << std_names[static_cast<int>(s.std[0])] << ","
       << std_names[static_cast<int>(s.std[1])] << "," << std_names[static_cast<int>(s.std[2])]
       << " extra=" << print_extras(s.extras) << " hand=" << print_numbers(s.handled)
       << " ign=" << print_numbers(s.ignored) << " block=" << print_numbers(s.blocked) << " umask=0"
       << std::oct << s.umask << std::dec << " nofd=" << (s.no_free_fd ? 1 : 0)
       << " noshell=" << (s.no_shell ? 1 : 0);
  return line.str();
}

// Parsing starts from the defaults, so keys may be omitted or reordered, and a repeated key
// overrides the earlier one. The first bad word ends the parse with its message in `error`.
bool parse(const std::string &line, Situation &s, std::string &error) {
  s = Situation{};
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) {
      error = "no '=' in \"" + word + "\"";
      return false;
    }
    const std::string key = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    int index = 0;
    bool good = true;
    if (key == "api") {
      good = find_name(api_names, value, index);
      s.api = static_cast<Api>(index);
    } else if (key == "user") {
      good = value == "self" || value == "nobody";
      s.nobody = value == "nobody";
    } else if (key == "env") {
      good = find_name(env_names, value, index);
      s.env = static_cast<EnvKind>(index);
    } else if (key == "path") {
      good = parse_path(value, s.path);
    } else if (key == "renv") {
      good = parse_replacement(value, s);
    } else if (key == "name") {
      good = find_name(name_names, value, index);
      s.name = static_cast<NameKind>(index);
    } else if (key == "named" || key == "cwd") {
      good = find_name(entry_names, value, index);
      (key == "named" ? s.named : s.cwd) = static_cast<Entry>(index);
    } else if (key == "argv0") {
      good = value == "name" || value == "other";
      s.other_argv0 = value == "other";
    } else if (key == "args") {
      s.arguments = atoi(value.c_str());
      good = s.arguments >= 0 && s.arguments <= static_cast<int>(argument_words.size());
    } else if (key == "flags") {
      good = parse_flags(value, s);
    } else if (key == "std") {
      const std::vector<std::string> parts = split(value, ',');
      good = parts.size() == 3;
      for (size_t i = 0; good && i < 3; ++i) {
        good = find_name(std_names, parts[i], index);
        s.std[i] = static_cast<Std>(index);
      }
    } else if (key == "extra") {
      good = parse_extras(value, s.extras);
    } else if (key == "hand" || key == "ign" || key == "block") {
      good = parse_numbers(value, key == "hand" ? s.handled : key == "ign" ? s.ignored : s.blocked);
    } else if (key == "umask") {
      // strtoul reads base 8 here, mirroring print. The result is masked to the permission bits
      // and never rejected.
      s.umask = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 8)) & 0777;
    } else if (key == "nofd" || key == "noshell") {
      good = value == "0" || value == "1";
      (key == "nofd" ? s.no_free_fd : s.no_shell) = value == "1";
    } else {
      error = "unknown key \"" + key + "\"";
      return false;
    }
    if (!good) {
      error = "bad value in \"" + word + "\"";
      return false;
    }
  }
  // This rule spans two keys, so it can be checked only after the whole line is read. generate
  // keeps it by clearing the PATH.
  if (s.env == EnvKind::null && s.path.set) {
    error = "an environment of null holds no PATH: path=-";
    return false;
  }
  return true;
}

Situation generate(uint64_t seed, uint64_t index, const Abilities &abilities) {
  // The same seed and index always give the same situation, because Random's steps are fixed
  // integer arithmetic. Index 0 still mixes in a nonzero term through index + 1.
  Random random{seed * 0x100000001b3ULL ^ (index + 1) * 0x9e3779b97f4a7c15ULL};
  random.next();
  Situation s;
  // nobody is drawn only with other_user, and no_shell only with mount_namespace, so every
  // generated situation passes possible().
  s.nobody = abilities.other_user && random.chance(25);
  s.api = random.chance(30) ? Api::stage : Api::once;
  s.env = static_cast<EnvKind>(random.weighted({8, 82, 10}));
  s.path = random_path(random);
  // The PATH is drawn first and then discarded, since a null environment holds no PATH.
  if (s.env == EnvKind::null) s.path = PathSpec{false, {}};
  // Only stage runs draw a replacement; once runs keep same with an empty replacement_path.
  if (s.api == Api::stage) {
    s.replacement = static_cast<Replacement>(random.weighted({50, 30, 20}));
    if (s.replacement == Replacement::other_path) s.replacement_path = random_path(random);
  }
  s.name = static_cast<NameKind>(random.weighted({70, 8, 12, 3, 7}));
  s.named = random_entry(random);
  // cwd ends as none about 67.5% of the time: 50% directly, plus 35% of the other half.
  s.cwd = random.chance(50) ? Entry::none : random_entry(random);
  s.other_argv0 = random.chance(15);
  s.arguments = random.below(5);
  s.search = random.chance(75);
  s.err_to_out = random.chance(20);
  s.out_file = random.chance(20);
  s.err_file = random.chance(15);
  for (Std &standard : s.std) standard = static_cast<Std>(random.weighted({80, 10, 10}));
  // Each candidate fd from 3 to 40 is taken independently with 18% odds, in ascending order and
  // within parse's range. By Extra's field order the next two draws set marked at 50% and pipe at
  // 30%.
  const int extra_fds[] = {3, 4, 5, 7, 9, 12, 40};
  for (int fd : extra_fds) {
    if (!random.chance(18)) continue;
    s.extras.push_back({fd, random.chance(50), random.chance(30)});
  }
  // Disjoint pools: a signal is handled or ignored, never both. SIGCHLD is never ignored here,
  // since then no wait can succeed: the corpus holds that case with its own expectation.
  s.handled =
      random.subset({SIGHUP, SIGUSR1, SIGALRM, SIGTERM, SIGCHLD, SIGWINCH, SIGRTMIN + 1}, 3);
  s.ignored = random.subset({SIGINT, SIGQUIT, SIGUSR2, SIGPIPE, SIGTSTP, SIGRTMIN + 3}, 2);
  s.blocked =
      random.subset({SIGINT, SIGUSR1, SIGUSR2, SIGPIPE, SIGTERM, SIGCHLD, SIGRTMIN, SIGRTMAX}, 3);
  const unsigned masks[] = {022, 077, 002, 0, 027};
  s.umask = masks[random.below(5)];
  s.no_free_fd = random.chance(5);
  s.no_shell = abilities.mount_namespace && random.chance(4);
  return s;
}

// Each candidate differs from s by one change. A change that leaves s as it was is dropped by
// `with`'s equality test. Removals of path, replacement_path and extras elements give one
// candidate per index.
std::vector<Situation> simpler(const Situation &s) {
  std::vector<Situation> out;
  const auto with = [&](auto change) {
    Situation t = s;
    change(t);
    if (!(t == s)) out.push_back(t);
  };
  with([](Situation &t) { t.nobody = false; });
  with([](Situation &t) {
    t.api = Api::once;
    t.replacement = Replacement::same;
    // Leaving stage resets the replacement fields to their defaults, so the result equals a once
    // situation parsed from a line.
    t.replacement_path = PathSpec{};
  });
  with([](Situation &t) {
    if (t.replacement == Replacement::other_path) {
      t.replacement = Replacement::own;
      t.replacement_path = PathSpec{};
    }
  });
  with([](Situation &t) {
    if (t.replacement == Replacement::own) t.replacement = Replacement::same;
  });
  with([](Situation &t) {
    if (t.env == EnvKind::large) t.env = EnvKind::normal;
  });
  for (size_t i = 0; i < s.path.elements.size(); ++i) {
    with([i](Situation &t) {
      // Removing the last element leaves PATH set with no elements, that is PATH="", not an unset
      // PATH.
      t.path.elements.erase(t.path.elements.begin() + static_cast<long>(i));
    });
  }
  for (size_t i = 0; i < s.replacement_path.elements.size(); ++i) {
    with([i](Situation &t) {
      t.replacement_path.elements.erase(t.replacement_path.elements.begin() + static_cast<long>(i));
    });
  }
  with([](Situation &t) { t.cwd = Entry::none; });
  with([](Situation &t) { t.other_argv0 = false; });
  with([](Situation &t) { t.arguments = 0; });
  with([](Situation &t) { t.err_to_out = false; });
  with([](Situation &t) { t.out_file = false; });
  with([](Situation &t) { t.err_file = false; });
  for (int i = 0; i < 3; ++i) with([i](Situation &t) { t.std[i] = Std::open; });
  for (size_t i = 0; i < s.extras.size(); ++i) {
    with([i](Situation &t) { t.extras.erase(t.extras.begin() + static_cast<long>(i)); });
  }
  with([](Situation &t) { t.handled.clear(); });
  with([](Situation &t) { t.ignored.clear(); });
  with([](Situation &t) { t.blocked.clear(); });
  with([](Situation &t) { t.umask = 022; });
  with([](Situation &t) { t.no_free_fd = false; });
  with([](Situation &t) { t.no_shell = false; });
  return out;
}

// This applies the same gates generate uses, for situations that come from parsed lines.
bool possible(const Situation &s, const Abilities &abilities) {
  return (!s.nobody || abilities.other_user) && (!s.no_shell || abilities.mount_namespace);
}

// Both a null environment and an unset PATH give nullptr: either way the caller has no PATH
// variable.
const PathSpec *caller_path(const Situation &s) {
  return s.env != EnvKind::null && s.path.set ? &s.path : nullptr;
}

// relative and absolute names hold a slash, and an empty name does not search.
bool searches(const Situation &s) {
  return s.search && (s.name == NameKind::bare || s.name == NameKind::system);
}

// Two checks run in order. First comes the element's own folder error, then what the folder holds.
// For example, {dir, shebang} with no_shell gives EACCES, and {closed_dir, probe} run as the
// superuser and not nobody gives 0. An empty element looks at the working directory's entry,
// s.cwd.
int element_result(const Situation &s, const Element &element) {
  Entry entry = element.entry;
  switch (element.kind) {
    case ElementKind::missing:
      return ENOENT;
    case ElementKind::file:
      return ENOTDIR;
    case ElementKind::loop:
      return ELOOP;
    case ElementKind::too_long:
    case ElementKind::long_component:
      return ENAMETOOLONG;
    case ElementKind::closed_dir:
      // Only the superuser passes through a folder of mode 0; "self" is not always it.
      if (s.nobody || geteuid() != 0) return EACCES;
      break;
    case ElementKind::empty:
      entry = s.cwd;
      break;
    case ElementKind::dir:
      break;
  }
  if (s.name == NameKind::system) return ENOENT;  // the scratch tree holds no "true"
  switch (entry) {
    case Entry::none:
      return ENOENT;
    case Entry::noexec:
    case Entry::folder:
      return EACCES;
    case Entry::plain:
      return ENOEXEC;
    case Entry::shebang:
      return s.no_shell ? EACCES : 0;  // the kernel's error for an interpreter it cannot run
    case Entry::probe:
      return 0;
  }
  // This is reached only for a value outside Entry's enumerators.
  return ENOENT;
}

// Three cases apply. With no PATH, the default path counts as one element, giving 0 for "true" and
// otherwise ENOENT. With PATH="", there is one empty element, the working directory. Otherwise the
// elements are walked in order. For example, missing, file, dir:plain, dir:probe gives {ENOENT,
// ENOTDIR, ENOEXEC}: the walk stops at the script, and ran is true.
std::vector<int> search_walk(const Situation &s, const PathSpec *path, bool &ran) {
  std::vector<int> results;
  ran = false;
  if (path == nullptr || !path->set) {
    results.push_back(s.name == NameKind::system ? 0 : ENOENT);
  } else if (path->elements.empty()) {
    results.push_back(element_result(s, {ElementKind::empty, Entry::none}));
  } else {
    for (const Element &element : path->elements) {
      results.push_back(element_result(s, element));
      if (results.back() == 0 || results.back() == ENOEXEC) break;
    }
  }
  // Every branch pushes at least one result, so back() is valid. ENOEXEC counts as ran because the
  // script goes to the shell.
  ran = results.back() == 0 || results.back() == ENOEXEC;
  return results;
}

}  // namespace differential
