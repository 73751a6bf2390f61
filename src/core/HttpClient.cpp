#include "core/HttpClient.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace deze {
namespace {

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

struct TransferState {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  std::string failure;  // set when onData threw
  bool stoppedByCaller = false;
};

std::size_t writeToState(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* state = static_cast<TransferState*>(userdata);
  const std::size_t bytes = size * count;
  if (!state->request->onData) {
    state->response->body.append(data, bytes);
    return bytes;
  }
  // No exception may cross libcurl's C frames: catch, remember, abort.
  try {
    if (state->request->onData(std::string_view(data, bytes))) return bytes;
  } catch (const std::exception& e) {
    state->failure = e.what();
  } catch (...) {
    state->failure = "unknown error in the data handler";
  }
  state->stoppedByCaller = true;
  return 0;
}

int progressCheck(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<TransferState*>(userdata);
  const std::atomic<bool>* flag = state->request->cancelFlag;
  if (flag && flag->load()) {
    state->stoppedByCaller = true;
    return 1;
  }
  return 0;
}

bool headersAreSafe(const std::vector<std::string>& headers) {
  for (const auto& line : headers) {
    if (!isSafeHeaderValue(line)) return false;
  }
  return true;
}

}  // namespace

std::size_t curlWriteCb(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

bool isSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpResponse httpPerform(const HttpRequest& request) {
  HttpResponse response;
  if (!headersAreSafe(request.headers)) {
    response.error = "header value holds a line break or NUL";
    return response;
  }
  CurlHandle handle(curl_easy_init());
  if (!handle) {
    response.error = "curl_easy_init failed";
    return response;
  }
  CURL* curl = handle.get();
  TransferState state{&request, &response, {}, false};

  CurlList headers;
  for (const auto& line : request.headers) {
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (!extended) {
      response.error = "out of memory building headers";
      return response;
    }
    headers.release();
    headers.reset(extended);
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToState);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  if (request.timeoutSeconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
  if (request.connectTimeoutSeconds > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
  }
  if (request.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.maxRedirects);
  }
  if (request.cancelFlag) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCheck);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  }
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode code = curl_easy_perform(curl);
  char* contentType = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    response.contentType = contentType;
  }
  char* effectiveUrl = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK && effectiveUrl) {
    response.effectiveUrl = effectiveUrl;
  }
  if (code != CURLE_OK) {
    response.cancelled = state.stoppedByCaller;
    response.error = !state.failure.empty()  ? state.failure
                     : state.stoppedByCaller ? std::string("cancelled")
                                             : std::string(curl_easy_strerror(code));
    return response;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  return response;
}

std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string xaiBaseUrl() {
  const char* value = std::getenv("XAI_BASE_URL");
  if (value && *value) return value;
  return "https://api.x.ai";
}

}  // namespace deze
