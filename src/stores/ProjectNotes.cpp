/*
 * Creates the workspace's project notes file from a fixed Markdown template, only when nothing
 * exists at its path yet.
 */
#include "stores/ProjectNotes.h"

#include "stores/StoreFiles.h"

namespace deze {
namespace {

constexpr const char* kNotesFile = "DEZE_NOTES.md";

// Section headings, each with placeholder text for the user to replace.
constexpr const char* kNotesTemplate =
    "# Project Notes\n"
    "\n"
    "## Architecture\n"
    "\n"
    "(Describe the overall architecture.)\n"
    "\n"
    "## Key Decisions\n"
    "\n"
    "(Important decisions and rationale.)\n"
    "\n"
    "## Gotchas\n"
    "\n"
    "(Common pitfalls, edge cases, things to watch out for.)\n"
    "\n"
    "## Setup Instructions\n"
    "\n"
    "(How to build, run, configure.)\n"
    "\n"
    "## Integration Notes\n"
    "\n"
    "(External systems, APIs, dependencies.)\n"
    "\n"
    "## Future Work\n"
    "\n"
    "(Planned improvements, TODOs.)\n"
    "\n";

}  // namespace

bool ensureProjectNotesExist(const std::string& workspace, std::string* whyNot) {
  const std::string path = stores::workspaceFile(workspace, kNotesFile);
  // The lock lives until the function returns, so it spans both the check for an existing file and
  // its creation.
  const auto lock = stores::lockFile(path);
  return stores::createWorkspaceFileIfMissing(path, kNotesTemplate, whyNot);
}

}  // namespace deze
