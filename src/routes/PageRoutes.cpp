#include <httplib.h>
#include <string_view>

#include "routes/Routes.h"
#include "web/EmbeddedPage.h"

namespace deze {

namespace {

// The page is one document with its own inline script and style and no outside assets:
// nothing else may run in it, it talks only to this server, and no other site may frame it.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src * data: blob:; "
    "media-src * data: blob:; connect-src 'self'; font-src 'self' data:; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

void servePage(httplib::Response& res) {
  res.set_header("Content-Security-Policy", kPagePolicy);
  res.set_header("X-Frame-Options", "DENY");
  const std::string_view page = embeddedPage();
  res.set_content(page.data(), page.size(), "text/html");
}

}  // namespace

void addPageRoutes(RouteTable& routes, ServerContext& /*context*/) {
  routes[RouteId::Page] = [](const httplib::Request&, httplib::Response& res) { servePage(res); };
  // Every GET path no other route takes. Below "/api/" an unknown path is an API
  // call, not a page: it gets an empty 200 instead of the HTML.
  routes[RouteId::PageFallback] = [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.size() > 4 && req.path.compare(0, 5, "/api/") == 0) return;
    servePage(res);
  };
}

}  // namespace deze
