#pragma once
// The web client: one HTML document with its style sheet and script inline, joined at
// build time from the files of src/web/page and compiled into the program, together
// with its brotli and gzip forms (compressed once, by the build).

#include <string_view>

namespace deze {

// The whole document (UTF-8). Valid for the life of the process, like the others.
std::string_view embeddedPage();
// The document compressed with brotli (quality 11) and with gzip (level 9).
std::string_view embeddedPageBrotli();
std::string_view embeddedPageGzip();
// A digest of the document's bytes: another page gives another version (for ETags).
std::string_view embeddedPageVersion();

}  // namespace deze
