// Schemas of the tools that work on the workspace itself: files, shell and tests.
#include "tools/ToolSchemaBuilders.h"

namespace deze::schema {

// Only path is required. start_line and end_line are plain integers; their 1-based, inclusive
// meaning is stated only in text, and the schema sets no bounds.
ToolSchema readFileSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["path"] = param("string", "Absolute or workspace-relative path to the file");
  properties["start_line"] = param("integer", "Optional 1-based line to start reading (inclusive)");
  properties["end_line"] = param("integer", "Optional 1-based line to end reading (inclusive)");
  return makeTool(name,
                  "Read file contents. Optionally specify start_line and end_line (1-based) to read a range.",
                  properties, {"path"});
}

// "recursive" is the only boolean parameter among these workspace tools. Its default of true is
// carried by the description, not by the schema.
ToolSchema searchFilesSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["query"] = param("string", "Search query - keywords or pattern to find in files");
  properties["directory"] = param("string", "Optional directory to search (default: workspace root)");
  properties["recursive"] = param("boolean", "Whether to search subdirectories (default: true)");
  return makeTool(name, "Search for text/pattern in files. Returns matching file paths and excerpts.",
                  properties, {"query"});
}

// The smallest schema: a single required path.
ToolSchema listDirectorySchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["path"] = param("string", "Directory path (absolute or workspace-relative)");
  return makeTool(name, "List files and subdirectories in a directory.", properties, {"path"});
}

ToolSchema globFilesSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  // The wildcards are explained in text only; the schema types the pattern as a plain string.
  properties["pattern"] = param("string", "Glob pattern to match (e.g. *.php, **/*.test.js, config.*)");
  properties["directory"] = param("string", "Directory to search (default: workspace root)");
  return makeTool(name,
                  "Find files by name pattern. Supports * (any chars) and ? (single char). "
                  "Recursively searches subdirectories.",
                  properties, {"pattern"});
}

ToolSchema editFileSchema(const std::string& name) {
  // The item schema for one edit. It is built before the outer properties because arrayParam
  // embeds it as "items".
  nlohmann::json editProperties = nlohmann::json::object();
  editProperties["search"] = param("string", "Exact text to find");
  editProperties["replace"] = param("string", "Replacement text");
  nlohmann::json editItem = nlohmann::json::object();
  editItem["type"] = "object";
  editItem["properties"] = editProperties;
  // Each edit object must carry both keys. This "required" list is nested inside the array items
  // and is separate from the top-level one that makeTool writes.
  editItem["required"] = nlohmann::json::array({"search", "replace"});

  nlohmann::json properties = nlohmann::json::object();
  properties["path"] = param("string", "Path to the file to edit");
  // Edits form an array, so one call can carry several replacements, which the description says
  // are applied in order.
  properties["edits"] = arrayParam("Array of {search, replace} edits applied in order", editItem);
  return makeTool(name,
                  "Apply search-and-replace edits to a file. Each edit finds exact 'search' text and "
                  "replaces with 'replace'. A .bak backup is created automatically. ALWAYS read the "
                  "file first.",
                  properties, {"path", "edits"});
}

// Both path and content are required, because the file is written whole.
ToolSchema writeFileSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["path"] = param("string", "Path to the new or existing file to create/overwrite");
  properties["content"] = param("string", "The complete file content to write");
  return makeTool(
      name,
      "Create a completely new file or overwrite an existing file. Use for new files; prefer edit_file for "
      "modifications.",
      properties, {"path", "content"});
}

// Takes only the path. The .bak requirement ties this tool to the backup that the edit tool's
// description promises.
ToolSchema undoEditSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["path"] = param("string", "Path to the file to undo (must have a .bak backup)");
  return makeTool(name, "Revert the last edit on a file by restoring from its .bak backup.", properties,
                  {"path"});
}

// Only command is required. The timeout in seconds and the working directory fall back to the
// defaults named in their text.
ToolSchema runShellSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["command"] = param("string", "Shell command to execute");
  properties["timeout"] = param("integer", "Timeout in seconds (default: 60)");
  properties["working_dir"] = param("string", "Working directory (default: workspace root)");
  return makeTool(name, "Execute a shell command. Use for running scripts, build commands, git, etc.",
                  properties, {"command"});
}

// Passes an empty required list, which makeTool still emits as "required": [], so the tool can be
// called with no arguments at all.
ToolSchema runTestsSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["working_dir"] = param("string", "Optional working directory (default: workspace root)");
  return makeTool(name,
                  "Auto-detect and run the project's test suite (make test, cargo test, npm "
                  "test, pytest, go test, etc.).",
                  properties, {});
}

}  // namespace deze::schema
