#include <httplib.h>
#include <string_view>

#include "routes/Routes.h"
#include "web/EmbeddedPage.h"

namespace deze {

namespace {

void servePage(httplib::Response& res) {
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
