#pragma once
// A reply as it goes out on its connection: the status line and header fields (the
// framing ones are the writer's: Content-Length, or chunked coding for an event stream,
// and "Connection: close" when the connection closes after it), then its body.

#include <atomic>

#include "http/HttpReply.h"
#include "http/SocketIo.h"

namespace deze {

enum class ReplyBody { Send, Omit };  // Omit: the answer to a HEAD request

// Writes `reply`; an event stream is written until its producer ends or the server
// stops. False when the connection failed or a body came out short: it must be closed.
bool writeReply(SocketIo& io, const HttpReply& reply, ReplyBody body, const std::atomic<bool>& stopping);

// The bytes of a bodiless answer of `status` that closes the connection (for requests
// whose head could not be read).
std::string closingAnswer(int status);

}  // namespace deze
