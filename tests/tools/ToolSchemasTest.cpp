// The schema texts are what the model reads: each built-in is compared, serialised
// compactly, with its text written out here by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ToolRegistry.h"

namespace deze {
namespace {

// One expected schema: the tool's name and the exact compact JSON text the tool must serialise to.
struct Golden {
  // The name is compared on its own as well, so a reordered catalogue is reported by name rather
  // than as a long text difference.
  const char* name;
  // Keys in these texts are sorted alphabetically at every level, which matches how nlohmann::json
  // dumps its default object type. A hand edit must keep that order for the texts to compare
  // equal.
  const char* text;
};

// In catalogue order.
// clang-format off
const std::vector<Golden> kGolden = {
    {"read_file",
     R"~({"function":{"description":"Read file contents. Optionally specify start_line and end_line (1-based) to read a range.","name":"read_file","parameters":{"properties":{"end_line":{"description":"Optional 1-based line to end reading (inclusive)","type":"integer"},"path":{"description":"Absolute or workspace-relative path to the file","type":"string"},"start_line":{"description":"Optional 1-based line to start reading (inclusive)","type":"integer"}},"required":["path"],"type":"object"}},"type":"function"})~"},
    {"search_files",
     R"~({"function":{"description":"Search for text/pattern in files. Returns matching file paths and excerpts.","name":"search_files","parameters":{"properties":{"directory":{"description":"Optional directory to search (default: workspace root)","type":"string"},"query":{"description":"Search query - keywords or pattern to find in files","type":"string"},"recursive":{"description":"Whether to search subdirectories (default: true)","type":"boolean"}},"required":["query"],"type":"object"}},"type":"function"})~"},
    {"list_directory",
     R"~({"function":{"description":"List files and subdirectories in a directory.","name":"list_directory","parameters":{"properties":{"path":{"description":"Directory path (absolute or workspace-relative)","type":"string"}},"required":["path"],"type":"object"}},"type":"function"})~"},
    {"glob_files",
     R"~({"function":{"description":"Find files by name pattern. Supports * (any chars) and ? (single char). Recursively searches subdirectories.","name":"glob_files","parameters":{"properties":{"directory":{"description":"Directory to search (default: workspace root)","type":"string"},"pattern":{"description":"Glob pattern to match (e.g. *.php, **/*.test.js, config.*)","type":"string"}},"required":["pattern"],"type":"object"}},"type":"function"})~"},
    {"read_url",
     R"~({"function":{"description":"Fetch a URL and return its text content (HTML tags stripped). Use for reading documentation, APIs, or web pages.","name":"read_url","parameters":{"properties":{"max_bytes":{"description":"Max bytes of content to return (default: 8000)","type":"integer"},"url":{"description":"URL to fetch","type":"string"}},"required":["url"],"type":"object"}},"type":"function"})~"},
    {"relay_to_node",
     R"~({"function":{"description":"Send a message to another ReverurOZ client linked to your account via the platform relay. The remote node runs its agent (with tools) and returns the result.","name":"relay_to_node","parameters":{"properties":{"message":{"description":"Task or question for the remote ReverurOZ node","type":"string"},"node_id":{"description":"Target node id (node_ + 12 hex), e.g. from your platform device list","type":"string"},"timeout":{"description":"Max seconds to wait for reply (default: 30)","type":"integer"}},"required":["node_id","message"],"type":"object"}},"type":"function"})~"},
    {"read_project_notes",
     R"~({"function":{"description":"Read DEZE_NOTES.md (project architecture reference) and your session memory. Use at the start of work on an unfamiliar codebase.","name":"read_project_notes","parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"})~"},
    {"add_memory",
     R"~({"function":{"description":"Save a piece of knowledge to your session memory. Use when you discover important architectural details, make decisions, or encounter gotchas. Memories persist across turns and are searchable.","name":"add_memory","parameters":{"properties":{"category":{"description":"Category: architecture, decision, gotcha, integration, or custom","type":"string"},"content":{"description":"The information to remember","type":"string"},"pinned":{"description":"If true, always included in context (default: false)","type":"boolean"},"tags":{"description":"Optional tags for searchability","items":{"type":"string"},"type":"array"}},"required":["category","content"],"type":"object"}},"type":"function"})~"},
    {"search_memory",
     R"~({"function":{"description":"Search your session memory for previously saved knowledge.","name":"search_memory","parameters":{"properties":{"category":{"description":"Optional category filter","type":"string"},"query":{"description":"Search query (matches content, tags, and category)","type":"string"}},"required":[],"type":"object"}},"type":"function"})~"},
    {"forget_memory",
     R"~({"function":{"description":"Delete a specific memory entry by ID. Use to clean up outdated or incorrect information.","name":"forget_memory","parameters":{"properties":{"id":{"description":"ID of the memory entry to delete","type":"string"}},"required":["id"],"type":"object"}},"type":"function"})~"},
    {"web_search",
     R"~({"function":{"description":"Live web search via xAI (browse pages in real time). Returns a summary, citation URLs, and a results list. Uses your chat model for the Responses API.","name":"web_search","parameters":{"properties":{"num_results":{"description":"Rough max distinct sources/findings (default: 8)","type":"integer"},"query":{"description":"Search query","type":"string"}},"required":["query"],"type":"object"}},"type":"function"})~"},
    {"x_search",
     R"~({"function":{"description":"Live search on X (Twitter) via xAI: posts, threads, and trends in real time. Returns summary, citation URLs, and results. Uses your chat model for the Responses API.","name":"x_search","parameters":{"properties":{"num_results":{"description":"Rough max distinct posts/findings (default: 8)","type":"integer"},"query":{"description":"What to find on X (topics, handles, events)","type":"string"}},"required":["query"],"type":"object"}},"type":"function"})~"},
    {"ask_user",
     R"~({"function":{"description":"Ask the user a question. Use when you need clarification or confirmation.","name":"ask_user","parameters":{"properties":{"question":{"description":"Question to ask the user","type":"string"}},"required":["question"],"type":"object"}},"type":"function"})~"},
    {"edit_file",
     R"~({"function":{"description":"Apply search-and-replace edits to a file. Each edit finds exact 'search' text and replaces with 'replace'. A .bak backup is created automatically. ALWAYS read the file first.","name":"edit_file","parameters":{"properties":{"edits":{"description":"Array of {search, replace} edits applied in order","items":{"properties":{"replace":{"description":"Replacement text","type":"string"},"search":{"description":"Exact text to find","type":"string"}},"required":["search","replace"],"type":"object"},"type":"array"},"path":{"description":"Path to the file to edit","type":"string"}},"required":["path","edits"],"type":"object"}},"type":"function"})~"},
    {"write_file",
     R"~({"function":{"description":"Create a completely new file or overwrite an existing file. Use for new files; prefer edit_file for modifications.","name":"write_file","parameters":{"properties":{"content":{"description":"The complete file content to write","type":"string"},"path":{"description":"Path to the new or existing file to create/overwrite","type":"string"}},"required":["path","content"],"type":"object"}},"type":"function"})~"},
    {"undo_edit",
     R"~({"function":{"description":"Revert the last edit on a file by restoring from its .bak backup.","name":"undo_edit","parameters":{"properties":{"path":{"description":"Path to the file to undo (must have a .bak backup)","type":"string"}},"required":["path"],"type":"object"}},"type":"function"})~"},
    {"run_shell",
     R"~({"function":{"description":"Execute a shell command. Use for running scripts, build commands, git, etc.","name":"run_shell","parameters":{"properties":{"command":{"description":"Shell command to execute","type":"string"},"timeout":{"description":"Timeout in seconds (default: 60)","type":"integer"},"working_dir":{"description":"Working directory (default: workspace root)","type":"string"}},"required":["command"],"type":"object"}},"type":"function"})~"},
    {"run_tests",
     R"~({"function":{"description":"Auto-detect and run the project's test suite (make test, cargo test, npm test, pytest, go test, etc.).","name":"run_tests","parameters":{"properties":{"working_dir":{"description":"Optional working directory (default: workspace root)","type":"string"}},"required":[],"type":"object"}},"type":"function"})~"},
    {"read_todos",
     R"~({"function":{"description":"Read your current TODO list. Returns array of {id, title, status, description}.","name":"read_todos","parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"})~"},
    {"create_update_todo",
     R"~({"function":{"description":"Create or update TODOs. Use for tracking multi-step work. Completed items are auto-pruned.","name":"create_update_todo","parameters":{"properties":{"todos":{"description":"Array of todo items to create or update","items":{"properties":{"description":{"description":"Optional longer description","type":"string"},"id":{"description":"Unique ID for the todo","type":"string"},"status":{"description":"pending, in_progress, or done","type":"string"},"title":{"description":"Short title","type":"string"}},"required":["id","title","status"],"type":"object"},"type":"array"}},"required":["todos"],"type":"object"}},"type":"function"})~"},
    {"generate_image",
     R"~({"function":{"description":"Generate an image from a text prompt using xAI's image generation API. Returns the local file path and web-servable URL.","name":"generate_image","parameters":{"properties":{"aspect_ratio":{"description":"Aspect ratio: 1:1, 16:9, 9:16, 4:3, 3:4, 3:2, 2:3, auto (default: auto)","type":"string"},"model":{"description":"Image model (default: deze-imagine-image). Options: deze-imagine-image, deze-imagine-image-pro","type":"string"},"n":{"description":"Number of images (default: 1, max: 10)","type":"integer"},"prompt":{"description":"Text description of the image to generate","type":"string"},"resolution":{"description":"Resolution: 1k or 2k (default: 1k)","type":"string"}},"required":["prompt"],"type":"object"}},"type":"function"})~"},
    {"edit_image",
     R"~({"function":{"description":"Edit an existing image with a text prompt. Provide the source image path and describe the changes.","name":"edit_image","parameters":{"properties":{"image_path":{"description":"Path to the source image to edit","type":"string"},"model":{"description":"Image model (default: deze-imagine-image)","type":"string"},"prompt":{"description":"Text description of the edit to apply","type":"string"}},"required":["prompt","image_path"],"type":"object"}},"type":"function"})~"},
    {"generate_video",
     R"~({"function":{"description":"Generate a video from a text prompt. Optionally provide an image to animate (image-to-video) or reference images for style guidance. Async, may take 1-3 minutes.","name":"generate_video","parameters":{"properties":{"aspect_ratio":{"description":"Aspect ratio, e.g. 16:9, 9:16, 1:1 (default: 16:9)","type":"string"},"duration":{"description":"Duration in seconds, 1-15 (default: 5)","type":"integer"},"image":{"description":"Optional source image URL or path for image-to-video (animates the image)","type":"string"},"model":{"description":"Video model (default: deze-imagine-video)","type":"string"},"prompt":{"description":"Text description of the video to generate","type":"string"},"reference_images":{"description":"Optional reference image URLs to guide style/content","items":{"properties":{"url":{"description":"URL of a reference image","type":"string"}},"type":"object"},"type":"array"},"resolution":{"description":"Resolution: 480p or 720p (default: 720p)","type":"string"}},"required":["prompt"],"type":"object"}},"type":"function"})~"},
    {"edit_video",
     R"~({"function":{"description":"Edit an existing video with a text prompt. The model preserves the scene and modifies only what you describe. Max input: 8.7 seconds. Async.","name":"edit_video","parameters":{"properties":{"model":{"description":"Video model (default: deze-imagine-video)","type":"string"},"prompt":{"description":"Text description of the edit to apply to the video","type":"string"},"video":{"description":"Source video URL or workspace-relative path","type":"string"}},"required":["prompt","video"],"type":"object"}},"type":"function"})~"},
    {"extend_video",
     R"~({"function":{"description":"Extend an existing video by appending new generated content that continues from the last frame. The extension duration is added to the original.","name":"extend_video","parameters":{"properties":{"duration":{"description":"Duration of the extension in seconds (default: 5)","type":"integer"},"model":{"description":"Video model (default: deze-imagine-video)","type":"string"},"prompt":{"description":"Text describing what should happen next in the video","type":"string"},"video":{"description":"Source video URL or workspace-relative path to extend","type":"string"}},"required":["prompt","video"],"type":"object"}},"type":"function"})~"},
};
// clang-format on

TEST(ToolSchemasTest, EveryBuiltinSerialisesToItsTextInCatalogueOrder) {
  // The built-ins come first, with custom tools after them, so only the first kGolden.size()
  // entries are compared and any custom entries are ignored.
  const std::vector<ToolSchema> tools = ToolRegistry::getAllTools();
  // ASSERT stops the test if there are fewer tools than golden rows, which keeps the index below
  // in range. More tools than rows are allowed.
  ASSERT_GE(tools.size(), kGolden.size());
  for (std::size_t i = 0; i < kGolden.size(); ++i) {
    // Labels every failure in this round with the tool's name.
    SCOPED_TRACE(kGolden[i].name);
    // This check comes before the text check, so a tool in the wrong position is reported by name.
    EXPECT_EQ(tools[i]["function"]["name"], kGolden[i].name);
    // dump() without an indent gives the compact form, with no spaces after ':' or ','. Any change
    // in wording, key, type or required list changes this text.
    EXPECT_EQ(tools[i].dump(), kGolden[i].text);
  }
}

// Checks that do not depend on the hand-written texts above being right: the shape
// every built-in must have whatever its wording.
TEST(ToolSchemasTest, EveryBuiltinHasTheStrictShape) {
  // This test reads the catalogue again but depends only on the number of golden rows, not on
  // their wording.
  const std::vector<ToolSchema> tools = ToolRegistry::getAllTools();
  ASSERT_GE(tools.size(), kGolden.size());
  // Only the built-in prefix is checked. Custom tools after it are not held to this shape.
  for (std::size_t i = 0; i < kGolden.size(); ++i) {
    const ToolSchema& tool = tools[i];
    // The whole schema text is attached to any failure, since it identifies the tool being
    // checked.
    SCOPED_TRACE(tool.dump());
    // Only two top-level keys are allowed, type and function, so a schema with an extra field
    // fails here.
    ASSERT_EQ(tool.size(), 2u);
    EXPECT_EQ(tool["type"], "function");
    const auto& parameters = tool["function"]["parameters"];
    // parameters must hold exactly type, properties and required. required must be present even
    // when empty, as it is for read_project_notes and read_todos in the table above.
    ASSERT_EQ(parameters.size(), 3u);
    EXPECT_EQ(parameters["type"], "object");
    EXPECT_TRUE(parameters["properties"].is_object());
    EXPECT_TRUE(parameters["required"].is_array());
    // Each required name must be a key of properties. get<std::string>() throws if an entry is not
    // a string.
    for (const auto& required : parameters["required"]) {
      EXPECT_TRUE(parameters["properties"].contains(required.get<std::string>())) << required;
    }
    // items() yields key and value pairs. When properties is empty, as for read_todos, the loop
    // checks nothing.
    for (const auto& [key, property] : parameters["properties"].items()) {
      // The conversion to std::string throws if a property's type is not a string.
      const std::string type = property["type"];
      // An array property has three keys (type, description and items) and every other property
      // has two, so extra fields such as a default are refused. For example, add_memory's tags has
      // 3 keys and its content has 2.
      EXPECT_EQ(property.size(), type == "array" ? 3u : 2u) << key;
      // Only the top level of properties is checked. The schemas inside items, such as those in
      // edit_file's edits, are not walked.
      EXPECT_TRUE(property["description"].is_string()) << key;
    }
  }
}

}  // namespace
}  // namespace deze
