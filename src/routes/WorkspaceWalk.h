#pragma once
// The walks behind the files view: the workspace tree (five levels below the top) and
// the listing of one folder, written straight to JSON text. Both go through
// descriptors opened beneath the workspace's own: a folder is entered relative to the
// one it was read in, a link is resolved beneath the workspace, so nothing swapped in
// meanwhile leads the walk outside. A workspace may hold tens of thousands of files,
// so each entry costs one directory read and at most one stat, and no JSON value is
// built for it.

#include <cstddef>
#include <string>

#include "files/UniqueFd.h"
#include "guard/Confinement.h"

namespace deze {

// Where a tree or listing answer is cut; a cut answer carries "truncated": true. The
// walks hold no more entries than an answer may show.
struct AnswerLimits {
  std::size_t maxEntries = 100000;
  std::size_t maxBytes = 16u << 20;
};

// {"tree": [...], "workspace": "<workspace>"} (with "truncated": true when cut):
// folders first, then names in byte order; hidden entries (but ".reveruroz") and
// build, cache and dependency folders left out. Each folder is walked once (by device
// and inode); a link is followed only when it stays inside the workspace and leads to
// a folder that the tree does not show under its own path.
std::string workspaceTreeJson(const ConfinedFolder& workspace, const AnswerLimits& limits = {});

// {"dir": "<dir>", "entries": [...], "workspace": "<workspace>"} (with "truncated":
// true when cut): the folders and files of `folder` (opened for reading beneath
// `workspace`, with its path there), in the tree's order, without dependency and
// build folders; a cut listing holds the first entries of that order. `dir` is the
// request's own text.
std::string folderListingJson(const std::string& dir, const ConfinedFolder& workspace, OpenedBeneath folder,
                              const AnswerLimits& limits = {});

}  // namespace deze
