/*
 * Parses a Range value. After a case-insensitive "bytes=" unit, each comma-separated element is
 * read as a WrittenRange and fitted to the body size, or dropped when it lies outside. The ranges
 * that remain are sorted and merged. One malformed element makes the whole value Whole. Elements
 * that parse but none of which fit make it Unsatisfiable.
 */
#include "http/ByteRanges.h"

#include <algorithm>

#include "http/HeaderText.h"
#include "text/AsciiText.h"

namespace deze {

namespace {

// A range as written: "a-b", "a-" (to the end), "-n" (the last n bytes).
struct WrittenRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
};

// Digits to a number; none for an empty text, another character or an overflow.
std::optional<std::uint64_t> digitsValue(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply, so value * 10 + digit never wraps past UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<WrittenRange> parseRange(std::string_view rangeText) {
  // The text is split at the first dash, so "1-2-3" fails on "2-3". A lone "-" and "9-3" are both
  // rejected.
  const std::size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view before = rangeText.substr(0, dash);
  const std::string_view after = rangeText.substr(dash + 1);
  WrittenRange range;
  if (!before.empty() && !(range.first = digitsValue(before))) return std::nullopt;
  if (!after.empty() && !(range.last = digitsValue(after))) return std::nullopt;
  if (!range.first && !range.last) return std::nullopt;
  if (range.first && range.last && *range.last < *range.first) return std::nullopt;
  return range;
}

// The range fitted to the body; none when it lies outside it.
std::optional<ByteRange> fitted(const WrittenRange& range, std::uint64_t size) {
  if (size == 0) return std::nullopt;
  if (!range.first) {  // the last n bytes
    if (*range.last == 0) return std::nullopt;
    // Of 1000 bytes, "-50" gives 950-999 and "-5000" gives the whole body, 0-999. "-0" asks for
    // nothing.
    return ByteRange{size - std::min(size, *range.last), size - 1};
  }
  if (*range.first >= size) return std::nullopt;
  // "900-2000" of 1000 bytes is cut to 900-999, so last never exceeds size - 1.
  return ByteRange{*range.first, range.last ? std::min(*range.last, size - 1) : size - 1};
}

std::vector<ByteRange> merged(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> out;
  for (const ByteRange& range : ranges) {
    // Touching ranges merge as well, so 0-99 and 100-199 become 0-199. last + 1 cannot wrap, since
    // fitted keeps last below size.
    if (!out.empty() && range.first <= out.back().last + 1) {
      out.back().last = std::max(out.back().last, range.last);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

}  // namespace

RangeSelection selectByteRanges(std::string_view header, std::uint64_t size) {
  RangeSelection selection;
  const std::string_view value = trimmed(header, kHeaderBlanks);
  constexpr std::string_view kUnit = "bytes=";
  if (!startsWithNoCase(value, kUnit)) return selection;
  std::vector<ByteRange> inBody;
  bool any = false;
  std::string_view rest = value.substr(kUnit.size());
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view rangeText = trimmed(rest.substr(0, comma), kHeaderBlanks);
    // Empty list elements are allowed; anything else must be a range.
    if (!rangeText.empty()) {
      const auto range = parseRange(rangeText);
      if (!range) return selection;
      any = true;
      if (const auto fit = fitted(*range, size)) inBody.push_back(*fit);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // A value made only of empty elements, such as "bytes=,", leaves the reply whole.
  if (!any) return selection;
  if (inBody.empty()) {
    selection.kind = RangeSelection::Kind::Unsatisfiable;
    return selection;
  }
  std::vector<ByteRange> ranges = merged(std::move(inBody));
  // The count is taken after merging, so many overlapping ranges that collapse into a few are
  // still answered as ranges.
  if (ranges.size() > kMostByteRanges) return selection;
  selection.kind = RangeSelection::Kind::Ranges;
  selection.ranges = std::move(ranges);
  return selection;
}

}  // namespace deze
