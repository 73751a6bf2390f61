
#include <string>
#include <string_view>

#include "http/ResponseCompression.h"
#include "routes/Routes.h"
#include "web/EmbeddedPage.h"

namespace deze {

namespace {

// One form of the page as it goes out.
struct PageForm {
  std::string_view bytes;
  const char* encoding;  // nullptr for the document itself
  std::string etag;
};

// The smallest form the client takes; each form has its own tag, as a strong ETag must.
PageForm choosePageForm(const std::string& offered) {
  const std::string version(embeddedPageVersion());
  if (acceptsEncoding(offered, "br")) return {embeddedPageBrotli(), "br", "\"" + version + "-br\""};
  if (acceptsEncoding(offered, "gzip")) return {embeddedPageGzip(), "gzip", "\"" + version + "-gz\""};
  return {embeddedPage(), nullptr, "\"" + version + "\""};
}

// Whether If-None-Match names this page's version (any of its forms, weak or strong).
bool clientHoldsPage(const IncomingRequest& req) {
  if (!req.hasHeader("If-None-Match")) return false;
  const std::string tags = req.headerValue("If-None-Match");
  if (tags.find('*') != std::string::npos) return true;
  return tags.find("\"" + std::string(embeddedPageVersion())) != std::string::npos;
}

// The page, compressed at build time; a reload of an unchanged page is a 304.
// The page is one document with its own inline script and style and no outside assets:
// nothing else may run in it, it talks only to this server, and no other site may frame it.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src * data: blob:; "
    "media-src * data: blob:; connect-src 'self'; font-src 'self' data:; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

void servePage(const IncomingRequest& req, HttpReply& res) {
  res.setHeader("Content-Security-Policy", kPagePolicy);
  res.setHeader("X-Frame-Options", "DENY");
  const PageForm form = choosePageForm(offeredEncodings(req));
  res.setHeader("ETag", form.etag);
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Vary", "Accept-Encoding");
  if (clientHoldsPage(req)) {
    res.status = 304;
    return;
  }
  if (form.encoding) res.setHeader("Content-Encoding", form.encoding);
  res.setContent(std::string(form.bytes), "text/html");
}

}  // namespace

void addPageRoutes(RouteTable& routes, ServerContext& /*context*/, PlatformState& /*platform*/, ChatState&) {
  routes[RouteId::Page] = servePage;
  // Every GET path no other route takes. Below "/api/" an unknown path is an API
  // call, not a page: it gets an empty 200 instead of the HTML.
  routes[RouteId::PageFallback] = [](const IncomingRequest& req, HttpReply& res) {
    if (req.path.size() > 4 && req.path.compare(0, 5, "/api/") == 0) return;
    servePage(req, res);
  };
}

}  // namespace deze
