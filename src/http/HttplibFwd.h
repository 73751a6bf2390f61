#pragma once
// The HTTP library's request, response and stream sink, declared for headers that only
// pass them by reference: the library's header (large, with <regex>) is then compiled
// only where their members are used.

namespace httplib {
struct Request;
struct Response;
class DataSink;
class ContentReader;
}  // namespace httplib
