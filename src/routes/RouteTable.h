#pragma once
// The application's routes by name, and the table that fixes their matching order: a
// request is answered by the first route of its method whose pattern matches the whole
// path. Route files add their handlers under these names; the catch-all page route
// takes every GET path that no earlier route takes, so it stays last.

#include <map>

#include "http/Route.h"

namespace deze {

enum class RouteId {
  Page,
  Status,
  Models,
  AuthMe,
  AuthConnect,
  AuthDisconnect,
  ChatStop,
  Chat,
  FilesTree,
  FilesRead,
  FilesWrite,
  Upload,
  UploadedFile,
  Assets,
  RelayRequest,
  NodeAssets,
  Tools,
  ToolGenerate,
  ToolTest,
  ToolMock,
  ToolDelete,
  Sessions,
  SessionRead,
  SessionDelete,
  TokensBalance,
  TokensUsage,
  UsageHistory,
  Settings,
  SettingsWorkspace,
  Servers,
  Nodes,
  ServersSubscribe,
  Plans,
  NodeRename,
  Logs,
  LogsClear,
  FilesList,
  NodeSettings,
  PageFallback,
};

struct RouteEntry {
  RouteId id;
  RouteMethod method;
  const char* pattern;
};

// In matching order.
inline constexpr RouteEntry kRouteTable[] = {
    {RouteId::Page, RouteMethod::Get, "/"},
    {RouteId::Status, RouteMethod::Get, "/api/status"},
    {RouteId::Models, RouteMethod::Get, "/api/models"},
    {RouteId::AuthMe, RouteMethod::Get, "/api/auth/me"},
    {RouteId::AuthConnect, RouteMethod::Post, "/api/auth/connect"},
    {RouteId::AuthDisconnect, RouteMethod::Post, "/api/auth/disconnect"},
    {RouteId::ChatStop, RouteMethod::Post, "/api/chat/stop"},
    {RouteId::Chat, RouteMethod::Post, "/api/chat"},
    {RouteId::FilesTree, RouteMethod::Get, "/api/files/tree"},
    {RouteId::FilesRead, RouteMethod::Get, "/api/files/read"},
    {RouteId::FilesWrite, RouteMethod::Post, "/api/files/write"},
    {RouteId::Upload, RouteMethod::Post, "/api/upload"},
    {RouteId::UploadedFile, RouteMethod::Get, "/uploads/(.+)"},
    {RouteId::Assets, RouteMethod::Get, "/api/assets"},
    {RouteId::RelayRequest, RouteMethod::Post, "/api/nodes/relay-request"},
    {RouteId::NodeAssets, RouteMethod::Get, "/api/nodes/([^/]+)/assets"},
    {RouteId::Tools, RouteMethod::Get, "/api/tools"},
    {RouteId::ToolGenerate, RouteMethod::Post, "/api/tools/generate"},
    {RouteId::ToolTest, RouteMethod::Post, "/api/tools/test"},
    {RouteId::ToolMock, RouteMethod::Post, "/api/tools/mock"},
    {RouteId::ToolDelete, RouteMethod::Delete, "/api/tools/([^/]+)"},
    {RouteId::Sessions, RouteMethod::Get, "/api/sessions"},
    {RouteId::SessionRead, RouteMethod::Get, "/api/sessions/(.+)"},
    {RouteId::SessionDelete, RouteMethod::Delete, "/api/sessions/(.+)"},
    {RouteId::TokensBalance, RouteMethod::Get, "/api/tokens/balance"},
    {RouteId::TokensUsage, RouteMethod::Get, "/api/tokens/usage"},
    {RouteId::UsageHistory, RouteMethod::Get, "/api/usage/history"},
    {RouteId::Settings, RouteMethod::Post, "/api/settings"},
    {RouteId::SettingsWorkspace, RouteMethod::Post, "/api/settings/workspace"},
    {RouteId::Servers, RouteMethod::Get, "/api/servers"},
    {RouteId::Nodes, RouteMethod::Get, "/api/nodes"},
    {RouteId::ServersSubscribe, RouteMethod::Post, "/api/servers/subscribe"},
    {RouteId::Plans, RouteMethod::Get, "/api/plans"},
    {RouteId::NodeRename, RouteMethod::Post, "/api/nodes/rename"},
    {RouteId::Logs, RouteMethod::Get, "/api/logs"},
    {RouteId::LogsClear, RouteMethod::Post, "/api/logs/clear"},
    {RouteId::FilesList, RouteMethod::Get, "/api/files/list"},
    {RouteId::NodeSettings, RouteMethod::Get, "/api/node-settings"},
    {RouteId::PageFallback, RouteMethod::Get, "/.+"},
};

// The routes that serve a file, and so answer byte ranges.
inline constexpr bool servesByteRanges(RouteId id) { return id == RouteId::UploadedFile; }

// Route name -> handler. A route whose body is read by its handler is added to
// `bodyStreams` instead.
struct RouteTable : std::map<RouteId, RouteHandler> {
  std::map<RouteId, RouteHandler> bodyStreams;
};

// The handlers of `table` in the order of kRouteTable, each with its method and
// pattern; routes without a handler are left out.
RouteList inMatchingOrder(RouteTable table);

}  // namespace deze
