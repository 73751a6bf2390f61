#include "core/HttpClient.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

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

// Idle handles kept for reuse; each keeps its open connections, so the next request to
// the same server skips the connect and the TLS handshake.
constexpr std::size_t kMaxIdleHandles = 16;

// "scheme://host:port" of a URL, the part that decides which connections can serve it.
std::string originOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto end = url.find_first_of("/?#", scheme + 3);
  return end == std::string::npos ? url : url.substr(0, end);
}

// Easy handles whose transfers have ended, by origin, newest last. A handle is used by
// one thread at a time: it is taken out while a transfer runs and put back reset.
class HandlePool {
 public:
  static HandlePool& instance() {
    // Never destroyed: handles must not be freed after libcurl's global clean-up.
    static HandlePool* pool = new HandlePool;
    return *pool;
  }

  CurlHandle acquire(const std::string& origin) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->first != origin) continue;
        CurlHandle handle = std::move(it->second);
        idle_.erase(std::next(it).base());
        return handle;
      }
    }
    return CurlHandle(curl_easy_init());
  }

  void release(std::string origin, CurlHandle handle) {
    curl_easy_reset(handle.get());  // options go, open connections stay
    CurlHandle evicted;
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() >= kMaxIdleHandles) {
      evicted = std::move(idle_.front().second);
      idle_.pop_front();
    }
    idle_.emplace_back(std::move(origin), std::move(handle));
  }

  void clear() {
    std::deque<std::pair<std::string, CurlHandle>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(idle_);
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, CurlHandle>> idle_;
};

// Returns the handle to the pool when the transfer is over, whichever way it ended.
class PooledHandle {
 public:
  explicit PooledHandle(std::string origin)
      : origin_(std::move(origin)), handle_(HandlePool::instance().acquire(origin_)) {}
  ~PooledHandle() {
    if (handle_) HandlePool::instance().release(std::move(origin_), std::move(handle_));
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handle_.get(); }

 private:
  std::string origin_;
  CurlHandle handle_;
};

// libcurl's words for a dropped connection name the mechanism ("Transferred a partial
// file"), not what happened.
std::string transferErrorText(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE: return "The connection was closed before the whole answer arrived";
    case CURLE_GOT_NOTHING: return "The server closed the connection without answering";
    case CURLE_RECV_ERROR: return "The connection was lost while receiving the answer";
    case CURLE_SEND_ERROR: return "The connection was lost while sending the request";
    default: return curl_easy_strerror(code);
  }
}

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
  PooledHandle handle(originOf(request.url));
  if (!handle.get()) {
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
                                             : transferErrorText(code);
    return response;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  return response;
}

void closeIdleHttpConnections() { HandlePool::instance().clear(); }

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
