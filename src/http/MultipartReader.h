#pragma once
// A multipart/form-data body read as it arrives: each part's head is handed on when it
// is complete, its content in pieces, so that a large file never needs to be held in
// memory.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace deze {

struct FormPartHead {
  std::string name;         // Content-Disposition's "name"
  std::string filename;     // its "filename"; "" when none
  std::string contentType;  // the part's Content-Type; "" when none
};

class MultipartReader {
 public:
  // Each returns false to stop reading.
  using PartBegin = std::function<bool(const FormPartHead&)>;
  using PartContent = std::function<bool(std::string_view piece)>;

  // The boundary of a "multipart/form-data; boundary=..." content type; none for
  // another type or a missing or overlong boundary.
  static std::optional<std::string> boundaryOf(std::string_view contentType);

  MultipartReader(const std::string& boundary, PartBegin onPart, PartContent onContent);

  // Takes the next bytes of the body; false once the form is malformed or a callback
  // stopped it.
  bool feed(std::string_view bytes);
  // Whether the closing boundary has been read.
  bool finished() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterBoundary, PartHead, Content, Done, Failed };
  bool step();
  bool fail();
  bool readPreamble();
  bool readAfterBoundary();
  bool readPartHead();
  bool readContent();

  std::string delimiter_;  // CR LF "--" boundary
  PartBegin onPart_;
  PartContent onContent_;
  std::string pending_;  // received, not yet consumed
  State state_ = State::Preamble;
};

}  // namespace deze
