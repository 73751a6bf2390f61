#include <httplib.h>

#include <string>
#include <string_view>

#include "routes/Routes.h"
#include "web/EmbeddedPage.h"

namespace deze {

namespace {

#include <httplib.h>

#include <string>
#include <string_view>

}

}  // namespace

void addPageRoutes(RouteTable& routes, ServerContext& /*context*/) {
  routes[RouteId::Page] = servePage;
  // Every GET path no other route takes. Below "/api/" an unknown path is an API
  // call, not a page: it gets an empty 200 instead of the HTML.
  routes[RouteId::PageFallback] = [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.size() > 4 && req.path.compare(0, 5, "/api/") == 0) return;
    servePage(req, res);
  };
}

}  // namespace deze
