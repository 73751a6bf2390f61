#pragma once
// The one walk of a name one component at a time, on descriptors, shared by the
// confinement of outside names to a folder (guard/Confinement.h) and the guard of the
// program's own folders (guard/StateFolderGuard.h). Every folder is opened with
// O_NOFOLLOW | O_DIRECTORY relative to the one before, a link is read and its text
// walked in its place, and only the folder the walk stands in is held open. The limits
// are those of Confinement.h: kMaxLinkHops links, kMaxConfinedDepth folders, and
// kMaxRetakes walks from the start when an entry changes kind under the walk (a link
// read as a folder, a folder opened as a link), after which the name counts as missing.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "guard/Confinement.h"

namespace deze {

// What a missing folder on the way does: fails the walk (ENOENT), counts as a folder to
// be made (so a name leading out, or too deep, is known before anything is made), or is
// made and then examined like any folder.
enum class WalkMissing { Fail, Check, Create };

struct PathWalkRules {
  FinalLink finalLink = FinalLink::Follow;
  WalkMissing missing = WalkMissing::Fail;
  // Confined: the walk stays beneath the folder it starts in, whose canonical path is
  // `rootPath`: ".." never goes above it and an absolute link must spell a place inside
  // it (EXDEV otherwise). Unconfined: ".." and absolute links (and an absolute name,
  // walked from "/") go where the system would take them.
  bool confined = true;
  std::filesystem::path rootPath;
  // When set: asked about every folder the walk stands in, with the name it is about to
  // look up there ("" when the walk ends in that folder itself); a text it returns ends
  // the walk, refused with that text.
  std::function<std::optional<std::string>(const struct stat& folder, const std::string& next)> refuse;
};

struct PathWalkOutcome {
  std::optional<BeneathEntry> entry;  // set when the walk got to the end of the name
  std::optional<std::string> refusal;
  int error = 0;             // errno of a failure (neither entry nor refusal)
  bool kindChanged = false;  // failed because an entry changed kind: worth walking again
};

// One walk of `name` from the open folder `start`.
PathWalkOutcome walkPathOnce(int start, const std::string& name, const PathWalkRules& rules);

// walkPathOnce, taken again from the start while an entry changes kind under it, at
// most kMaxRetakes times; then ENOENT.
PathWalkOutcome walkPath(int start, const std::string& name, const PathWalkRules& rules);

// The name relative to `root` when its text begins with the root's components ("."
// for the root itself).
std::optional<std::string> strippedOfRoot(const std::filesystem::path& absolute,
                                          const std::filesystem::path& root);

}  // namespace deze
