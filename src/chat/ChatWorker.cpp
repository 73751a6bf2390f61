#include "chat/ChatWorker.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <utility>

#include "agent/AgentRun.h"
#include "chat/ChatMirror.h"
#include "chat/UsageLedger.h"
#include "credentials/AuthManager.h"
#include "http/ServerContext.h"
#include "logging/LogBuffer.h"
#include "net/PlatformClient.h"
#include "records/Clock.h"
#include "records/Saturating.h"
#include "stores/SessionManager.h"
#include "text/JsonText.h"
#include "text/Utf8.h"

namespace deze {
namespace {

bool isNotesMessage(const Message& message) {
  return message.role == "system" && message.content.starts_with(kNotesHeader);
}

// One usage report: the chat's totals, the server's counters, a "usage" event and a
// ledger record.
void onChatUsage(const TextChatJob& job, ChatTotals& totals, const Usage& usage) {
  addToChatTotals(totals, usage.promptTokens, usage.completionTokens);
  job.chats->tokens().add(job.billing, usage.promptTokens, usage.completionTokens);
  job.emit({{"type", "usage"},
            {"prompt_tokens", usage.promptTokens},
            {"completion_tokens", usage.completionTokens},
            {"billing", job.billing}});
  UsageRecord record;
  record.billing = job.billing;
  record.completionTokens = usage.completionTokens;
  record.model = job.model;
  record.promptTokens = usage.promptTokens;
  record.session = job.session;
  record.timestamp = unixSeconds();
  appendUsageRecord(record);
}

void onChatToolStart(const TextChatJob& job, const std::string& id, const std::string& name,
                     const std::string& arguments) {
  job.emit({{"type", "tool_start"},
            {"tool_call_id", id},
            {"name", name},
            {"arguments", chatToolArguments(arguments)}});
  LogBuffer::instance().info("chat", "Tool started: " + name, {{"tool_call_id", id}});
}

void onChatToolEnd(const TextChatJob& job, const std::string& id, const std::string& name, bool success,
                   const std::string& result) {
  job.emit({{"type", "tool_done"},
            {"tool_call_id", id},
            {"name", name},
            {"success", success},
            {"result", chatToolResultText(result)}});
  LogBuffer::instance().info("chat", "Tool done: " + name, {{"success", success}});
}

// The chat's events for what the run reports.
AgentRunSinks chatRunSinks(const TextChatJob& job, ChatTotals& totals) {
  const ChatEmit& emit = job.emit;
  AgentRunSinks sinks;
  sinks.content = [emit](const std::string& text) { emit({{"type", "content_delta"}, {"content", text}}); };
  sinks.thinking = [emit](const std::string& text) { emit({{"type", "thinking_delta"}, {"content", text}}); };
  sinks.thinkingDone = [emit] { emit({{"type", "thinking_done"}}); };
  sinks.toolStart = [&job](const std::string& id, const std::string& name, const std::string& arguments) {
    onChatToolStart(job, id, name, arguments);
  };
  sinks.toolEnd = [&job](const std::string& id, const std::string& name, bool success,
                         const std::string& result) { onChatToolEnd(job, id, name, success, result); };
  sinks.usage = [&job, &totals](const Usage& usage) { onChatUsage(job, totals, usage); };
  return sinks;
}

// The last assistant message of a successful run's conversation ("" when it has none
// or it is empty): what the mirror sends as the answer.
std::string lastAnswerOf(const std::vector<Message>& conversation) {
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it)
    if (it->role == "assistant") return it->content;
  return "";
}

// Mirrors the exchange into the account's node chat history; every failure is ignored.
// `answer` is the last answer of a successful run ("" after a failure or when the run
// gave none: then only the user's message goes out).
void mirrorToPlatform(const TextChatJob& job, const std::string& answer, const ChatTotals& totals) {
  try {
    auto mirror = ChatMirror::open(job.workers, job.login, job.session);
    if (!mirror) return;
    if (!answer.empty()) {
      mirror->send(
          "assistant", answer,
          {{"model", job.model}, {"prompt_tokens", totals.prompt}, {"completion_tokens", totals.completion}});
    }
    mirror->send("user", job.message, nullptr);
  } catch (const std::exception& e) {
    spdlog::warn("[Chat] Platform mirror of session {} failed: {}", job.session, e.what());
  } catch (...) {
    spdlog::warn("[Chat] Platform mirror of session {} failed", job.session);
  }
}

// The conversation to store: with history on, what the run left; with history off, the
// stored conversation (its notes message brought up to date) followed by the new
// exchange, which starts at `exchangeStart` of `result`.
std::vector<Message> conversationToSave(const TextChatJob& job, std::vector<Message> stored,
                                        std::vector<Message> result, std::size_t exchangeStart) {
  if (job.useHistory) return result;
  placeNotesMessage(stored, job.notes);
  for (std::size_t i = exchangeStart; i < result.size(); ++i) stored.push_back(std::move(result[i]));
  return stored;
}

// Steps of one chat up to (not including) its "done" event.
ChatOutcome runTextChat(const TextChatJob& job, ChatTotals& totals) {
  // Mode and the session store.
  const Mode mode = modeFromString(job.mode);
  SessionManager sessions(SessionManager::defaultSessionsDir());

  // The session: a stored one that cannot be read is never saved over.
  SessionData data;
  data.mode = mode;
  if (sessions.exists(job.sessionFolder(), job.session) &&
      !sessions.load(job.sessionFolder(), job.session, data))
    return {FailureKind::Other, "session " + job.session + " exists but could not be read; it was left as it is"};

  // The run, on the workspace as it is configured now.
  AgentRunSetup setup;
  if (!job.workers->withServer(
          [&](ServerContext& context) { setup.workspace = context.configCopy().workspace; }))
    return {FailureKind::Stopped, "the server is shutting down"};
  setup.session = job.session;
  setup.model = job.model;
  setup.apiKey = job.chatKey;
  setup.chatUrl = job.chatUrl;
  setup.mode = mode;
  setup.stopFlag = job.stopFlag.get();
  AgentRunSinks sinks = chatRunSinks(job, totals);
  // The text of the turn being streamed: a stopped answer is saved with it.
  std::string turnText;
  sinks.content = [emitContent = sinks.content, &turnText](const std::string& text) {
    turnText += text;
    emitContent(text);
  };
  sinks.toolStart = [startTool = sinks.toolStart, &turnText](const std::string& id, const std::string& name,
                                                             const std::string& arguments) {
    turnText.clear();
    startTool(id, name, arguments);
  };
  std::vector<Message> completed;
  sinks.turnComplete = [&completed, &turnText](const std::vector<Message>& turns) {
    completed = turns;
    turnText.clear();
  };
  AgentRun run(std::move(setup), std::move(sinks));

  // Stopped before it began: nothing is sent, saved, mirrored or logged.
  if (job.stopFlag->load()) return {FailureKind::Stopped, "Cancelled"};

  // The conversation: history (or none), the notes message, the user's message. The
  // stored messages are moved, not copied: with history on, the run's conversation is
  // what gets saved; with it off, they are saved again after the new exchange.
  std::vector<Message> stored = std::move(data.messages);
  std::vector<Message> conversation;
  if (job.useHistory) conversation = std::move(stored);
  placeNotesMessage(conversation, job.notes);
  Message user;
  user.role = "user";
  user.content = job.message;
  conversation.push_back(std::move(user));
  // Where the new exchange starts in what the loop hands back (it inserts a system
  // prompt first when the conversation has none).
  const bool startsWithSystem = conversation.front().role == "system";
  const std::size_t userIndex = conversation.size() - 1;

  // The run.
  ChatOutcome outcome;
  try {
    if (!run.run(conversation)) {
      outcome.failure = run.outcome().failure;
      if (!outcome.failure.failed()) outcome.failure.kind = FailureKind::Other;
      if (outcome.failure.text.empty()) outcome.failure.text = "the chat failed";
    }
  } catch (const std::exception& e) {
    outcome = {FailureKind::Other, e.what()};
    spdlog::error("[Chat] Chat of session {} failed: {}", job.session, e.what());
  }

  // Save what completed: the whole run, or after a failure the turns that completed.
  std::vector<Message> result;
  std::size_t exchangeStart = userIndex;
  if (outcome.succeeded() || !completed.empty()) {
    result = outcome.succeeded() ? std::move(conversation) : std::move(completed);
    if (!startsWithSystem) exchangeStart += 1;
  } else {
    result = std::move(conversation);
  }
  // A stopped answer is kept with the text the user saw, so that the next message
  // of the session reaches the model with it.
  if (!outcome.succeeded() && job.stopFlag->load() && !turnText.empty()) {
    Message partial;
    partial.role = "assistant";
    partial.content = turnText;
    result.push_back(std::move(partial));
  }
  data.messages = conversationToSave(job, std::move(stored), std::move(result), exchangeStart);
  data.totalPromptTokens = saturatingAdd(data.totalPromptTokens, totals.prompt);
  data.totalCompletionTokens = saturatingAdd(data.totalCompletionTokens, totals.completion);
  // A chat whose conversation was not kept has failed, whatever the model did.
  const bool ran = outcome.succeeded();
  std::string whyNot;
  if (!sessions.save(job.sessionFolder(), job.session, data, &whyNot)) {
    spdlog::error("[Chat] Session {} could not be saved: {}", job.session, whyNot);
    outcome = {FailureKind::Other, "could not save session " + job.session + ": " + whyNot};
  }

  // A cut answer is saved as the model sent it, but the chat is not reported as a whole one.
  if (ran) {
    outcome.finishReason = run.engine().lastAnswerEnd.finishReason;
    outcome.truncated = run.engine().finalAnswerCut();
  }
  const nlohmann::json logData = {
      {"session", job.session}, {"prompt_tokens", totals.prompt}, {"completion_tokens", totals.completion}};
  if (outcome.truncated) {
    LogBuffer::instance().warn("chat", "Chat completed with a cut answer", logData);
  } else {
    LogBuffer::instance().info("chat", "Chat completed", logData);
  }
  // The mirror goes out after "done", with the session already free.
  std::string answer = ran ? lastAnswerOf(data.messages) : "";
  outcome.afterDone = [&job, answer = std::move(answer), totals] { mirrorToPlatform(job, answer, totals); };
  return outcome;
}

}  // namespace

Message notesMessage(const std::vector<std::string>& notes) {
  Message message;
  message.role = "system";
  message.content = kNotesHeader;
  for (const std::string& note : notes) message.content += "- " + note + "\n";
  return message;
}

void placeNotesMessage(std::vector<Message>& conversation, const std::vector<std::string>& notes) {
  const bool hasOld = conversation.size() > 1 && isNotesMessage(conversation[1]);
  if (notes.empty()) {
    if (hasOld) conversation.erase(conversation.begin() + 1);
    return;
  }
  if (conversation.empty() || conversation.front().role != "system") {
    Message system;
    system.role = "system";
    conversation.insert(conversation.begin(), std::move(system));
  }
  if (hasOld) {
    conversation[1] = notesMessage(notes);
  } else {
    conversation.insert(conversation.begin() + 1, notesMessage(notes));
  }
}

std::string chatToolResultText(const std::string& result) {
  if (result.size() <= kChatToolResultBytes) return result;
  return utf8Prefix(result, kChatToolResultBytes) + "...";
}

nlohmann::json chatToolArguments(const std::string& arguments) {
  // The model's text, read within the bounds of all outside JSON.
  std::optional<nlohmann::json> parsed = parseJson(arguments);
  if (!parsed) return arguments;
  return std::move(*parsed);
}

void runChatTextWorker(TextChatJob job) {
  runInChatEnvelope(job, "chat", job.stopFlag.get(),
                    [&job](ChatTotals& totals) { return runTextChat(job, totals); });
}

}  // namespace deze
