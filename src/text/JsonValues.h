#pragma once
// Reading values of outside JSON safely: counts that must fit their type, and whole
// documents that the JSON library would end early.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace deze {

// A count or index as outside JSON carries it: a number that is whole, not negative and
// within the unsigned 64-bit range (a whole number written with a fraction or an
// exponent, such as 3.0 or 1e3, counts). Anything else (a negative or fractional
// number, one beyond the range, a value of another type) gives nothing, so that callers
// skip it as they skip a value that is not a number; a plain conversion would wrap a
// negative number and is undefined for a double beyond the range.
std::optional<std::uint64_t> jsonCount(const nlohmann::json& value);

}  // namespace deze
