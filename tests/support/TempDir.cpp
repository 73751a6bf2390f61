/*
 * Each TempDir makes a unique folder under DEZE_TEST_TMP or /tmp and keeps its canonical path.
 * file builds paths beneath it, and write and read go through file. On destruction the folder is
 * deleted, unless the gtest test now running has failed; then its path is printed and the files
 * are kept.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace deze::test {

TempDir::TempDir() {
  const char* base = std::getenv("DEZE_TEST_TMP");
  // An unset or empty DEZE_TEST_TMP falls back to /tmp, and mkdtemp replaces the XXXXXX in place.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/deze-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test && test->result() && test->result()->Failed()) {
    std::cerr << "[ kept     ] test folder " << path_ << "\n";
    return;
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& relative) const { return path_ + "/" + relative; }

void TempDir::write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path target = file(relative);
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempDir::read(const std::string& relative) const {
  std::ifstream in(file(relative), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace deze::test
