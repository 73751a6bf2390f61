#pragma once
// A fresh temporary folder per test: removed when the test passes, kept (and its path
// printed) when it fails so the files can be looked at.

#include <gtest/gtest.h>

#include <string>

namespace deze::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string file(const std::string& relative) const;
  // Writes `content` to path()/relative, creating the folders on the way.
  void write(const std::string& relative, const std::string& content) const;
  // The content of path()/relative, or "" when it cannot be read.
  std::string read(const std::string& relative) const;

 private:
  std::string path_;
};

// Fixture base: every test gets `tmp`, a folder of its own.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

}  // namespace deze::test
