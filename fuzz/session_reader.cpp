// The session store's reader and the sessions list: a "session.json" that loads must
// save again, and the saved text must load back to a record that saves to the same
// text; the list's message count must equal the loaded record's whenever "messages" is
// an array (or absent), and the list's fast scan must agree with the full parser.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "files/FileIo.h"
#include "stores/SessionManager.h"
#include "stores/SessionSummary.h"
#include "support/SessionMessageOracle.h"

namespace {

using deze::SessionData;
using deze::SessionManager;

std::string sessionsDir() { return deze::fuzz::scratchDir() + "/sessions"; }

std::string storedText(const std::string& name) {
  return deze::readRegularFile(sessionsDir() + "/" + name + "/session.json", 1u << 30).value_or("");
}

// The count the sessions list shows for the session "fuzzed".
std::int64_t listedCount() {
  for (const deze::SessionSummary& summary : deze::listSessionSummaries(sessionsDir()))
    if (summary.name == "fuzzed") return summary.messageCount;
  deze::fuzz::fail("the fuzzed session is not listed");
}

// Whether the loader's list rule and the list's count mean the same elements: both take
// a "messages" array; only the loader also takes an object's values or a single value.
bool messagesIsArrayOrAbsent(std::string_view text) {
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (!root.is_object()) return false;
  const auto messages = root.find("messages");
  return messages == root.end() || messages->is_array();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  deze::fuzz::confineEnvironment(deze::fuzz::scratchDir() + "/home");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  deze::fuzz::resetDir(sessionsDir());
  deze::fuzz::writeFile(sessionsDir() + "/fuzzed/session.json", text);
  SessionManager store(sessionsDir());

  const std::int64_t fast = deze::countSessionMessages(text);
  deze::fuzz::check(fast == deze::test::referenceSessionMessageCount(text),
                    "the fast message count differs from the full parser's");
  deze::fuzz::check(listedCount() == fast, "the list's count differs from the direct count");

  SessionData record;
  if (!store.load("fuzzed", record)) return 0;
  if (messagesIsArrayOrAbsent(text))
    deze::fuzz::check(fast == static_cast<std::int64_t>(record.messages.size()),
                      "the list counts other messages than the loader loads");

  // Round trip: what loaded is saved, and the saved text loads to the same record.
  std::string why;
  deze::fuzz::check(store.save("first", record, &why), "a loaded record cannot be saved", why);
  const std::string first = storedText("first");
  SessionData again;
  deze::fuzz::check(store.load("first", again, &why), "a saved record does not load", why);
  deze::fuzz::check(store.save("second", again, &why), "a reloaded record cannot be saved", why);
  if (storedText("second") != first) deze::fuzz::fail("the round trip changed the record", first);
  deze::fuzz::check(deze::countSessionMessages(first) == static_cast<std::int64_t>(record.messages.size()),
                    "the saved file counts other messages than the record holds");
  return 0;
}
