#pragma once
// A whole reply turned into the byte ranges a request asks for.

#include "http/HttpReply.h"
#include "http/IncomingRequest.h"

namespace deze {

// Applies the request's one Range header to a 200 reply with a body (held or written):
// one range gives a 206 with its Content-Range, several a multipart/byteranges body
// with the right total in every part, none in the body a 416 with "bytes */size". A
// Range that cannot be read, more than one Range field, or more ranges than
// kMostByteRanges leave the reply whole.
void applyByteRanges(const IncomingRequest& request, HttpReply& reply);

}  // namespace deze
