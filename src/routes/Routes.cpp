#include "routes/Routes.h"

#include <memory>
#include <utility>

namespace deze {

namespace {

// The chats' state of one server: the context holds it for its whole life and stops
// every text chat first when the server stops.
ChatState& makeChatState(ServerContext& context) {
  auto chats = std::make_shared<ChatState>();
  context.addShutdownStep([chats] { chats->stops().stopAll(); });
  return *chats;
}

}  // namespace

RouteBuilder routesOf(PlatformState& platform, std::vector<RouteFileInstaller> files) {
  // Files add their handlers by name in any order; the table fixes the matching order.
  return [files = std::move(files), &platform](ServerContext& context) {
    ChatState& chats = makeChatState(context);
    RouteTable table;
    for (const RouteFileInstaller& file : files) file(table, context, platform, chats);
    return inMatchingOrder(std::move(table));
  };
}

RouteBuilder chatAndLinkRoutes(PlatformState& platform, const std::vector<RouteFileInstaller>& extra) {
  std::vector<RouteFileInstaller> files{addChatRoutes, addUsageRoutes, addAccountRoutes, addNodeRoutes};
  files.insert(files.end(), extra.begin(), extra.end());
  return routesOf(platform, std::move(files));
}

RouteBuilder allRoutes(PlatformState& platform) {
  return chatAndLinkRoutes(platform, {addFileRoutes, addMediaRoutes, addToolRoutes, addSessionRoutes,
                                      addStatusRoutes, addSettingsRoutes, addPageRoutes});
}

}  // namespace deze
