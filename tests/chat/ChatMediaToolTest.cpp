/*
 * Checks chooseMediaTool, which turns a media model name, the chat's attachments and its settings
 * into one tool call (generate or edit, image or video) with its argument object, or into a
 * refusal. It also checks mediaSourceForTool, which maps an attachment URL to a source a tool may
 * read. A table of cases runs through one loop that adds the prompt and model to each expected
 * argument object. A second test links a folder inside uploads to the filesystem root, to show
 * that a path resolving outside the uploads folder comes back empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "chat/MediaWorker.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using nlohmann::json;

TEST(ChatMediaToolTest, ModelAttachmentsAndSettingsChooseTheToolAndItsArguments) {
  test::TempDir tmp;
  // The expected paths below are ws plus the upload URL, compared as strings, so ws is taken in
  // its resolved form.
  const std::string ws = std::filesystem::canonical(tmp.path()).string();
  // Only the folder is made and no upload file is written, yet the upload cases still expect a
  // mapped path.
  std::filesystem::create_directories(ws + "/uploads/reveruroz-media");
  const std::string upload = "/uploads/reveruroz-media/upload_img_0a1b2c3d.png";
  struct Case {
    const char* name;
    std::string model;
    json context;
    json settings;
    std::string tool;
    json arguments;  // without "prompt" and "model"; null when refused
  };
  // Defaults read from these cases: an image call gets n 1 with empty ratio and resolution, and a
  // video call gets duration 5, 16:9 and 720p. Numeric text such as "2" or "10" is read as a
  // number, and text that isn't a number or a value of the wrong JSON type falls back to the
  // default. A duration of 7.9 becomes 7. An attached image turns an image model to edit_image and
  // a video model to image-to-video generation, and a type such as "image/png" counts as an image.
  const std::vector<Case> cases = {
      {"image, nothing attached",
       "deze-imagine-image",
       json::array(),
       nullptr,
       "generate_image",
       {{"n", 1}, {"aspect_ratio", ""}, {"resolution", ""}}},
      {"image, count as text",
       "deze-imagine-image",
       json::array(),
       {{"count", "2"}, {"ratio", "1:1"}},
       "generate_image",
       {{"n", 2}, {"aspect_ratio", "1:1"}, {"resolution", ""}}},
      {"image, settings of the wrong type",
       "deze-imagine-image",
       json::array(),
       {{"count", "two"}, {"ratio", 3}, {"resolution", true}},
       "generate_image",
       {{"n", 1}, {"aspect_ratio", ""}, {"resolution", ""}}},
      {"video, duration as text",
       "deze-imagine-video",
       json::array(),
       {{"duration", "10"}, {"ratio", "9:16"}},
       "generate_video",
       {{"duration", 10}, {"aspect_ratio", "9:16"}, {"resolution", "720p"}}},
      {"video, duration with a fraction",
       "deze-imagine-video",
       json::array(),
       {{"duration", 7.9}},
       "generate_video",
       {{"duration", 7}, {"aspect_ratio", "16:9"}, {"resolution", "720p"}}},
      {"image attached to an image model",
       "deze-imagine-image-pro",
       json::array({{{"type", "image"}, {"url", upload}}}),
       nullptr,
       "edit_image",
       {{"image_path", ws + upload}, {"aspect_ratio", ""}, {"resolution", ""}}},
      {"web image attached",
       "deze-imagine-image",
       json::array({{{"type", "image/png"}, {"url", "https://x.test/a.png"}}}),
       nullptr,
       "edit_image",
       {{"image_path", "https://x.test/a.png"}, {"aspect_ratio", ""}, {"resolution", ""}}},
      {"image attached to a video model",
       "deze-imagine-video",
       json::array({{{"type", "image"}, {"url", upload}}}),
       nullptr,
       "generate_video",
       {{"image", ws + upload}, {"duration", 5}, {"aspect_ratio", "16:9"}, {"resolution", "720p"}}},
      {"video attached, upload mapped",
       "deze-imagine-video",
       json::array({{{"type", "video"}, {"url", "/uploads/reveruroz-media/upload_vid_00000000.mp4"}}}),
       nullptr,
       "edit_video",
       {{"video", ws + "/uploads/reveruroz-media/upload_vid_00000000.mp4"},
        {"duration", 5},
        {"aspect_ratio", "16:9"},
        {"resolution", "720p"}}},
      {"video wins over an image",
       "deze-imagine-video",
       json::array(
           {{{"type", "image"}, {"url", "https://x.test/i.png"}}, {{"type", "video"}, {"url", "/x"}}}),
       nullptr,
       "edit_video",
       {{"video", "https://x.test/i.png"},
        {"duration", 5},
        {"aspect_ratio", "16:9"},
        {"resolution", "720p"}}},
      {"climbing out of uploads", "deze-imagine-image",
       json::array({{{"type", "image"}, {"url", "/uploads/../secret.png"}}}), nullptr, "edit_image", nullptr},
      {"an absolute path", "deze-imagine-video", json::array({{{"type", "video"}, {"url", "/etc/passwd"}}}),
       nullptr, "edit_video", nullptr},
      {"a sibling of uploads", "deze-imagine-image",
       json::array({{{"type", "image"}, {"url", "/uploads/../uploads2/a.png"}}}), nullptr, "edit_image",
       nullptr},
  };
  for (const Case& c : cases) {
    const MediaToolCall call = chooseMediaTool(ws, "a red fox", c.model, c.context, c.settings);
    EXPECT_EQ(call.tool, c.tool) << c.name;
    // A null argument object marks a refused case: the tool is still checked above, but only a
    // non-empty refusal is required. The refused sources leave uploads by "..", name an absolute
    // path elsewhere, or reach a sibling folder whose name only begins with uploads.
    if (c.arguments.is_null()) {
      EXPECT_FALSE(call.refusal.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(call.refusal, "") << c.name;
    // Prompt and model are in every accepted argument object, so they are added here rather than
    // in each case.
    json expected = c.arguments;
    expected["prompt"] = "a red fox";
    expected["model"] = c.model;
    EXPECT_EQ(call.arguments, expected) << c.name;
  }
}

TEST(ChatMediaToolTest, UploadsLinkedOutsideTheFolderAreRefused) {
  test::TempDir tmp;
  const std::string ws = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(ws + "/uploads");
  // The text /uploads/root/etc/passwd stays under uploads, but through this link it resolves
  // outside the folder, so it must be refused.
  std::filesystem::create_directory_symlink("/", ws + "/uploads/root");
  EXPECT_FALSE(mediaSourceForTool(ws, "/uploads/root/etc/passwd"));
  // The bare folder and an empty URL name no file and are refused too, while a data URL is passed
  // through unchanged.
  EXPECT_FALSE(mediaSourceForTool(ws, "/uploads/"));
  EXPECT_FALSE(mediaSourceForTool(ws, ""));
  EXPECT_EQ(mediaSourceForTool(ws, "data:image/png;base64,AA"), "data:image/png;base64,AA");
}

}  // namespace
}  // namespace deze
