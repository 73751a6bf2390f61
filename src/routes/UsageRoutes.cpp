// The token counters since start and the usage ledger's history.

#include <nlohmann/json.hpp>

#include "chat/ChatState.h"
#include "chat/UsageLedger.h"
#include "http/JsonReply.h"
#include "records/Clock.h"
#include "routes/Routes.h"

namespace deze {

void addUsageRoutes(RouteTable& routes, ServerContext& /*context*/, PlatformState& /*platform*/,
                    ChatState& chats) {
  // GET /api/tokens/usage: the live counters of every chat since start.
  routes[RouteId::TokensUsage] = [&chats](const IncomingRequest&, HttpReply& res) {
    const TokenCounters::Snapshot counts = chats.tokens().snapshot();
    replyJson(res, 200,
              {{"session_completion_tokens", counts.completion},
               {"session_completion_tokens_platform", counts.completionPlatform},
               {"session_completion_tokens_xai", counts.completionXai},
               {"session_prompt_tokens", counts.prompt},
               {"session_prompt_tokens_platform", counts.promptPlatform},
               {"session_prompt_tokens_xai", counts.promptXai},
               {"session_total", counts.total()}});
  };
  // GET /api/usage/history[?days=N]: ledger records of the last N days (30 by default).
  routes[RouteId::UsageHistory] = [](const IncomingRequest& req, HttpReply& res) {
    const int days =
        req.hasParam("days") ? parseHistoryDays(req.paramValue("days")) : kDefaultUsageHistoryDays;
    replyJsonText(res, 200, usageHistoryText(days, unixSeconds()));
  };
}

}  // namespace deze
