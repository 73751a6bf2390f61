#pragma once
// The workspace's project notes file ("DEZE_NOTES.md"). Its error policy is that of
// every workspace store (stores/WorkspaceStores.h).

#include <string>

namespace deze {

// Creates "DEZE_NOTES.md" from the notes template when nothing exists at that path (the
// workspace is created when missing). False (and a log) when the workspace or the file
// cannot be made, with the reason in plain words in `whyNot`. Never throws.
bool ensureProjectNotesExist(const std::string& workspace, std::string* whyNot = nullptr);

}  // namespace deze
