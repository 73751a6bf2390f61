#pragma once
// The agent's system prompt: a fixed introduction, the workspace path, fixed working
// rules with the tool catalogue, and a snapshot of the workspace context read from
// files at the moment the prompt is built (nothing is cached).
//
// Error policy: nothing here fails or throws. A file or store that cannot be read
// leaves its section out and, unless the file is simply missing, logs a warning.

#include <cstddef>
#include <string>

namespace deze {

// introduction + workspace + body + loadContextSnapshot(workspace, sessionId). The same
// text for every mode: the tool catalogue of the body names 22 tools whatever the
// mode offers (the offered list travels with the request). Bytes that are not UTF-8
// (in the workspace path or in a file) come back replaced by U+FFFD.
std::string buildSystemPromptText(const std::string& workspace, const std::string& sessionId);

// The context snapshot, "" when there is nothing to show. Sections, each only when it
// has content: the project notes ("DEZE_NOTES.md", first 4096 bytes); with a session
// its open TODO items, its memory (pinned entries, then the 15 newest others) and its
// last 15 edits; without a session the open items of "DEZE_TODOS.json" (8192 bytes).
std::string loadContextSnapshot(const std::string& workspace, const std::string& sessionId);

// The TODO file's text without its "done" items (indent 2, members sorted); "" when no
// item remains; the text unchanged when it is not a JSON array of objects whose
// "status" members are texts.
std::string filterActiveTodos(const std::string& text);

}  // namespace deze
