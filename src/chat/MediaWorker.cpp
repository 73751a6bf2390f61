/*
 * Runs a media chat as a single tool call. runChatMediaWorker passes runMediaChat to
 * runInChatEnvelope. runMediaChat emits the start, reads the workspace from the server, loads the
 * session, asks chooseMediaTool for the tool and arguments, runs it and emits "media_done". It
 * then saves the session and returns an outcome whose afterDone step mirrors the exchange to the
 * platform. chooseMediaTool relies on mediaSourceForTool to turn an attached URL into a tool
 * argument, and refuses when it cannot.
 */
#include "chat/MediaWorker.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "chat/ChatMirror.h"
#include "credentials/AuthManager.h"
#include "executor/ToolExecutor.h"
#include "guard/Confinement.h"
#include "http/ServerContext.h"
#include "net/PlatformClient.h"
#include "stores/SessionManager.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A whole number setting: a JSON number (its whole part) or a text of decimal digits.
std::int64_t wholeNumberSetting(const json& settings, const char* key, std::int64_t fallback) {
  if (!settings.is_object()) return fallback;
  const auto found = settings.find(key);
  if (found == settings.end()) return fallback;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // The 1e15 bound keeps the cast in range; a fraction is cut toward zero, so 7.9 gives 7 and
    // -3.5 gives -3.
    if (!std::isfinite(value) || std::fabs(value) > 1e15) return fallback;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_string()) {
    const std::string text = found->get<std::string>();
    // Fifteen digits cannot overflow stoll, so "10" gives 10, while "-1", "1.5" or "" give the
    // fallback.
    if (text.empty() || text.size() > 15) return fallback;
    for (const char c : text)
      if (!std::isdigit(static_cast<unsigned char>(c))) return fallback;
    return std::stoll(text);
  }
  return fallback;
}

std::string textSetting(const json& settings, const char* key, const std::string& fallback) {
  if (!settings.is_object()) return fallback;
  const auto found = settings.find(key);
  // A value of another type, such as a numeric ratio, falls back as well.
  return found != settings.end() && found->is_string() ? found->get<std::string>() : fallback;
}

std::string textMember(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// The "urls" of "media_done": one entry per produced file.
json producedUrls(const json& result, const std::string& kind) {
  json urls = json::array();
  if (!result.is_object()) return urls;
  const auto images = result.find("images");
  // An "images" array wins, and each entry is typed "image" whatever the kind; a single "url" is
  // typed as the kind, and a result with neither gives an empty list.
  if (images != result.end() && images->is_array()) {
    for (const auto& image : *images) urls.push_back({{"type", "image"}, {"url", textMember(image, "url")}});
  } else if (result.contains("url")) {
    urls.push_back({{"type", kind}, {"url", textMember(result, "url")}});
  }
  return urls;
}

// On success there is one Markdown line per URL, e.g. kind "video" and url U give "![video](U)\n";
// an empty URL list gives empty text.
std::string assistantText(bool success, const json& result, const json& urls, const std::string& kind) {
  if (!success) {
    const std::string error = textMember(result, "error");
    return "Media generation failed: " + (error.empty() ? std::string("unknown error") : error);
  }
  std::string text;
  for (const auto& entry : urls) text += "![" + kind + "](" + entry.value("url", "") + ")\n";
  return text;
}

void mirrorMediaChat(const MediaChatJob& job, const std::string& kind, const std::string& reply) {
  try {
    // When open yields nothing, nothing is sent; any exception is logged and swallowed, since this
    // runs after "done".
    auto mirror = ChatMirror::open(job.workers, job.login, job.session);
    if (!mirror) return;
    mirror->send("user", job.message, nullptr);
    mirror->send("assistant", reply, {{"model", job.model}, {"media_type", kind}});
  } catch (const std::exception& e) {
    spdlog::warn("[Chat] Platform mirror of media session {} failed: {}", job.session, e.what());
  } catch (...) {
    spdlog::warn("[Chat] Platform mirror of media session {} failed", job.session);
  }
}

ChatOutcome runMediaChat(const MediaChatJob& job) {
  // Start, then the request's executor and session.
  const std::string kind = mediaKindOf(job.model);
  job.emit({{"type", "media_start"}, {"media_type", kind}, {"prompt", job.message}});
  std::string workspace;
  // A server already stopping ends the chat here, after "media_start" but before anything is
  // loaded or saved.
  if (!job.workers->withServer([&](ServerContext& context) { workspace = context.configCopy().workspace; }))
    return {FailureKind::Stopped, "the server is shutting down"};
  ToolExecutor executor(workspace, Mode::Agent, ToolExecutor::AskUser{});
  // The stop route leaves a generation running; the server's stop ends its waits.
  executor.stopFlag = &job.workers->stopping();
  SessionManager sessions(SessionManager::defaultSessionsDir());
  SessionData data;
  // A stored session that cannot be read is not saved over.
  const bool keepSession = !sessions.exists(job.sessionFolder(), job.session) ||
                           sessions.load(job.sessionFolder(), job.session, data);
  Message user;
  user.role = "user";
  user.content = job.message;
  data.messages.push_back(std::move(user));

  // The one tool call.
  const MediaToolCall call =
      chooseMediaTool(workspace, job.message, job.model, job.contextMedia, job.mediaSettings);
  job.emit({{"type", "media_progress"}, {"status", "generating"}, {"media_type", kind}, {"tool", call.tool}});
  json result;
  // With a refusal the tool never runs; the refusal text becomes the error, so the chat reports a
  // failure.
  if (!call.refusal.empty()) {
    result = {{"error", call.refusal}};
  } else {
    const std::string text = executor.execute(call.tool, call.arguments.dump());
    // Parsed without exceptions; any output that is not JSON is wrapped as an error and counts as
    // a failure.
    result = json::parse(text, nullptr, false);
    if (result.is_discarded()) result = {{"error", text}};
  }
  // Only an object with an "error" member is a failure; an array or string result counts as
  // success and yields no URLs.
  const bool success = !(result.is_object() && result.contains("error"));
  const json urls = success ? producedUrls(result, kind) : json::array();
  job.emit({{"type", "media_done"},
            {"media_type", kind},
            {"success", success},
            {"urls", urls},
            {"result", result},
            {"prompt", job.message}});

  // The exchange in the session and on the platform.
  const std::string reply = assistantText(success, result, urls, kind);
  Message assistant;
  assistant.role = "assistant";
  assistant.content = reply;
  data.messages.push_back(std::move(assistant));
  std::string saveProblem;
  // An unreadable session is only logged. A save failure becomes the outcome unless generation
  // already failed, whose error is reported instead.
  if (!keepSession) {
    spdlog::error("[Chat] Session {} could not be read; the media chat was not saved into it", job.session);
  } else if (std::string whyNot; !sessions.save(job.sessionFolder(), job.session, data, &whyNot)) {
    spdlog::error("[Chat] Session {} could not be saved: {}", job.session, whyNot);
    saveProblem = "could not save session " + job.session + ": " + whyNot;
  }
  ChatOutcome outcome;
  if (!success) {
    const std::string error = textMember(result, "error");
    outcome = {FailureKind::Other, error.empty() ? "unknown error" : error};
  } else if (!saveProblem.empty()) {
    outcome = {FailureKind::Other, saveProblem};
  }
  // The mirror goes out after "done", with the session already free.
  outcome.afterDone = [&job, kind, reply] { mirrorMediaChat(job, kind, reply); };
  return outcome;
}

}  // namespace

bool isMediaChatModel(const std::string& model) {
  // Substring match, so the name may appear anywhere in the id.
  return model.find("deze-imagine-image") != std::string::npos ||
         model.find("deze-imagine-video") != std::string::npos;
}

std::string mediaKindOf(const std::string& model) {
  return model.find("video") != std::string::npos ? "video" : "image";
}

std::optional<std::string> mediaSourceForTool(const std::string& workspace, const std::string& url) {
  // Web and data URLs pass through unchecked; only "/uploads/" paths are resolved.
  if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("data:")) return url;
  if (!url.starts_with("/uploads/")) return std::nullopt;
  std::error_code error;
  // weakly_canonical resolves ".." and existing symlinks, so both the root and the target are
  // compared in resolved form.
  const fs::path root = fs::weakly_canonical(fs::absolute(fs::path(workspace), error) / "uploads", error);
  if (error) return std::nullopt;
  const fs::path target =
      fs::weakly_canonical(root / fs::path(url.substr(std::string("/uploads/").size())), error);
  // For example, "/uploads/../x" resolves to the workspace's "x", outside root, and gives nullopt.
  if (error || !pathWithin(target, root) || target == root) return std::nullopt;
  return target.string();
}

MediaToolCall chooseMediaTool(const std::string& workspace, const std::string& message,
                              const std::string& model, const json& contextMedia, const json& settings) {
  const std::string kind = mediaKindOf(model);
  bool attachedImage = false;
  bool attachedVideo = false;
  std::string firstUrl;
  // The type flags come from every item, but the URL comes only from the first. With items [image
  // A, video B] and a video model, the tool is edit_video fed with A.
  if (contextMedia.is_array()) {
    for (const auto& item : contextMedia) {
      const std::string type = textMember(item, "type");
      attachedImage = attachedImage || type.find("image") != std::string::npos;
      attachedVideo = attachedVideo || type.find("video") != std::string::npos;
    }
    if (!contextMedia.empty()) firstUrl = textMember(contextMedia.front(), "url");
  }

  MediaToolCall call;
  call.arguments = {{"prompt", message}, {"model", model}};
  std::string sourceKey;  // the argument that names the attached file, if any
  // A video model edits an attached video; otherwise it generates one, using an attached image as
  // its source. Duration defaults to 5, ratio to "16:9" and resolution to "720p".
  if (kind == "video") {
    if (attachedVideo) {
      call.tool = "edit_video";
      sourceKey = "video";
    } else {
      call.tool = "generate_video";
      if (attachedImage) sourceKey = "image";
    }
    call.arguments["duration"] = wholeNumberSetting(settings, "duration", 5);
    call.arguments["aspect_ratio"] = textSetting(settings, "ratio", "16:9");
    call.arguments["resolution"] = textSetting(settings, "resolution", "720p");
  } else {
    if (attachedImage) {
      call.tool = "edit_image";
      sourceKey = "image_path";
    } else {
      call.tool = "generate_image";
      // The count applies only to generation; an empty ratio or resolution is passed on when the
      // setting is absent.
      call.arguments["n"] = wholeNumberSetting(settings, "count", 1);
    }
    call.arguments["aspect_ratio"] = textSetting(settings, "ratio", "");
    call.arguments["resolution"] = textSetting(settings, "resolution", "");
  }
  // An unusable source, including a first item with no URL (empty text), sets the refusal instead
  // of an argument.
  if (!sourceKey.empty()) {
    if (auto source = mediaSourceForTool(workspace, firstUrl)) {
      call.arguments[sourceKey] = *source;
    } else {
      call.refusal = "attached media cannot be used: " + firstUrl;
    }
  }
  return call;
}

void runChatMediaWorker(MediaChatJob job) {
  // A media chat is one tool call that the stop route leaves running: only the server's
  // stop ends it, and only then is it "cancelled".
  runInChatEnvelope(job, "media chat", &job.workers->stopping(),
                    [&job](ChatTotals&) { return runMediaChat(job); });
}

}  // namespace deze
