#include "stores/TodoLists.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "files/FileIo.h"
#include "guard/StateFolderGuard.h"
#include "stores/EditLog.h"
#include "stores/StoreFiles.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSessionTodosFile = "todos.json";
constexpr const char* kWorkspaceTodosFile = "DEZE_TODOS.json";

json todosToJson(const std::vector<TodoItem>& todos) {
  json array = json::array();
  for (const TodoItem& item : todos)
    array.push_back(
        {{"description", item.description}, {"id", item.id}, {"status", item.status}, {"title", item.title}});
  return array;
}

// Fills `todos` from the list text; the first element that is not an object, or holds
// one of the four members with another type, ends the list.
void parseTodos(const std::string& text, std::vector<TodoItem>& todos) {
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_array()) return;
  for (const json& element : root) {
    if (!element.is_object()) return;
    TodoItem item;
    item.status = "pending";
    if (!stores::readOptionalString(element, "id", item.id) ||
        !stores::readOptionalString(element, "title", item.title) ||
        !stores::readOptionalString(element, "status", item.status) ||
        !stores::readOptionalString(element, "description", item.description))
      return;
    todos.push_back(std::move(item));
  }
}

void loadTodosUnlocked(const std::string& path, std::vector<TodoItem>& todos) {
  todos.clear();
  const std::optional<std::string> text = stores::readExisting(path);
  if (text) parseTodos(*text, todos);
}

// The workspace's list is a file of the workspace that the model reads and writes: read
// through the guard of the file tools, so a link or another name of a file of the
// program's own folder is refused (its place returned), never read.
std::optional<std::string> loadWorkspaceTodosUnlocked(const std::string& path, std::vector<TodoItem>& todos) {
  todos.clear();
  GuardedRead read = readThroughGuard(StateFolderGuard(), path, std::numeric_limits<std::size_t>::max());
  if (read.refusal) return read.refusal;
  if (read.content) parseTodos(*read.content, todos);
  return std::nullopt;
}

// Written through the guard too: the folder that holds the list is resolved and checked
// on descriptors; a link at the name is replaced, never followed.
bool saveWorkspaceTodosUnlocked(const std::string& path, const std::vector<TodoItem>& todos,
                                std::optional<std::string>* refusal) {
  const std::string text = todosToJson(todos).dump(2);
  GuardedReplace replaced = replaceThroughGuard(StateFolderGuard(), path, text);
  if (replaced.refusal) {
    spdlog::error("Did not write {}: it leads into {}", path, *replaced.refusal);
    if (refusal) *refusal = std::move(replaced.refusal);
    return false;
  }
  if (!replaced.failure.empty()) spdlog::error("Could not write {}: {}", path, replaced.failure);
  return replaced.failure.empty();
}

// The text is built (and may throw on a non-UTF-8 string) before the file is touched;
// the rewrite itself goes through a temporary file, so the old list survives a failure.
bool saveSessionTodosUnlocked(const std::string& sessionName, const std::string& path,
                              const std::vector<TodoItem>& todos) {
  const std::string text = todosToJson(todos).dump(2);
  stores::requireSessionStorage(sessionName);
  return writeFileAtomic(path, text);
}

void loadSessionTodosUnlocked(const std::string& path, std::vector<TodoItem>& todos) {
  todos.clear();
  if (!stores::sessionStoreReadable()) return;
  loadTodosUnlocked(path, todos);
}

}  // namespace

std::string todosFilePath(const std::string& workspace) {
  return stores::workspaceFile(workspace, kWorkspaceTodosFile);
}

bool ensureTodosExist(const std::string& workspace, std::string* whyNot) {
  const std::string path = todosFilePath(workspace);
  const auto lock = stores::lockFile(path);
  return stores::createWorkspaceFileIfMissing(path, "[]", whyNot);
}

bool saveTodosToFile(const std::string& workspace, const std::vector<TodoItem>& todos) {
  const std::string path = todosFilePath(workspace);
  const auto lock = stores::lockFile(path);
  return saveWorkspaceTodosUnlocked(path, todos, nullptr);
}

std::optional<std::string> loadTodosFromFile(const std::string& workspace, std::vector<TodoItem>& todos) {
  const std::string path = todosFilePath(workspace);
  const auto lock = stores::lockFile(path);
  return loadWorkspaceTodosUnlocked(path, todos);
}

bool saveSessionTodos(const std::string& sessionName, const std::vector<TodoItem>& todos) {
  const std::string path = stores::sessionFile(sessionName, kSessionTodosFile);
  if (path.empty()) return false;
  const auto lock = stores::lockFile(path);
  return saveSessionTodosUnlocked(sessionName, path, todos);
}

void loadSessionTodos(const std::string& sessionName, std::vector<TodoItem>& todos) {
  todos.clear();
  const std::string path = stores::sessionFile(sessionName, kSessionTodosFile);
  if (path.empty()) return;
  const auto lock = stores::lockFile(path);
  loadSessionTodosUnlocked(path, todos);
}

bool updateTodosFile(const std::string& workspace, const TodoListChange& change,
                     std::optional<std::string>* refusal) {
  const std::string path = todosFilePath(workspace);
  const auto lock = stores::lockFile(path);
  std::vector<TodoItem> todos;
  if (std::optional<std::string> where = loadWorkspaceTodosUnlocked(path, todos)) {
    if (refusal) *refusal = std::move(where);
    return false;
  }
  change(todos);
  return saveWorkspaceTodosUnlocked(path, todos, refusal);
}

bool updateSessionTodos(const std::string& sessionName, const TodoListChange& change) {
  const std::string path = stores::sessionFile(sessionName, kSessionTodosFile);
  if (path.empty()) return false;
  const auto lock = stores::lockFile(path);
  std::vector<TodoItem> todos;
  loadSessionTodosUnlocked(path, todos);
  change(todos);
  return saveSessionTodosUnlocked(sessionName, path, todos);
}

void pruneDoneTodos(std::vector<TodoItem>& todos, std::uint64_t keep) {
  std::erase_if(todos, [](const TodoItem& item) { return item.status == "done"; });
  if (todos.size() > keep) todos.erase(todos.begin(), todos.end() - static_cast<std::ptrdiff_t>(keep));
}

}  // namespace deze
