// The program entry only forwards to the application library.
#include <curl/curl.h>

#include "app/CommandLine.h"

int main(int argc, char** argv) {
  // libcurl must be initialised once before any thread creates a handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int code = deze::runCommandLine(argc, argv);
  curl_global_cleanup();
  return code;
}
