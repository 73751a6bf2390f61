// Schemas of the knowledge, web and relay tools: page fetch, node relay, project notes,
// session memory, live search, questions to the user and the TODO list.
#include "tools/ToolSchemaBuilders.h"

namespace deze::schema {

// Each builder takes its tool name from the caller and passes makeTool the name, the description,
// the properties and the list of properties a call must carry.
ToolSchema readUrlSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["url"] = param("string", "URL to fetch");
  // The 8000 default is stated only in the description text. Since only url is required, a call
  // may leave out max_bytes.
  properties["max_bytes"] = param("integer", "Max bytes of content to return (default: 8000)");
  return makeTool(name,
                  "Fetch a URL and return its text content (HTML tags stripped). Use for reading "
                  "documentation, APIs, or web pages.",
                  properties, {"url"});
}

ToolSchema relayToNodeSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  // The id's form is described in text only, and the type given is a plain string.
  properties["node_id"] =
      param("string", "Target node id (node_ + 12 hex), e.g. from your platform device list");
  properties["message"] = param("string", "Task or question for the remote ReverurOZ node");
  properties["timeout"] = param("integer", "Max seconds to wait for reply (default: 30)");
  // node_id and message are required, while timeout may be left out.
  return makeTool(name,
                  "Send a message to another ReverurOZ client linked to your account via the platform "
                  "relay. The remote node runs its agent (with tools) and returns the result.",
                  properties, {"node_id", "message"});
}

// An empty properties object and an empty required list make this a tool that takes no arguments.
ToolSchema readProjectNotesSchema(const std::string& name) {
  return makeTool(name,
                  "Read DEZE_NOTES.md (project architecture reference) and your session memory. Use "
                  "at the start of work on an unfamiliar codebase.",
                  nlohmann::json::object(), {});
}

ToolSchema addMemorySchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  // The categories are named only in the description, and no list of allowed values is passed.
  properties["category"] =
      param("string", "Category: architecture, decision, gotcha, integration, or custom");
  properties["content"] = param("string", "The information to remember");
  // The second argument, {"type": "string"}, is the schema each element of tags must follow.
  properties["tags"] = arrayParam("Optional tags for searchability", nlohmann::json{{"type", "string"}});
  properties["pinned"] = param("boolean", "If true, always included in context (default: false)");
  // Only category and content are required, so tags and pinned are optional.
  return makeTool(name,
                  "Save a piece of knowledge to your session memory. Use when you discover important "
                  "architectural details, make decisions, or encounter gotchas. Memories persist "
                  "across turns and are searchable.",
                  properties, {"category", "content"});
}

ToolSchema searchMemorySchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["query"] = param("string", "Search query (matches content, tags, and category)");
  properties["category"] = param("string", "Optional category filter");
  // The required list is empty, so a call with neither query nor category still fits this schema.
  return makeTool(name, "Search your session memory for previously saved knowledge.", properties, {});
}

ToolSchema forgetMemorySchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["id"] = param("string", "ID of the memory entry to delete");
  // id is the one required property.
  return makeTool(name,
                  "Delete a specific memory entry by ID. Use to clean up outdated or incorrect information.",
                  properties, {"id"});
}

ToolSchema webSearchSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["query"] = param("string", "Search query");
  properties["num_results"] = param("integer", "Rough max distinct sources/findings (default: 8)");
  // Only query is required, and num_results is left to the caller.
  return makeTool(name,
                  "Live web search via xAI (browse pages in real time). Returns a summary, citation "
                  "URLs, and a results list. Uses your chat model for the Responses API.",
                  properties, {"query"});
}

// This has the same shape as webSearchSchema: only the descriptions differ.
ToolSchema xSearchSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["query"] = param("string", "What to find on X (topics, handles, events)");
  properties["num_results"] = param("integer", "Rough max distinct posts/findings (default: 8)");
  return makeTool(name,
                  "Live search on X (Twitter) via xAI: posts, threads, and trends in real time. "
                  "Returns summary, citation URLs, and results. Uses your chat model for the "
                  "Responses API.",
                  properties, {"query"});
}

ToolSchema askUserSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["question"] = param("string", "Question to ask the user");
  // question is the only property and is required.
  return makeTool(name, "Ask the user a question. Use when you need clarification or confirmation.",
                  properties, {"question"});
}

ToolSchema readTodosSchema(const std::string& name) {
  return makeTool(name, "Read your current TODO list. Returns array of {id, title, status, description}.",
                  nlohmann::json::object(), {});
}

ToolSchema createUpdateTodoSchema(const std::string& name) {
  nlohmann::json itemProperties = nlohmann::json::object();
  itemProperties["id"] = param("string", "Unique ID for the todo");
  itemProperties["title"] = param("string", "Short title");
  // pruneDoneTodos compares the status by exact text, so only "done" is removed, not "Done" or
  // "completed".
  itemProperties["status"] = param("string", "pending, in_progress, or done");
  itemProperties["description"] = param("string", "Optional longer description");
  nlohmann::json item = nlohmann::json::object();
  item["type"] = "object";
  item["properties"] = itemProperties;
  // description is not required. parseTodos reads all four fields as optional strings and falls
  // back to "pending" for a missing status.
  item["required"] = nlohmann::json::array({"id", "title", "status"});

  nlohmann::json properties = nlohmann::json::object();
  properties["todos"] = arrayParam("Array of todo items to create or update", item);
  return makeTool(
      name, "Create or update TODOs. Use for tracking multi-step work. Completed items are auto-pruned.",
      properties, {"todos"});
}

}  // namespace deze::schema
