// Project notes, session memory, TODO lists and the question to the user: thin shells
// over the stores of stores/WorkspaceStores.h that shape the answers.
#include <cstdint>
#include <map>
#include <optional>

#include "executor/FileToolSupport.h"
#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "files/FileIo.h"
#include "files/Paths.h"
#include "guard/StateFolderGuard.h"
#include "stores/WorkspaceStores.h"
#include "text/Utf8.h"

namespace deze {
namespace {

// Cap on the notes shown. The guarded read asks for one byte more, so a longer file can be told
// apart from one of exactly this size.
constexpr std::size_t kMaxNotesBytes = 4096;
// Passed to pruneDoneTodos after every merge, so the count in the answer is the list's size after
// that pruning.
constexpr std::uint64_t kMaxOpenTodos = 20;
constexpr const char* kNoSessionError = "No session - memory requires --session flag";
constexpr const char* kMemoryNotSaved = "Could not write the session memory: the entry was not saved";

// Empty and refused session names both mean "no session", as in every session store.
bool hasSession(const ToolExecutor& executor) { return !sessionStorageDir(executor.sessionId).empty(); }

// The shared shape of a memory entry: searchMemoryTool adds ts on top of it, while
// readProjectNotesTool shows it without ts.
nlohmann::json memoryEntryJson(const MemoryEntry& entry) {
  return {{"category", entry.category},
          {"content", entry.content},
          {"id", entry.id},
          {"pinned", entry.pinned},
          {"tags", entry.tags}};
}

// The notes as the answer shows them, read through the guard of the file tools (a
// link or another name of a file of the program's own is refused, not read); the
// refusal answer when refused.
struct NotesText {
  std::string text;
  std::optional<std::string> refusal;
};

// Example: a notes file of 5000 bytes reads back as 4097 bytes, which exceeds 4096, so only the
// utf8Prefix of 4096 bytes is sanitized and the truncation mark is appended. A file of exactly
// 4096 bytes is shown whole, with no mark. A missing file yields placeholder text rather than a
// refusal.
NotesText projectNotesText(const std::string& workspace) {
  const std::string path = resolveWorkspacePath(workspace, "DEZE_NOTES.md");
  // One byte beyond the limit tells whether the file is longer.
  GuardedRead notes = readThroughGuard(StateFolderGuard(), path, kMaxNotesBytes + 1);
  if (notes.refusal) return {"", filetools::refusalAnswer(path, *notes.refusal)};
  if (!notes.content) return {"(DEZE_NOTES.md not found)", std::nullopt};
  if (notes.content->size() <= kMaxNotesBytes) return {sanitizeUtf8(*notes.content), std::nullopt};
  return {sanitizeUtf8(utf8Prefix(*notes.content, kMaxNotesBytes)) + "\n... (truncated)", std::nullopt};
}

// Missing, non-object or non-array input gives no tags, and non-string elements of the array are
// dropped silently rather than refused.
std::vector<std::string> stringTags(const handlers::Args& args) {
  std::vector<std::string> tags;
  if (!args.is_object()) return tags;
  const auto it = args.find("tags");
  if (it == args.end() || !it->is_array()) return tags;
  for (const auto& tag : *it) {
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  }
  return tags;
}

// Reads one element of "todos"; throws the JSON library's type error for a key of the
// wrong type, which leaves the list unsaved.
TodoItem todoFromJson(const nlohmann::json& element) {
  TodoItem item;
  item.id = element.at("id").get<std::string>();
  item.title = element.at("title").get<std::string>();
  item.status = element.at("status").get<std::string>();
  if (element.contains("description")) item.description = element.at("description").get<std::string>();
  return item;
}

// upsertTodos skips an element that lacks any of the three required keys; only a key of the wrong
// type throws.
bool isTodoElement(const nlohmann::json& element) {
  return element.is_object() && element.contains("id") && element.contains("title") &&
         element.contains("status");
}

// Updates by id keep their place; new ids are appended; then done items go and at most
// the last 20 open ones stay.
void upsertTodos(std::vector<TodoItem>& list, const nlohmann::json& todos) {
  std::map<std::string, std::size_t> positionOf;
  for (std::size_t i = 0; i < list.size(); ++i) positionOf[list[i].id] = i;
  for (const auto& element : todos) {
    if (!isTodoElement(element)) continue;
    TodoItem item = todoFromJson(element);
    const auto known = positionOf.find(item.id);
    if (known != positionOf.end()) {
      list[known->second] = std::move(item);
    } else {
      positionOf[item.id] = list.size();
      list.push_back(std::move(item));
    }
  }
  pruneDoneTodos(list, kMaxOpenTodos);
}

}  // namespace

namespace handlers {

// A refused notes read becomes the whole answer, with no memory in it. memory_count and
// session_memory appear only when a session exists.
std::string readProjectNotesTool(ToolExecutor& executor, const Args&) {
  NotesText notes = projectNotesText(executor.workspace);
  if (notes.refusal) return *notes.refusal;
  nlohmann::json answer = {{"project_notes", std::move(notes.text)}};
  if (hasSession(executor)) {
    nlohmann::json entries = nlohmann::json::array();
    for (const MemoryEntry& entry : loadAllMemory(executor.sessionId))
      entries.push_back(memoryEntryJson(entry));
    answer["memory_count"] = entries.size();
    answer["session_memory"] = std::move(entries);
  }
  return jsonAnswer(answer);
}

std::string addMemoryTool(ToolExecutor& executor, const Args& args) {
  const std::string category = getStringArg(args, "category", "");
  const std::string content = getStringArg(args, "content", "");
  const bool pinned = getBoolArg(args, "pinned", false);
  // Content is checked before the session, so empty content is reported even when there is no
  // session. An empty category becomes custom.
  if (content.empty()) return fixedError("content required");
  if (!hasSession(executor)) return fixedError(kNoSessionError);

  MemoryEntry entry;
  entry.category = category.empty() ? "custom" : category;
  entry.content = content;
  entry.pinned = pinned;
  entry.tags = stringTags(args);
  if (!addMemoryEntry(executor.sessionId, entry)) return fixedError(kMemoryNotSaved);
  // addMemoryEntry only reports success, so the answer shows the placeholder (auto) in place of an
  // id.
  return jsonAnswer({{"category", entry.category}, {"id", "(auto)"}, {"status", "ok"}});
}

std::string searchMemoryTool(ToolExecutor& executor, const Args& args) {
  if (!hasSession(executor)) return fixedError(kNoSessionError);
  const std::string query = getStringArg(args, "query", "");
  const std::string category = getStringArg(args, "category", "");
  nlohmann::json results = nlohmann::json::array();
  // The query and category are passed to the store's search as given, empty strings included.
  for (const MemoryEntry& entry : deze::searchMemory(executor.sessionId, query, category)) {
    nlohmann::json item = memoryEntryJson(entry);
    item["ts"] = entry.ts;
    results.push_back(std::move(item));
  }
  return jsonAnswer({{"count", results.size()}, {"results", results}});
}

std::string forgetMemoryTool(ToolExecutor& executor, const Args& args) {
  if (!hasSession(executor)) return fixedError(kNoSessionError);
  const std::string id = getStringArg(args, "id", "");
  if (id.empty()) return fixedError("id required");
  // NotSaved leaves the switch and falls to the error below, so a failed rewrite is an error,
  // while an unknown id gets a normal not_found answer.
  switch (deze::forgetMemory(executor.sessionId, id)) {
    case MemoryRemoval::Removed: return jsonAnswer({{"status", "ok"}});
    case MemoryRemoval::NotFound: return jsonAnswer({{"status", "not_found"}});
    case MemoryRemoval::NotSaved: break;
  }
  return fixedError("Could not rewrite the session memory: the entry was not forgotten");
}

std::string readTodosTool(ToolExecutor& executor, const Args&) {
  std::vector<TodoItem> todos;
  if (hasSession(executor)) {
    // With a session, the session list is read and the outcome of the load is not checked. Without
    // one, the workspace file is read, and a guard refusal becomes the answer.
    loadSessionTodos(executor.sessionId, todos);
  } else if (std::optional<std::string> where = loadTodosFromFile(executor.workspace, todos)) {
    return filetools::refusalAnswer(todosFilePath(executor.workspace), *where);
  }
  nlohmann::json items = nlohmann::json::array();
  for (const TodoItem& todo : todos) {
    items.push_back(
        {{"description", todo.description}, {"id", todo.id}, {"status", todo.status}, {"title", todo.title}});
  }
  return jsonAnswer({{"todos", items}});
}

std::string createUpdateTodoTool(ToolExecutor& executor, const Args& args) {
  if (!args.is_object() || !args.contains("todos") || !args["todos"].is_array()) {
    return fixedError("todos array required");
  }
  const nlohmann::json& todos = args["todos"];
  std::size_t count = 0;
  // count is written only when the store runs the change, after pruning, so it holds the size of
  // the list that was saved or tried.
  const TodoListChange change = [&](std::vector<TodoItem>& list) {
    upsertTodos(list, todos);
    count = list.size();
  };
  // One load-change-save under the list's lock, so concurrent updates keep each other's changes.
  std::optional<std::string> refusal;
  const bool saved = hasSession(executor) ? updateSessionTodos(executor.sessionId, change)
                                          : updateTodosFile(executor.workspace, change, &refusal);
  // Only the workspace-file path sets refusal. It is checked before saved, so a guard refusal gets
  // its own answer rather than the generic save error.
  if (refusal) return filetools::refusalAnswer(todosFilePath(executor.workspace), *refusal);
  if (!saved) return fixedError("Could not save the TODO list: it was not changed");
  return jsonAnswer({{"count", count}, {"status", "ok"}});
}

std::string askUserTool(ToolExecutor& executor, const Args& args) {
  const std::string question = getStringArg(args, "question", "");
  if (question.empty()) return fixedError("question required");
  if (!executor.askUser) return fixedError("ask_user not configured - no UI callback");
  // The user's reply is returned as the callback gives it, inside an answer object.
  return jsonAnswer({{"answer", executor.askUser(question)}});
}

}  // namespace handlers
}  // namespace deze
