#pragma once
// The walks behind the files view: the workspace tree (five levels below the top) and
// the listing of one folder, written straight to JSON text. A workspace may hold tens
// of thousands of files, so each entry costs one directory read and at most one stat,
// and no JSON value is built for it.

#include <filesystem>
#include <string>

namespace deze {

// {"tree": [...], "workspace": "<workspace>"} for the canonical `workspace`: folders
// first, then names in byte order; hidden entries (but ".reveruroz") and build, cache
// and dependency folders left out; links followed when they stay inside the workspace
// and do not lead back up the walk.
std::string workspaceTreeJson(const std::filesystem::path& workspace);

// {"dir": "<dir>", "entries": [...], "workspace": "<workspace>"}: the folders and
// files of the canonical `folder` (inside the canonical `workspace`), in the tree's
// order, without dependency and build folders. `dir` is the request's own text.
std::string folderListingJson(const std::string& dir, const std::filesystem::path& folder,
                              const std::filesystem::path& workspace);

}  // namespace deze
