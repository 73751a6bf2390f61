#pragma once
// A reply as it goes out on its connection: the status line and header fields (the
// framing ones are the writer's: Content-Length, or chunked coding for an event stream
// to an HTTP/1.1 client; "Connection: close" when the connection closes after it, and
// "Connection: keep-alive" when an HTTP/1.0 connection is kept), then its body.

#include "http/HttpReply.h"
#include "http/SocketIo.h"

namespace deze {

enum class ReplyBody { Send, Omit };  // Omit: the answer to a HEAD request

// What of the request decides the framing.
struct ReplyFraming {
  ReplyBody body = ReplyBody::Send;
  int versionMinor = 1;  // HTTP/1.0 knows no chunked coding
};

// Writes `reply`; an event stream is written until its producer ends or the server
// stops. To an HTTP/1.0 client it goes out as it is, ended by the close of the
// connection, which the caller must then close (reply.closeConnection). False when the
// connection failed or a body came out short: it must be closed.
bool writeReply(SocketIo& io, const HttpReply& reply, const ReplyFraming& framing);

// The bytes of a bodiless answer of `status` that closes the connection (for requests
// whose head could not be read).
std::string closingAnswer(int status);

}  // namespace deze
