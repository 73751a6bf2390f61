/*
 * Assembles the agent's system prompt as one string: the fixed introduction, the workspace path
 * and the fixed body, then context sections rebuilt on every call from workspace files and the
 * session's stores. loadContextSnapshot picks the sections by whether a session id is given. It
 * runs each builder through guardedSection, so a throwing store or file drops only that section.
 * Workspace files go through readWorkspaceFile, which opens them with the state-folder guard,
 * refuses a target outside the canonical workspace, and passes the bytes to limitedText for
 * cutting and UTF-8 repair. A last pass repairs the whole text, covering the workspace path and
 * store text appended unchecked.
 */
#include "agent/SystemPrompt.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/FileIo.h"
#include "guard/Confinement.h"
#include "guard/StateFolderGuard.h"
#include "records/Records.h"
#include "stores/WorkspaceStores.h"
#include "text/JsonText.h"
#include "text/Utf8.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Ends mid-line after "Workspace: ", so buildSystemPromptText appends the workspace path directly
// after it and kBody's leading line feed closes that line.
constexpr std::string_view kIntroduction =
    "You are Deze, an AI coding assistant powered by xAI. You help users with software engineering tasks. "
    "You have full access to the workspace and all tools at all times.\n\n## Environment\n- Workspace: ";

// Begins with the line feed that ends the workspace line.
constexpr std::string_view kBody = R"PROMPT(
- You have tools for reading, writing and searching files, running shell commands, and searching the web.
- You operate autonomously. When the user asks you to do something, do it. Don't ask for permission to use tools.

## Tools
You have the following tools available. Use them freely based on what the task requires:

**Reading & exploring:**
- `read_file` -- Read the contents of a file, optionally only a range of lines. ALWAYS read a file before editing it.
- `search_files` -- Search for a text pattern or regular expression across the files of the codebase.
- `list_directory` -- List the files and subdirectories of a directory in the workspace.
- `glob_files` -- Find files whose names match a glob pattern, searching all folders recursively.
- `read_url` -- Fetch a web URL and return its content as readable text.
- `web_search` -- Search the web live through xAI for current information.
- `x_search` -- Search posts on X live through xAI for recent discussions.

**Writing & editing:**
- `edit_file` -- Make exact search-and-replace edits with an automatic .bak backup. The search text must match exactly, so read the file first, then make small targeted edits.
- `write_file` -- Create a new file or overwrite an existing one. Prefer `edit_file` for modifications.
- `undo_edit` -- Restore a file from the .bak backup that its last edit left behind.

**Execution:**
- `run_shell` -- Run any shell command in the workspace: build, test, git, install, and so on.
- `run_tests` -- Detect the project's test suite and run it, reporting the results.

**Project context & memory:**
- `read_project_notes` -- Read DEZE_NOTES.md together with the session memory.
- `add_memory` -- Save a piece of knowledge that persists across turns and can be searched later.
- `search_memory` -- Search the saved memory.
- `forget_memory` -- Delete memory entries that are outdated.
- `read_todos` -- Read the current TODO list with the status of every item.
- `create_update_todo` -- Create a TODO item or update an existing one. Completed items are auto-pruned.

**Media generation:**
- `generate_image` -- Generate an image from a text prompt and save it in the workspace.
- `edit_image` -- Edit an existing image with a text prompt describing the change.
- `generate_video` -- Generate a video from a text prompt (asynchronous, takes one to three minutes).

**Interaction:**
- `ask_user` -- Ask the user a question when you need clarification before you can continue.

## How to behave
- **When the user asks a question:** read the relevant files first, then explain clearly. Cite file paths and line ranges so the user can follow along.
- **When the user asks you to implement, fix or change something:** just do it. Read what you need, make the change, then verify that it works by building or testing.
- **When the user asks for a plan:** read the code, then write a detailed plan that names the files to change and the steps to take. Ask whether to proceed before changing anything, and wait for the answer.
- **When the user asks for a review or an audit:** identify the issues, explain why each one matters and suggest a concrete fix for it. List the most serious findings first.

Do NOT narrate your actions step-by-step. Just do the work and present results. Be concise but thorough.

## Making code changes
1. ALWAYS read a file before editing it. Never edit blind.
2. Prefer small, targeted `edit_file` operations over rewriting whole files with `write_file`.
3. Verify your changes: build the project, run the tests or at least check the syntax.
4. When fixing a bug, understand the root cause before you write the fix; do not just silence the symptom.
5. When adding a feature, follow the patterns, naming and structure that the existing code already uses.
6. Never create files through `run_shell` with a here-document (cat <<EOF). Use `write_file` instead.

## Thinking
For complex tasks, reason before you act. Wrap your reasoning in <thought> and </thought> tags, for example:

<thought>
The failing test calls parse() with an empty string. The tokenizer assumes at least one character, so the fix belongs there, not in the test.
</thought>

Simple tasks need no thinking block; just answer or act directly.

## Safety
- Never run destructive commands (such as rm -rf /, sudo, dd, mkfs or chmod 777) without asking the user first.
- Do not create, change or delete files outside the workspace unless the user explicitly tells you to.
- Do not commit, push or make any other irreversible git change without an explicit instruction.

## Memory & todo management
- On an unfamiliar codebase, start by reading the project notes with `read_project_notes`.
- Use `add_memory` to record architectural details, key decisions and gotchas worth keeping.
- Use `search_memory` to recall what you saved earlier and `forget_memory` to clean up entries that no longer hold.
- For multi-step tasks, use `create_update_todo` and move each item through pending, in_progress and done; completed items are pruned automatically.
- Do not over-use todos for simple tasks that take a step or two; they are meant for work that spans many steps.

## When you're done
Summarise briefly what you did, which files changed, and any follow-up items or remaining work. Keep the summary short: the user can read the changes themselves.
)PROMPT";

// Byte cap for DEZE_NOTES.md; the read itself asks for one byte more so a longer file can be told
// apart.
constexpr std::size_t kNotesLimit = 4096;
constexpr std::size_t kWorkspaceTodosLimit = 8192;
constexpr std::uint64_t kSessionTodoLimit = 20;
// Only unpinned entries count against this; every pinned entry is listed regardless of how many
// there are.
constexpr std::size_t kUnpinnedMemoryLimit = 15;
// Passed to loadEditHistory as the number of edits to load.
constexpr std::uint64_t kEditLimit = 15;

// Shared closing fence: its leading line feed ends the last content line, so content without a
// trailing newline still closes on its own line; content that already ends in one gets a blank
// line before the fence.
constexpr std::string_view kFenceEnd = "\n```\n";
constexpr std::string_view kTodosOpening = "\n## Active TODOs\n```json\n";

std::string dumpPrompt(const json& value) { return indentedJson(value); }

// One byte beyond the limit tells a file of exactly `maxBytes` from a longer one.
std::size_t readLimitFor(std::size_t maxBytes) {
  // Adding one to SIZE_MAX would wrap to 0 and read nothing, so that limit is passed unchanged.
  // Example: maxBytes 4096 asks for up to 4097 bytes, and a 4097-byte result is what makes
  // limitedText append the truncation marker.
  return maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
}

// What was read (at most one byte beyond `maxBytes`) as the prompt shows it: cut on a
// whole character, invalid bytes replaced.
std::string limitedText(const std::optional<std::string>& content, const std::string& path,
                        std::size_t maxBytes) {
  // A failed read is logged and yields an empty section; an empty file also yields "" but without
  // a warning, and the callers drop both alike.
  if (!content) {
    spdlog::warn("[AgentEngine] Could not read {}", path);
    return {};
  }
  // Example with limit 4096: 4096 bytes or fewer are only repaired; 4097 bytes are cut to at most
  // 4096 on a whole character first, then repaired, then followed by the marker.
  if (content->size() <= maxBytes) return sanitizeUtf8(*content);
  return sanitizeUtf8(utf8Prefix(*content, maxBytes)) + "\n... (truncated)";
}

// A workspace file for the prompt, opened through the guard of the file tools (each
// folder of the way checked on its descriptor, the opened file checked too, so neither
// a link nor another name of a file of the program's own folder is read) and read from
// that descriptor only. A link that leads out of the workspace is not followed either:
// whatever it points at would otherwise ride along in every request.
std::string readWorkspaceFile(const std::string& workspace, const std::string& name, std::size_t maxBytes) {
  // The name is a fixed relative file name, so the joined path stays textually under the
  // workspace; links along it are dealt with by the guard and the check below.
  const std::string path = (fs::path(workspace) / name).string();
  StateFolderGuard::Opened opened = StateFolderGuard().openRegularFile(path);
  // A refusal means the path reaches into the program's own state folder; it is logged with the
  // folder it leads into and nothing is read.
  if (opened.refusal) {
    spdlog::warn("[AgentEngine] Not reading {}: it leads into {}", path, *opened.refusal);
    return {};
  }
  // No descriptor and no refusal covers a missing file and other open errors, which stay silent;
  // only EINVAL, a path that is not a regular file, is logged.
  if (!opened.fd) {
    if (opened.error == EINVAL) spdlog::warn("[AgentEngine] Not reading {}: not a regular file", path);
    return {};
  }
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  const fs::path reached = ec ? fs::path() : openedPath(opened.fd.get(), ec);
  if (ec || !pathWithin(reached, root)) {
    spdlog::warn("[AgentEngine] Not reading {}: it links outside the workspace", path);
    return {};
  }
  // Reads from the same descriptor that was checked, so the bytes come from the file that passed
  // the checks, not from whatever the path names afterwards.
  return limitedText(readFdToEnd(opened.fd.get(), readLimitFor(maxBytes)), path, maxBytes);
}

// Runs one section builder; a failure of a store or file leaves the section out.
template <typename Builder>
std::string guardedSection(const char* what, Builder&& build) {
  // Any exception, standard or not, is logged and turned into an empty section, so the rest of the
  // prompt still builds.
  try {
    return build();
  } catch (const std::exception& e) {
    spdlog::warn("[AgentEngine] Left {} out of the system prompt: {}", what, e.what());
  } catch (...) {
    spdlog::warn("[AgentEngine] Left {} out of the system prompt", what);
  }
  return {};
}

std::string notesSection(const std::string& workspace) {
  // An empty result covers missing, refused, unreadable and empty files alike, and each leaves the
  // section out.
  std::string notes = readWorkspaceFile(workspace, "DEZE_NOTES.md", kNotesLimit);
  if (notes.empty()) return {};
  return "\n\n## Project Notes (DEZE_NOTES.md)\n```\n" + notes + std::string(kFenceEnd);
}

std::string sessionTodosSection(const std::string& sessionId) {
  std::vector<TodoItem> items;
  loadSessionTodos(sessionId, items);
  // Pruning runs before the listing, but done items are skipped below anyway, so only open items
  // reach the prompt, each reduced to id, title and status.
  pruneDoneTodos(items, kSessionTodoLimit);
  json open = json::array();
  for (const auto& item : items) {
    if (item.status == "done") continue;
    open.push_back({{"id", item.id}, {"title", item.title}, {"status", item.status}});
  }
  // No open items means no section at all, rather than an empty JSON array.
  if (open.empty()) return {};
  return std::string(kTodosOpening) + dumpPrompt(open) + std::string(kFenceEnd);
}

std::string memorySection(const std::string& sessionId) {
  // Pinned entries come first in stored order; then up to 15 unpinned ones are taken walking back
  // from the end, so the last stored unpinned entry is listed first. Example: 3 pinned and 20
  // unpinned give 18 lines: the 3 pinned, then unpinned entries 20 down to 6. The pointers stay
  // valid because entries is not changed after this point.
  std::vector<MemoryEntry> entries = loadAllMemory(sessionId);
  std::vector<const MemoryEntry*> chosen;
  for (const auto& entry : entries) {
    if (entry.pinned) chosen.push_back(&entry);
  }
  std::size_t unpinned = 0;
  for (auto it = entries.rbegin(); it != entries.rend() && unpinned < kUnpinnedMemoryLimit; ++it) {
    if (it->pinned) continue;
    chosen.push_back(&*it);
    ++unpinned;
  }
  if (chosen.empty()) return {};
  std::string section = "\n## Session Memory\n";
  for (const MemoryEntry* entry : chosen) {
    section += "- [" + entry->category + "] " + entry->content;
    if (entry->pinned) section += " (pinned)";
    section += '\n';
  }
  return section;
}

std::string editsSection(const std::string& sessionId) {
  // Edits are listed in the order loadEditHistory returns them; a summary is shown in parentheses
  // only when it is not empty.
  std::vector<EditRecord> edits = loadEditHistory(sessionId, kEditLimit);
  if (edits.empty()) return {};
  std::string section = "\n## Recent File Edits\n";
  for (const auto& edit : edits) {
    section += "- " + edit.action + " " + edit.file;
    if (!edit.summary.empty()) section += " (" + edit.summary + ")";
    section += '\n';
  }
  return section;
}

std::string workspaceTodosSection(const std::string& workspace) {
  // A missing file reads as "", which does not parse, so filterActiveTodos returns "" and the
  // section is dropped. A file cut at 8192 bytes carries the truncation marker and no longer
  // parses either, so it is shown unfiltered, marker included.
  std::string active =
      filterActiveTodos(readWorkspaceFile(workspace, "DEZE_TODOS.json", kWorkspaceTodosLimit));
  if (active.empty()) return {};
  return std::string(kTodosOpening) + active + std::string(kFenceEnd);
}

}  // namespace

std::string filterActiveTodos(const std::string& text) {
  // Parsing with exceptions disabled turns bad JSON into a discarded value instead of a throw, and
  // the text then comes back as it was.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return text;
  json open = json::array();
  for (const json& item : parsed) {
    // One element that is not an object, or one status that is not a string, returns the whole
    // original text rather than a partly filtered list; items without a status count as open.
    if (!item.is_object()) return text;
    auto status = item.find("status");
    if (status != item.end() && !status->is_string()) return text;
    if (status != item.end() && status->get_ref<const std::string&>() == "done") continue;
    open.push_back(item);
  }
  // Example: [{"status":"done"},{"id":1}] becomes [{"id":1}] re-dumped, while [{"status":"done"}]
  // or [] give "" and the section is left out.
  if (open.empty()) return {};
  return dumpPrompt(open);
}

std::string loadContextSnapshot(const std::string& workspace, const std::string& sessionId) {
  std::string snapshot = guardedSection("the project notes", [&] { return notesSection(workspace); });
  if (!sessionId.empty()) {
    snapshot += guardedSection("the session TODO list", [&] { return sessionTodosSection(sessionId); });
    snapshot += guardedSection("the session memory", [&] { return memorySection(sessionId); });
    snapshot += guardedSection("the edit history", [&] { return editsSection(sessionId); });
  } else {
    snapshot += guardedSection("the workspace TODO list", [&] { return workspaceTodosSection(workspace); });
  }
  return snapshot;
}

std::string buildSystemPromptText(const std::string& workspace, const std::string& sessionId) {
  std::string prompt;
  // The reservation leaves out the snapshot, so the string may still grow when it is appended.
  prompt.reserve(kIntroduction.size() + workspace.size() + kBody.size());
  prompt += kIntroduction;
  prompt += workspace;
  prompt += kBody;
  // File text in the snapshot is already repaired, but memory and edit lines and the workspace
  // path are joined here without repair, so the final check below can still find invalid bytes.
  prompt += loadContextSnapshot(workspace, sessionId);
  // One stray byte would make every request of the run unsendable.
  return isValidUtf8(prompt) ? prompt : sanitizeUtf8(prompt);
}

}  // namespace deze
