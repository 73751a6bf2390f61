#pragma once
// Home-directory rules, the per-user state folder and the workspace path resolver.

#include <optional>
#include <string>

namespace deze {

// The value of an environment variable; "" when it is unset.
std::string environmentValue(const char* name);

// The one home of every per-user store: HOME when set and non-empty, else the password
// database's home when it is a folder, else TMPDIR when set and non-empty, else "/tmp".
// Never "" and never the current folder, whatever the environment holds: a store that
// fell back to the current folder would put a key into the project.
std::string userHomeDirectoryOrFallback();

// The same home under the names its callers know it by.
std::string userHomeDirectory();
std::string userHomeDirectoryOrTmp();
std::string userHomeDirectoryOrCurrent();

// The user's home as the password database has it ("" when it has none): the home the
// user's own folders are in even when HOME points elsewhere.
std::string passwordDatabaseHome();

// Tests only: the home the password database is taken to name ("" for none), so that a
// test without HOME never reaches the real home; nullopt puts the real one back.
void setPasswordDatabaseHomeForTesting(std::optional<std::string> home);

bool pathIsAbsolute(const std::string& path);

// Lexical normal form: single slashes, no "." elements, "x/.." pairs folded,
// ".." above the root dropped; "" becomes ".".
std::string normalizePath(const std::string& path);

// "" -> the workspace unchanged; "/..." -> its normal form; anything else is
// joined to the workspace and normalised. Never touches the file system.
std::string resolveWorkspacePath(const std::string& workspace, const std::string& path);

// ".reveruroz" below the given home ("" gives the relative ".reveruroz").
std::string stateDirectoryPath(const std::string& home);

// Creates the home's ".reveruroz" (mode 0700) when missing. When the home is a
// shared fallback folder (TMPDIR or /tmp instead of HOME), an existing folder that is a
// symbolic link, not owned by this user or writable by others is refused: false and
// an error log. Writers call this before writing below the folder. `whyNot`, when
// given, receives the reason in plain words ("cannot create <dir>: Permission denied").
bool ensureStateDirectory(const std::string& home, std::string* whyNot = nullptr);

// Whether files below the home's ".reveruroz" may be read: always true under HOME; in a
// shared fallback folder only when the folder is missing or passes the checks above.
bool stateDirectoryTrusted(const std::string& home);

}  // namespace deze
