// SPDX-License-Identifier: BSD-2-Clause
// Checks that a test leaves no descriptor open and no child unreaped.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <set>
#include <string>

namespace testing_support {

/// The descriptors open in this process.
std::set<int> open_descriptors();

/// Whether a child of this process exists (running, or ended and not reaped).
bool has_child();

/// What each descriptor refers to, for failure messages (read from /proc where there is one).
std::string describe_descriptors(const std::set<int> &fds);

/// Fixture for tests that start processes or make descriptors: whatever the test does, it must
/// end with the descriptors it started with and without children.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::set<int> descriptors_before_;
};

/// Seconds on the monotonic clock since `start`.
double seconds_since(const timespec &start);

/// A user with no rights of its own: permission checks run as the superuser switch to it, since
/// the superuser passes every read, write and search check.
constexpr uid_t unprivileged_user = 65534;
/// Drops the supplementary groups and becomes this user and group, for good; false if refused.
bool become_user(uid_t user, gid_t group);

/// Who must be able to reach a temporary directory's contents.
enum class Reach {
  owner,   // the test's own user: under the test temporary root, wherever the build lives
  anyone,  // any user too, for programs run as another user: under the system's temporary
           // directory, every folder on the way searchable by all
};

/// A fresh directory, removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(Reach reach = Reach::owner);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  /// path() + "/" + name.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes a file (created or truncated) with the given mode.
void write_file(const std::string &path, const std::string &contents, int mode = 0644);
/// The whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string &path);
/// Everything left to read from a stream.
std::string read_all(FILE *stream);
/// Whether the path exists (lstat).
bool exists(const std::string &path);

}  // namespace testing_support
