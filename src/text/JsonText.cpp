#include "text/JsonText.h"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "text/AsciiText.h"

namespace deze {
namespace {

using nlohmann::json;

// Builds the document from the parser's events (the parser itself keeps its nesting on
// the heap), counting values and depth so that it can stop the parse at the first value
// past a bound.
class BoundedDocumentBuilder {
 public:
  explicit BoundedDocumentBuilder(const JsonBounds& bounds) : bounds_(bounds) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(json::number_integer_t value) { return add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return add(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(value); }
  bool string(json::string_t& value) { return add(std::move(value)); }
  bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    // A repeated name keeps the last value, as the library's own parse does.
    member_ = &(*open_.back())[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    failure_ = JsonFailure{JsonRefusal::Invalid, error.what()};
    return false;
  }

  json& document() { return document_; }
  // Set when the parse stopped; a parse that stopped without one ran out of input.
  const std::optional<JsonFailure>& failure() const { return failure_; }

 private:
  template <typename Value>
  bool add(Value&& value) {
    return counted() && place(json(std::forward<Value>(value))) != nullptr;
  }

  bool open(json::value_t type) {
    if (!counted()) return false;
    if (open_.size() >= bounds_.maxDepth) {
      failure_ = JsonFailure{JsonRefusal::TooDeep, fmt::format("nested deeper than {} levels", bounds_.maxDepth)};
      return false;
    }
    open_.push_back(place(json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool counted() {
    if (++values_ <= bounds_.maxValues) return true;
    failure_ = JsonFailure{JsonRefusal::TooManyValues, fmt::format("more than {} values", bounds_.maxValues)};
    return false;
  }

  // Puts the value where the parse stands and returns where it now lives. A pointer into
  // an array stays valid while it is on the stack: the array grows only after the value
  // is closed.
  json* place(json&& value) {
    if (open_.empty()) {
      document_ = std::move(value);
      return &document_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  const JsonBounds bounds_;
  json document_;
  std::vector<json*> open_;  // the arrays and objects not yet closed, outermost first
  json* member_ = nullptr;   // the member that the last key named
  std::size_t values_ = 0;
  std::optional<JsonFailure> failure_;
};

}  // namespace

std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string indentedJson(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::variant<nlohmann::json, JsonFailure> parseBoundedJson(std::string_view text, const JsonBounds& bounds) {
  if (holdsNul(text)) return JsonFailure{JsonRefusal::Invalid, "a raw NUL byte in JSON text"};
  BoundedDocumentBuilder builder(bounds);
  try {
    if (json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.document());
  } catch (const std::exception& e) {
    // Out of memory for a large string or a long array of allowed values.
    return JsonFailure{JsonRefusal::Invalid, e.what()};
  }
  if (builder.failure()) return *builder.failure();
  return JsonFailure{JsonRefusal::Invalid, "incomplete JSON text"};
}

std::optional<nlohmann::json> boundedJsonOrEmpty(std::string_view text, const JsonBounds& bounds,
                                                 std::string* failure) {
  auto parsed = parseBoundedJson(text, bounds);
  if (auto* value = std::get_if<json>(&parsed)) return std::move(*value);
  if (failure) *failure = std::get<JsonFailure>(parsed).reason;
  return std::nullopt;
}

std::optional<nlohmann::json> parseJson(std::string_view text) { return boundedJsonOrEmpty(text); }

}  // namespace deze
