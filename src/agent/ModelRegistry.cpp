#include "agent/ModelRegistry.h"

namespace deze {
namespace {
std::vector<ModelConfig>& dynamicModels() {
  static std::vector<ModelConfig> models;
  return models;
}
}  // namespace

const std::vector<ModelConfig>& ModelRegistry::listAll() { return dynamicModels(); }
ModelConfig ModelRegistry::get(const std::string& id) { return {id, 131072, 65536, false}; }
std::vector<std::string> ModelRegistry::listIds() { return {}; }
std::string ModelRegistry::listModelsJson() { return "[]"; }
void ModelRegistry::fetchFromApi(const std::string&) {}
void ModelRegistry::resetForTesting() {}
bool isReasoningModelId(const std::string& id) {
  return id.find("reasoning") != std::string::npos && id.find("non-reasoning") == std::string::npos;
}

}  // namespace deze
