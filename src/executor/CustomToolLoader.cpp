/*
 * Turns each ".json" file of a folder into a function-style tool schema and registers it.
 * loadCustomTools walks the folder, schemaFromToolFile reads and checks one file, and a
 * registration that throws is logged and skipped. The result lists only names that registered.
 */
#include "executor/CustomToolLoader.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "files/FileIo.h"
#include "files/Paths.h"
#include "tools/ToolRegistry.h"

namespace deze {

namespace {

// Tool files are small JSON documents; anything larger is not one of ours.
constexpr std::size_t kMaxToolFileBytes = 1024 * 1024;

// The error_code overload makes an unreadable path count as no file instead of throwing.
bool isRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The schema described by one tool file, or nullopt when the file does not fit.
std::optional<ToolSchema> schemaFromToolFile(const std::filesystem::path& file) {
  const auto text = readRegularFile(file.string(), kMaxToolFileBytes);
  if (!text) return std::nullopt;
  // With exceptions off, malformed JSON parses to a discarded value, which is not an object, so it
  // yields nullopt.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;

  // A missing name defaults to "", which then fails the "custom_" prefix check.
  const auto name = doc.value("name", nlohmann::json(""));
  const auto description = doc.value("description", nlohmann::json(""));
  const auto parameters = doc.value("parameters", nlohmann::json::object());
  if (!name.is_string() || !description.is_string()) return std::nullopt;
  if (!isValidCustomToolParameters(parameters)) return std::nullopt;

  const std::string toolName = name.get<std::string>();
  if (!isValidCustomToolName(toolName)) return std::nullopt;
  // The script is named after the tool, not the JSON file: "a.json" naming "custom_x" needs
  // "custom_x.py" beside it.
  if (!isRegularFile(file.parent_path() / (toolName + ".py"))) return std::nullopt;

  return ToolSchema{
      {"type", "function"},
      {"function", {{"name", toolName}, {"description", description}, {"parameters", parameters}}}};
}

}  // namespace

bool isValidCustomToolName(const std::string& name) {
  constexpr std::string_view kPrefix = "custom_";
  // "custom_" alone passes; "custom-x" fails on '-'.
  if (name.size() < kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (const unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isValidCustomToolParameters(const nlohmann::json& parameters) { return parameters.is_object(); }

std::vector<std::string> loadCustomTools(const std::string& directory) {
  std::vector<std::string> loaded;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return loaded;
  // An iteration error ends the walk but keeps the tools already registered.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path file = it->path();
    if (file.extension() != ".json") continue;
    const auto schema = schemaFromToolFile(file);
    if (!schema) continue;
    try {
      ToolRegistry::registerCustomTool(*schema);
      // Appended only after registration returns, so a throwing registration leaves no name.
      loaded.push_back((*schema)["function"]["name"].get<std::string>());
    } catch (const std::exception& e) {
      spdlog::warn("[Server] Custom tool {} not registered: {}", file.filename().string(), e.what());
    }
  }
  return loaded;
}

}  // namespace deze
