#pragma once
// The header fields of a request or a reply, in the order they arrived or were set;
// names compare without case (ASCII only).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/AsciiText.h"

namespace deze {

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The first value of `name`; "" when absent.
  std::string value(std::string_view name) const {
    const Field* field = find(name);
    return field ? field->second : std::string();
  }
  // Every value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const Field& field : fields_)
      if (equalsNoCase(field.first, name)) found.push_back(field.second);
    return found;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const Field& field : fields_) n += equalsNoCase(field.first, name) ? 1 : 0;
    return n;
  }
  // Adds a field, keeping those of the same name.
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of `name` with this one.
  void set(const std::string& name, std::string value) {
    erase(name);
    add(name, std::move(value));
  }
  void erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& field) { return equalsNoCase(field.first, name); });
  }
  template <typename Keep>
  void keepOnly(Keep keep) {
    std::erase_if(fields_, [&](const Field& field) { return !keep(field.first); });
  }
  void clear() { fields_.clear(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  const Field* find(std::string_view name) const {
    for (const Field& field : fields_)
      if (equalsNoCase(field.first, name)) return &field;
    return nullptr;
  }

  std::vector<Field> fields_;
};

}  // namespace deze
