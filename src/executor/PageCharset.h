#pragma once
// The character set of a fetched page, and its text turned into UTF-8 piece by piece
// as it arrives. A page names its character set in its Content-Type ("charset=..."),
// with a byte order mark, or, an HTML or untyped page, in a <meta> element near its
// start; without any of them, or with a <meta> label not known here, it is read as
// UTF-8 (bytes that are no UTF-8 are left for the caller to replace).

#include <cstddef>
#include <string>
#include <string_view>

namespace deze {

class PageDecoder {
 public:
  // The answer's Content-Type ("" when none came); called before the first piece.
  void start(std::string_view contentType);

  // Appends the UTF-8 text of the next bytes to `out`. False, with nothing more read,
  // when the page's character set is not one read here (refusal() says which).
  bool feed(std::string_view bytes, std::string& out);

  // The end of the page: what is held back (the start before the set was known, half a
  // UTF-16 unit) goes out. False as for feed.
  bool finish(std::string& out);

  // Why the page could not be read as text; empty while it could.
  const std::string& refusal() const { return refusal_; }

 private:
  enum class Charset { Unknown, Utf8, Windows1252, Utf16Le, Utf16Be };

  bool choose(std::string& out);
  void decode(std::string_view bytes, std::string& out);
  void decodeUtf16(std::string_view bytes, std::string& out);
  void appendUnit(char32_t unit, std::string& out);

  std::string declared_;  // the label of the Content-Type's charset, lower-case
  bool sniffs_ = true;    // an HTML or untyped page: its <meta> may name its character set
  Charset charset_ = Charset::Unknown;
  std::string start_;  // the first bytes, held until the character set is known
  std::string carry_;  // the first byte of a UTF-16 unit whose second has not come
  char32_t highSurrogate_ = 0;
  std::string refusal_;
};

}  // namespace deze
