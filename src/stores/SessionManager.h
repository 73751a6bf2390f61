#pragma once
// The store of saved conversations: one folder per session name below a sessions
// directory, holding that session's "session.json".

#include <atomic>
#include <optional>
#include <string>

#include "files/UniqueFd.h"
#include "records/Records.h"

namespace deze {

class SessionManager {
 public:
  // ".reveruroz/sessions" below deze::userHomeDirectory(), or relative to the current
  // directory when that home is empty. Creates nothing.
  static std::string defaultSessionsDir();

  // A session name is one path component: non-empty, at most 255 bytes (the longest
  // file name), neither "." nor "..", no "/" and no control character (NUL included). Every component that
  // turns a session name into a path applies this first and treats a refused name like a missing session.
  static bool isValidSessionName(const std::string& name);

  // Keeps `dir` and creates it with its parents; a failure only logs a warning and the
  // store stays usable (saves then fail on their own).
  explicit SessionManager(std::string dir);

  // Creates the sessions directory (and checks its state folder) now. False with the
  // reason in plain words in `whyNot` when it cannot be made.
  bool ensureDirectory(std::string* whyNot = nullptr);

  enum class LockResult { Locked, InUse, Failed };
  // Takes an advisory lock on the session for as long as `holder` keeps the returned
  // descriptor: its folder is created and locked (flock, not waiting). InUse when another
  // holder (any process) has it; Failed with the reason in `whyNot` otherwise. The lock
  // is always on the folder the session's path names once it is taken: a folder removed
  // (or replaced) between the open and the lock is let go and the path opened again.
  LockResult lock(const std::string& name, UniqueFd& holder, std::string* whyNot = nullptr);

  // Called, when set, between the open of a session's folder and its lock, with the
  // folder's path: lets a test delete the folder in that gap. Never set by the program.
  static inline std::atomic<void (*)(const std::string& folder)> beforeLockHook{nullptr};

  // sessionsDir + "/" + name + "/session.json"; only for names already accepted.
  std::string sessionPath(const std::string& name) const;

  // Whether an entry named "session.json" exists in the session's folder. False for a
  // refused name or a status that cannot be read; never logs.
  bool exists(const std::string& name) const;

  // Rewrites "session.json" whole through a temporary file and a rename, so a failure
  // leaves the previous file byte-identical. False (and a log) on any failure, with the
  // reason in `whyNot` when given (the system's own, such as a full disk). A successful
  // save also removes temporary files that an earlier save of this session, interrupted
  // in another process, left behind.
  bool save(const std::string& name, const SessionData& record, std::string* whyNot = nullptr);

  // Fills `record` from "session.json". False (and a log) when the name is refused, the
  // file is missing, unreadable, not JSON or holds a member of the wrong type. A file
  // that fails to parse leaves the record untouched; a member of the wrong type stops
  // the fill there, keeping what was filled before it. `whyNot` receives the reason in
  // plain words, naming the file.
  bool load(const std::string& name, SessionData& record, std::string* whyNot = nullptr);

  // The same three for a run that holds the session's lock: they reach the folder the
  // lock is on (`folder`, as lock() gave it) whatever its path names by now. A folder
  // renamed during the run is saved where it went, so neither the run's turns nor those
  // of a later run that made the old name anew are lost or written over; a folder
  // removed during the run fails the save with that reason. An empty `folder` (no lock
  // held) falls back to the session's path.
  bool exists(const UniqueFd& folder, const std::string& name) const;
  bool save(const UniqueFd& folder, const std::string& name, const SessionData& record,
            std::string* whyNot = nullptr);
  bool load(const UniqueFd& folder, const std::string& name, SessionData& record,
            std::string* whyNot = nullptr);

  const std::string& directory() const { return sessionsDir; }

 private:
  // The session file of the held folder by the path that folder has now.
  std::string heldFilePath(const UniqueFd& folder, const std::string& name) const;
  // The file text of `record`, or nullopt (logged, reason in `whyNot`) when the name is
  // refused or the record holds text that is not UTF-8.
  std::optional<std::string> textToSave(const std::string& name, const SessionData& record,
                                        std::string* whyNot) const;
  bool writeInto(int folderFd, const std::string& name, const std::string& text, const std::string& shown,
                 std::string* whyNot);
  bool loadFrom(int dirFd, const std::string& entry, const std::string& path, const std::string& name,
                SessionData& record, std::string* whyNot);
  static bool failSave(std::string* whyNot, const std::string& reason);
  static bool refuseName(const std::string& name, std::string* whyNot);

  std::string sessionsDir;
  // Set when sessionsDir is the "sessions" folder of a ".reveruroz" state folder: the
  // home whose state folder must pass the shared-folder checks before use.
  std::optional<std::string> stateHome;
};

}  // namespace deze
