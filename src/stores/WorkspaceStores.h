#pragma once
// Every store beside a conversation in one include: the workspace's project notes, the
// TODO lists (workspace and session), the session memory, and the session storage
// folder with its edit log.
//
// Error policy of these stores: damaged content reads as empty (bad lines and elements
// are skipped, without a log), and a file that cannot be written is left as it was, the
// writing call reporting the failure (false) and logging its reason. Two errors reach the
// caller as exceptions: a std::filesystem::filesystem_error when a folder cannot be created or a path cannot
// be examined, and the JSON library's error when a text to store is not valid UTF-8 (then nothing is
// written). addEditRecord is the exception: it never throws.
//
// Read-modify-write updates of one file (forgetMemory, updateTodosFile,
// updateSessionTodos) are serialised within the process by a lock per file, which
// every operation on that file also takes; rewrites go through a temporary file and a
// rename, so a failed or interrupted rewrite leaves the previous file whole. Per-user
// files below a shared fallback home (TMPDIR or /tmp) are only used when its
// ".reveruroz" is private to this user: otherwise they read as missing, and writes
// raise (addEditRecord: false).

#include "stores/EditLog.h"
#include "stores/ProjectNotes.h"
#include "stores/SessionMemory.h"
#include "stores/TodoLists.h"
