// SPDX-License-Identifier: MIT
// A small JSON reader for swaymsg's replies (outputs, the window tree): the
// tests ask those questions by field, not by searching the text, so that a
// field's order or spacing in sway's reply cannot change an answer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wayland_test {

class Json {
public:
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json, std::less<>>;

    Json() = default;  // null
    // Throws std::runtime_error, saying where, when text is not one JSON value.
    static Json parse(std::string_view text);

    bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
    bool is_string() const { return std::holds_alternative<std::string>(value_); }
    // Each throws std::runtime_error when the value is of another kind.
    bool boolean() const;
    double number() const;
    int integer() const;  // the number rounded to the nearest whole one
    const std::string& string() const;
    const Array& array() const;
    const Object& object() const;

    // A member of an object; null when absent (or when this is no object).
    const Json& operator[](std::string_view key) const;

private:
    friend class JsonParser;
    std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>>
        value_;
};

}  // namespace wayland_test
