// Schemas of the image and video tools (agent mode only).
#include "tools/ToolSchemaBuilders.h"

namespace deze::schema {
namespace {

// Shared by the three video schemas, so they all show the same model text and one edit changes it
// everywhere.
constexpr const char* kVideoModelText = "Video model (default: deze-imagine-video)";

}  // namespace

// Only "prompt" is required. The defaults and limits for the count, aspect ratio and resolution
// exist only in the description text, because param() emits just a type and a description, so the
// schema itself neither bounds "n" nor restricts the listed choices.
ToolSchema generateImageSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["prompt"] = param("string", "Text description of the image to generate");
  // The model options are written into the description, so adding a model means editing this text;
  // the models route keeps its own list of media models.
  properties["model"] =
      param("string",
            "Image model (default: deze-imagine-image). Options: deze-imagine-image, deze-imagine-image-pro");
  properties["n"] = param("integer", "Number of images (default: 1, max: 10)");
  properties["aspect_ratio"] =
      param("string", "Aspect ratio: 1:1, 16:9, 9:16, 4:3, 3:4, 3:2, 2:3, auto (default: auto)");
  properties["resolution"] = param("string", "Resolution: 1k or 2k (default: 1k)");
  return makeTool(name,
                  "Generate an image from a text prompt using xAI's image generation API. Returns "
                  "the local file path and web-servable URL.",
                  properties, {"prompt"});
}

// Both "prompt" and "image_path" are required, and they appear in that order in the emitted
// "required" array.
ToolSchema editImageSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["prompt"] = param("string", "Text description of the edit to apply");
  properties["image_path"] = param("string", "Path to the source image to edit");
  properties["model"] = param("string", "Image model (default: deze-imagine-image)");
  return makeTool(
      name,
      "Edit an existing image with a text prompt. Provide the source image path and describe the changes.",
      properties, {"prompt", "image_path"});
}

ToolSchema generateVideoSchema(const std::string& name) {
  // The item schema of reference_images is an object whose one property is a "url" string. It is
  // built first because arrayParam embeds it as "items".
  nlohmann::json itemProperties = nlohmann::json::object();
  itemProperties["url"] = param("string", "URL of a reference image");
  nlohmann::json referenceItem = nlohmann::json::object();
  referenceItem["type"] = "object";
  referenceItem["properties"] = itemProperties;

  nlohmann::json properties = nlohmann::json::object();
  properties["prompt"] = param("string", "Text description of the video to generate");
  properties["model"] = param("string", kVideoModelText);
  // The 1-15 range and the 5-second default are description text only; the schema declares an
  // integer with no bounds.
  properties["duration"] = param("integer", "Duration in seconds, 1-15 (default: 5)");
  properties["aspect_ratio"] = param("string", "Aspect ratio, e.g. 16:9, 9:16, 1:1 (default: 16:9)");
  properties["resolution"] = param("string", "Resolution: 480p or 720p (default: 720p)");
  // One plain string carries either a URL or a path, and the schema gives both the same type.
  properties["image"] =
      param("string", "Optional source image URL or path for image-to-video (animates the image)");
  properties["reference_images"] =
      arrayParam("Optional reference image URLs to guide style/content", referenceItem);
  return makeTool(name,
                  "Generate a video from a text prompt. Optionally provide an image to animate "
                  "(image-to-video) or reference images for style guidance. Async, may take 1-3 "
                  "minutes.",
                  properties, {"prompt"});
}

// Requires both prompt and video. The 8.7-second input limit appears only in the tool description,
// so the schema does not check it.
ToolSchema editVideoSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["prompt"] = param("string", "Text description of the edit to apply to the video");
  properties["video"] = param("string", "Source video URL or workspace-relative path");
  properties["model"] = param("string", kVideoModelText);
  return makeTool(name,
                  "Edit an existing video with a text prompt. The model preserves the scene and "
                  "modifies only what you describe. Max input: 8.7 seconds. Async.",
                  properties, {"prompt", "video"});
}

// Only prompt and video are required. Duration is optional and, per the description, is added to
// the source video's length.
ToolSchema extendVideoSchema(const std::string& name) {
  nlohmann::json properties = nlohmann::json::object();
  properties["prompt"] = param("string", "Text describing what should happen next in the video");
  properties["video"] = param("string", "Source video URL or workspace-relative path to extend");
  properties["duration"] = param("integer", "Duration of the extension in seconds (default: 5)");
  properties["model"] = param("string", kVideoModelText);
  return makeTool(name,
                  "Extend an existing video by appending new generated content that continues from "
                  "the last frame. The extension duration is added to the original.",
                  properties, {"prompt", "video"});
}

}  // namespace deze::schema
