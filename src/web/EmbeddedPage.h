#pragma once
// The web client: one HTML document with its style sheet and script inline, joined at
// build time from the files of src/web/page and compiled into the program.

#include <string_view>

namespace deze {

// The whole document (UTF-8). Valid for the life of the process.
std::string_view embeddedPage();

}  // namespace deze
