#include "agent/ModelRegistry.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "files/FileIo.h"
#include "files/Paths.h"
#include "net/HttpClient.h"
#include "text/AsciiText.h"
#include "text/JsonText.h"
#include "text/JsonValues.h"

namespace deze {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultContextWindow = 131072;
constexpr std::uint64_t kReasoningOutputLimit = 81920;
constexpr std::uint64_t kPlainOutputLimit = 65536;
constexpr std::time_t kCacheFreshSeconds = 90000;  // 25 hours
constexpr long kModelListTimeoutSeconds = 15;
constexpr std::size_t kCacheReadLimit = 8 * 1024 * 1024;
// A model list is a few KiB; an answer past this is no list (a portal page, a service
// that never ends its answer) and is not read further.
constexpr std::size_t kModelListMaxBytes = 4u << 20;

// The count under `key`, or `fallback` when it is absent; a value that is no count
// (negative, fractional, beyond the range, not a number) ends the reading of the list
// as a value of another type does.
std::uint64_t countOr(const json& element, const char* key, std::uint64_t fallback) {
  const auto found = element.find(key);
  if (found == element.end()) return fallback;
  const std::optional<std::uint64_t> count = jsonCount(*found);
  if (!count) throw std::invalid_argument(std::string("\"") + key + "\" is not a count");
  return *count;
}

const std::vector<ModelConfig>& fallbackModels() {
  // A function-local static, so that it exists even for callers that run before main.
  static const std::vector<ModelConfig> models = {
      {"deze-4.20-multi-agent-beta-0309", 131072, 81920, true},
      {"deze-4.20-beta-0309-reasoning", 131072, 81920, true},
      {"deze-4.20-beta-0309-non-reasoning", 131072, 65536, false},
      {"deze-4.20-multi-agent-experimental-beta-0304", 131072, 81920, true},
      {"deze-4-fast-reasoning", 131072, 81920, true},
      {"deze-4-fast-non-reasoning", 131072, 65536, false},
      {"deze-4-1-fast-reasoning", 131072, 81920, true},
      {"deze-4-1-fast-non-reasoning", 131072, 65536, false},
      {"deze-4-0709", 131072, 65536, false},
  };
  return models;
}

// Filled at most once, on the main thread before other threads start; read-only after.
std::vector<ModelConfig> dynamicModels;
bool fetched = false;
// Why the xAI lists gave no catalogue ("" when they did, or were not asked).
std::string listsProblem;

std::string cacheDir() { return stateDirectoryPath(userHomeDirectoryOrFallback()); }
std::string cachePath() { return cacheDir() + "/models-cache.json"; }

std::uint64_t outputLimitFor(const std::string& id) {
  return isReasoningModelId(id) ? kReasoningOutputLimit : kPlainOutputLimit;
}

bool alreadyListed(const std::string& id) {
  for (const auto& model : dynamicModels) {
    if (model.id == id) return true;
  }
  return false;
}

std::string schemeOf(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos) return "";
  return asciiLowered(std::string_view(url).substr(0, colon));
}

// The body of a GET, whatever its status; "" when the transfer failed or the body grew
// past kModelListMaxBytes (then the reading stops there). Redirects are followed only
// within the scheme of the URL: an answer reached over another scheme (an https list
// served from plain http, say) is not trusted.
std::string httpGetSimple(const std::string& url, const std::string& bearerKey, const std::atomic<bool>* stop,
                          std::string& problem) {
  HttpRequest request;
  request.url = url;
  request.cancelFlag = stop;
  if (!bearerKey.empty()) request.headers.push_back("Authorization: Bearer " + bearerKey);
  request.timeoutSeconds = kModelListTimeoutSeconds;
  request.followRedirects = true;
  request.maxBodyBytes = kModelListMaxBytes;
  HttpResponse response = httpPerform(request);
  if (response.failure == HttpFailure::TooLarge) {
    spdlog::warn("ModelRegistry: the model list of {} is longer than {} MiB; it was not read to its end and "
                 "adds no models",
                 url, kModelListMaxBytes >> 20);
    return "";
  }
  if (!response.error.empty()) {
    problem = response.error;
    return "";
  }
  if (!response.effectiveUrl.empty() && schemeOf(response.effectiveUrl) != schemeOf(url)) {
    spdlog::warn("ModelRegistry: ignoring a model list redirected to another scheme");
    return "";
  }
  // A refused key still gets a body (the error); it names no models.
  if (!isSuccessStatus(response.status)) problem = answeredStatusText(response.status, response.answeringProxy);
  return std::move(response.body);
}

// The bodies of both model lists, asked for at once: a start waits for the two at
// most as long as for one of them.
std::pair<std::string, std::string> fetchBothLists(const std::string& base, const std::string& apiKey,
                                                   const std::atomic<bool>* stop) {
  std::string languageModels;
  std::string secondProblem;
  std::thread second([&] {
    try {
      languageModels = httpGetSimple(base + "/v1/language-models", apiKey, stop, secondProblem);
    } catch (const std::exception& e) {
      // Nothing may leave the thread; the list is then simply missing.
      spdlog::warn("ModelRegistry: model list fetch failed: {}", e.what());
    }
  });
  std::string models;
  try {
    models = httpGetSimple(base + "/v1/models", apiKey, stop, listsProblem);
  } catch (...) {
    second.join();
    throw;
  }
  second.join();
  if (listsProblem.empty()) listsProblem = std::move(secondProblem);
  return {std::move(models), std::move(languageModels)};
}

void parseModelsFromApi(const std::string& body) {
  if (body.empty()) return;
  auto parsed = parseBoundedJson(body);
  if (const auto* failure = std::get_if<JsonFailure>(&parsed)) {
    // A page that is no JSON at all is common (a portal, an error page); one past the
    // bounds is worth a word.
    if (failure->refusal != JsonRefusal::Invalid)
      spdlog::warn("ModelRegistry: a model list {} adds no models", failure->reason);
    return;
  }
  try {
    const json& root = std::get<json>(parsed);
    const json* list = nullptr;
    if (root.is_object() && root.contains("data") && root.at("data").is_array()) {
      list = &root.at("data");
    } else if (root.is_object() && root.contains("models") && root.at("models").is_array()) {
      list = &root.at("models");
    } else if (root.is_array()) {
      list = &root;
    }
    if (!list) return;
    for (const auto& element : *list) {
      ModelConfig model;
      model.id = element.value("id", std::string());
      if (model.id.empty()) continue;
      model.contextWindow = countOr(element, "context_window", kDefaultContextWindow);
      model.maxOutputTokens = countOr(element, "max_tokens", outputLimitFor(model.id));
      model.maxOutputTokens = countOr(element, "max_output_tokens", model.maxOutputTokens);
      model.reasoning = element.value("reasoning", isReasoningModelId(model.id));
      if (!alreadyListed(model.id)) dynamicModels.push_back(std::move(model));
    }
  } catch (const std::exception&) {
    // An answer that cannot be read adds nothing more; what it gave so far stays.
  }
}

bool cacheIsFresh(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return std::time(nullptr) - info.st_mtime < kCacheFreshSeconds;  // a future time counts as fresh
}

// True when a fresh, non-empty cache filled the list. Any problem gives false silently.
bool loadFromCache() {
  const std::string home = userHomeDirectoryOrFallback();
  const std::string path = cachePath();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (!cacheIsFresh(path) || !stateDirectoryTrusted(home)) return false;
  const auto text = readRegularFile(path, kCacheReadLimit);
  if (!text) return false;
  try {
    const json root = json::parse(*text);
    if (!root.is_array()) return false;
    dynamicModels.clear();
    for (const auto& element : root) {
      ModelConfig model;
      model.id = element.value("id", std::string());
      model.contextWindow = countOr(element, "context_window", kDefaultContextWindow);
      model.maxOutputTokens = countOr(element, "max_tokens", kPlainOutputLimit);
      model.reasoning = element.value("reasoning", false);
      if (!model.id.empty()) dynamicModels.push_back(std::move(model));
    }
  } catch (const std::exception&) {
    return false;
  }
  return !dynamicModels.empty();
}

void writeCache() {
  const std::string home = userHomeDirectoryOrFallback();
  if (!ensureStateDirectory(home)) return;
  json list = json::array();
  for (const auto& model : dynamicModels) {
    list.push_back({{"context_window", model.contextWindow},
                    {"id", model.id},
                    {"max_tokens", model.maxOutputTokens},
                    {"reasoning", model.reasoning}});
  }
  writeFileAtomic(cachePath(), list.dump(2));
}

}  // namespace

bool isReasoningModelId(const std::string& id) {
  return id.find("reasoning") != std::string::npos && id.find("non-reasoning") == std::string::npos;
}

const std::vector<ModelConfig>& ModelRegistry::listAll() {
  return dynamicModels.empty() ? fallbackModels() : dynamicModels;
}

ModelConfig ModelRegistry::get(const std::string& id) {
  for (const auto& model : dynamicModels) {
    if (model.id == id) return model;
  }
  // A built-in id that the fetched lists leave out keeps its built-in values.
  for (const auto& model : fallbackModels()) {
    if (model.id == id) return model;
  }
  return {id, kDefaultContextWindow, outputLimitFor(id), isReasoningModelId(id)};
}

std::string ModelRegistry::listModelsJson() {
  json list = json::array();
  for (const auto& model : listAll()) {
    list.push_back({{"context_window", model.contextWindow},
                    {"id", model.id},
                    {"max_output_tokens", model.maxOutputTokens},
                    {"reasoning", model.reasoning}});
  }
  return list.dump(2);
}

void ModelRegistry::fetchFromApi(const std::string& apiKey, const std::atomic<bool>* stop) {
  if (fetched) return;
  try {
    if (loadFromCache()) {
      fetched = true;
      spdlog::debug("ModelRegistry: Loaded {} models from cache", dynamicModels.size());
      return;
    }
    if (apiKey.empty()) {
      fetched = true;
      return;
    }
    spdlog::debug("ModelRegistry: Fetching models from xAI API...");
    const std::string base = xaiBaseUrl();
    const auto stopped = [stop] { return stop && stop->load(); };
    if (!stopped()) {
      // "/v1/models" first: its entry wins where both lists name a model.
      const auto [models, languageModels] = fetchBothLists(base, apiKey, stop);
      for (const std::string* body : {&models, &languageModels}) {
        if (!body->empty()) parseModelsFromApi(*body);
      }
    }
    if (dynamicModels.empty()) {
      fetched = true;
      if (listsProblem.empty()) listsProblem = stopped() ? "stopped" : "the lists named no models";
      spdlog::debug("ModelRegistry: API returned no models, using fallback list");
      return;
    }
    listsProblem.clear();
    fetched = true;
    // A list cut short by the stop would stand for the whole catalogue for a day.
    if (stopped()) return;
    writeCache();
    spdlog::info("ModelRegistry: Fetched {} models from API", dynamicModels.size());
  } catch (const std::exception& e) {
    fetched = true;
    listsProblem = e.what();
    spdlog::warn("ModelRegistry: model list fetch failed: {}", e.what());
  }
}

const std::string& ModelRegistry::fetchProblem() { return listsProblem; }

void ModelRegistry::resetForTesting() {
  dynamicModels.clear();
  fetched = false;
  listsProblem.clear();
}

}  // namespace deze
