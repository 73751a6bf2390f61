#pragma once
// The process-wide catalogue of chat models: nine built-in models, replaced once per
// process by xAI's model lists or by a "models-cache.json" younger than 25 hours.
//
// Call contract: fetchFromApi runs once on the main thread during start-up, before any
// other thread exists (it asks for the two lists at once, on a thread of its own that
// it joins before it fills the catalogue); afterwards the catalogue is only read, so
// it takes no lock.

#include <atomic>
#include <string>
#include <vector>

#include "agent/ChatTypes.h"

namespace deze {

class ModelRegistry {
 public:
  // The fetched list when it is not empty, else the built-in list.
  static const std::vector<ModelConfig>& listAll();
  // The fetched entry, else the built-in one, else defaults made up from the id.
  static ModelConfig get(const std::string& id);
  // JSON array (indent 2) of {"context_window", "id", "max_output_tokens", "reasoning"}.
  static std::string listModelsJson();
  // Fills the catalogue once per process from a fresh cache or, with a key, from the
  // xAI model lists (rewriting the cache), both asked for at once and each read to at
  // most 4 MiB (a longer one adds no models). Never throws; later calls do nothing. Once
  // `stop` is raised the lists are no longer waited for (within about a second), and
  // what a stopped fetch got is used but not cached.
  static void fetchFromApi(const std::string& apiKey, const std::atomic<bool>* stop = nullptr);
  // Why the xAI lists that fetchFromApi asked for gave no catalogue, in plain words ("the
  // server answered 401", a transfer's failure); "" when they did, or when a fresh cache
  // or the lack of a key meant nothing was asked.
  static const std::string& fetchProblem();

  // Tests only: forget the fetched list so fetchFromApi runs again.
  static void resetForTesting();
};

// Whether an id names a reasoning model: it holds "reasoning" but not "non-reasoning".
bool isReasoningModelId(const std::string& id);

}  // namespace deze
