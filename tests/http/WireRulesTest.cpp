// The framing rules the server adds to its parser's, as plain text in and verdicts out.

#include "http/WireRules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace deze {
namespace {

// Adds each pair in order, so a repeated name becomes separate fields, as it would on the wire.
HttpHeaders headersOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  HttpHeaders headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

TEST(WireRulesTest, TransferCodingsOtherThanOnePlainChunkedAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    int refusal;
  };
  // 0 means accepted. 400 is for malformed or repeated chunked, including an empty value or
  // element, and 501 is for a coding that is not implemented, such as gzip or identity. Field
  // names match in any case and blanks around the coding are ignored.
  const Case cases[] = {
      {"None", {}, 0},
      {"Chunked", {{"Transfer-Encoding", "chunked"}}, 0},
      {"ChunkedAnyCase", {{"transfer-encoding", "ChUnKeD"}}, 0},
      {"ChunkedTwiceInOneField", {{"Transfer-Encoding", "chunked, chunked"}}, 400},
      {"ChunkedInTwoFields", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400},
      {"Empty", {{"Transfer-Encoding", ""}}, 400},
      {"EmptyElement", {{"Transfer-Encoding", "chunked,"}}, 400},
      {"Gzip", {{"Transfer-Encoding", "gzip, chunked"}}, 501},
      {"Identity", {{"Transfer-Encoding", "identity"}}, 501},
      {"ChunkedWithBlanks", {{"Transfer-Encoding", " chunked\t"}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(transferCodingRefusal(headersOf(c.fields)), c.refusal) << c.name;
}

TEST(WireRulesTest, ConnectionFieldsAndTheVersionDecideWhetherTheConnectionIsKept) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    int versionMinor;
    bool kept;
  };
  // HTTP/1.1 keeps the connection by default, and HTTP/1.0 closes it unless Keep-Alive is named. A
  // close token in any field or case wins over keep-alive, and an unrelated token leaves 1.0
  // closed.
  const Case cases[] = {
      {"Http11Default", {}, 1, true},
      {"Http10Default", {}, 0, false},
      {"Http10KeepAlive", {{"Connection", "Keep-Alive"}}, 0, true},
      {"Http11Close", {{"Connection", "close"}}, 1, false},
      {"CloseAmongOthers", {{"Connection", "keep-alive, CLOSE"}}, 1, false},
      {"CloseInASecondField", {{"Connection", "keep-alive"}, {"Connection", "close"}}, 0, false},
      {"OtherToken", {{"Connection", "upgrade"}}, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(keepsAlive(headersOf(c.fields), c.versionMinor), c.kept) << c.name;
}

TEST(WireRulesTest, FoldedLinesAreFoundUpToTheEmptyLineOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool folded;
  };
  // A line starting with a space or tab counts as a fold only before the empty line that ends the
  // head. A head with no empty line yet is searched to its end. Text starting with CRLF is read as
  // trailers, where a fold still counts.
  const Case cases[] = {
      {"Plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"SpaceFold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", true},
      {"TabFold", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", true},
      {"BlankInTheBodyAfterTheHead", "POST / HTTP/1.1\r\nHost: a\r\n\r\n\r\n b", false},
      {"UnfinishedHeadFolds", "GET / HTTP/1.1\r\nX: a\r\n b", true},
      {"TrailerFold", "\r\nX: a\r\n b\r\n\r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(foldsBeforeEmptyLine(c.text), c.folded) << c.name;
}

TEST(WireRulesTest, ChunkExtensionsAndTargetsHoldOnlyWhatTheGrammarAllows) {
  struct Case {
    const char* name;
    std::string text;
    bool wellFormed;
  };
  // An extension must begin with ';' after optional blanks, and may hold no control byte, bare
  // line feed, or byte above 127.
  const Case extensions[] = {
      {"None", "", true},
      {"One", ";name=value", true},
      {"BlankBefore", " \t;name", true},
      {"NoSemicolon", "name", false},
      {"OnlyBlanks", "  ", false},
      {"ControlByte", ";a\x01", false},
      {"BareLineFeed", ";a\nb", false},
      {"PastAscii", ";a\xc3\xa9", false},
  };
  for (const Case& c : extensions) EXPECT_EQ(chunkExtensionsWellFormed(c.text), c.wellFormed) << c.name;
  // Targets may hold only visible ASCII, so a space, tab, DEL or byte above 127 makes them
  // malformed.
  const Case targets[] = {
      {"Path", "/api/status?x=1", true},
      {"Space", "/a b", false},
      {"Delete", "/a\x7f", false},
      {"PastAscii", "/\xc3\xa9", false},
      {"Control", "/a\tb", false},
  };
  for (const Case& c : targets) EXPECT_EQ(targetIsVisibleAscii(c.text), c.wellFormed) << c.name;
}

}  // namespace
}  // namespace deze
