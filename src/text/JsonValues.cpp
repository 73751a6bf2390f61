/*
 * Turns a JSON number into an unsigned 64-bit count, or nothing when it is not a whole,
 * non-negative number that fits.
 */
#include "text/JsonValues.h"

#include <cmath>

namespace deze {

std::optional<std::uint64_t> jsonCount(const nlohmann::json& value) {
  // Unsigned is tested first, because the library also reports an unsigned value as an integer.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  // 2^64 is exactly representable; it and everything above it do not fit.
  constexpr double kFirstOutOfRange = 18446744073709551616.0;
  if (!(number >= 0) || number >= kFirstOutOfRange || std::trunc(number) != number) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}


}  // namespace deze
