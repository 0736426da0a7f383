// SPDX-License-Identifier: BSD-2-Clause
#include "process_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testing_support {

std::set<int> open_descriptors() {
  // Asked of each number rather than read from /proc, which not every system has; with fstat,
  // which the fault seam leaves alone. The limit can be huge; no test comes near 65536.
  struct rlimit limit;
  rlim_t last = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < last) last = limit.rlim_cur;
  std::set<int> fds;
  for (int fd = 0; static_cast<rlim_t>(fd) < last; ++fd) {
    struct stat info;
    if (fstat(fd, &info) == 0) fds.insert(fd);
  }
  return fds;
}

bool has_child() {
  siginfo_t info{};
  // WNOWAIT: look without reaping, so a leaked child stays visible to the failure message.
  const int result = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  return !(result < 0 && errno == ECHILD);
}

std::string describe_descriptors(const std::set<int> &fds) {
  std::string text;
  for (int fd : fds) {
    char target[512] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    text += std::to_string(fd) + " -> " + (length > 0 ? target : "?") + "\n";
  }
  return text;
}

double seconds_since(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

bool become_user(uid_t user, gid_t group) {
  return setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(user) == 0;
}

void ProcessTest::SetUp() { descriptors_before_ = open_descriptors(); }

void ProcessTest::TearDown() {
  const std::set<int> after = open_descriptors();
  EXPECT_EQ(after, descriptors_before_) << "open now:\n" << describe_descriptors(after);
  EXPECT_FALSE(has_child()) << "a child was left unreaped";
  // Reap whatever was left, so that one failure does not spill into the next test.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

namespace {

std::string temp_root() {
  const char *root = getenv("TOLV_TEST_TMP");
  std::string path = root != nullptr && *root != '\0' ? root : "/tmp";
  mkdir(path.c_str(), 0755);
  return path;
}

// Whether every folder from the root down to `path` lets any user through.
bool searchable_by_all(const std::string &path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    struct stat info;
    const std::string part = end == std::string::npos ? path : path.substr(0, end);
    if (stat(part.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_IXOTH) == 0)
      return false;
    if (end == std::string::npos) return true;
  }
}

// The system's temporary directory when another user can reach it, /tmp otherwise: the build,
// and with it the test temporary root, may sit in a folder only its owner enters (/root).
std::string shared_temp_root() {
  const char *tmpdir = getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/' && searchable_by_all(tmpdir)) return tmpdir;
  return "/tmp";
}

void remove_tree(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR *dir = opendir(path.c_str())) {
      while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

TempDir::TempDir(Reach reach) {
  std::string pattern =
      (reach == Reach::anyone ? shared_temp_root() : temp_root()) + "/tolv-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  path_ = pattern;
  if (reach == Reach::anyone) chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { remove_tree(path_); }

void write_file(const std::string &path, const std::string &contents, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_all(FILE *stream) {
  std::string text;
  char buffer[256];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  return text;
}

bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace testing_support
