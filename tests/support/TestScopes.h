#pragma once
// Small scope helpers shared by tests: captured log lines, another working
// directory, a file's permission bits.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace deze::test {

// Collects what the default logger writes during the scope (the last `capacity` lines),
// as "<level> <message>", at every level.
class LogCapture {
 public:
  explicit LogCapture(std::size_t capacity = 1024)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)),
        previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(const std::string& text) const {
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // How many lines hold `text`.
  std::size_t count(const std::string& text) const {
    std::size_t found = 0;
    for (const auto& line : sink_->last_formatted()) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }
  std::string all() const {
    std::string joined;
    for (const auto& line : sink_->last_formatted()) joined += line + "\n";
    return joined;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Runs the scope in another working directory (HOME-less stores resolve against it).
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(previous_); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path previous_;
};

// The permission bits of a file, or 0 when it cannot be examined.
inline mode_t fileMode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace deze::test
