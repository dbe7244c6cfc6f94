// SPDX-License-Identifier: MIT
// The JSON reader of json.h: recursive descent over the whole text.
#include "json.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace wayland_test {

// Turns a JSON text into a tree of Json values, which the accessors further down read by kind. The
// parser keeps one cursor, at_, into a view of the text, so the text must outlive it; each parsing
// method leaves the cursor just past what it took, where the next one goes on. Errors all leave
// through fail as exceptions, so no half-built tree is returned. Arrays and objects sit behind
// shared pointers, so copies of a Json share their contents.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    Json document()
    {
        Json value = parse_value();
        skip_space();
        // Trailing space is allowed, a second value is not: for "1 2" the cursor stops at the 2
        // and this throws.
        if (at_ < text_.size()) {
            fail("text after the value");
        }
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const
    {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(at_));
    }

    void skip_space()
    {
        // isspace is undefined for negative values, which a plain char can hold for bytes above
        // 0x7F, hence the cast.
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0) {
            ++at_;
        }
    }

    // Skips space but does not consume the character it returns. It throws at the end of the text,
    // so callers may step over that character without a bounds check.
    char peek()
    {
        skip_space();
        if (at_ >= text_.size()) {
            fail("unexpected end");
        }
        return text_[at_];
    }

    void expect(char c)
    {
        if (peek() != c) {
            fail(std::string{"expected '"} + c + "'");
        }
        ++at_;
    }

    bool take_word(std::string_view word)
    {
        // substr shortens itself near the end, so a cut-off word simply fails to match and the
        // cursor stays. What follows is not looked at: "truex" yields true and leaves the x for
        // the caller to refuse.
        if (text_.substr(at_, word.size()) == word) {
            at_ += word.size();
            return true;
        }
        return false;
    }

    Json parse_value()
    {
        // Starts out as null, which is why the branch for that word has nothing to set.
        Json value;
        const char c = peek();
        if (c == '{') {
            value.value_ = std::make_shared<Json::Object>(parse_object());
        } else if (c == '[') {
            value.value_ = std::make_shared<Json::Array>(parse_array());
        } else if (c == '"') {
            value.value_ = parse_string();
        } else if (take_word("true")) {
            value.value_ = true;
        } else if (take_word("false")) {
            value.value_ = false;
        } else if (take_word("null")) {
        } else {
            // Anything unrecognised ends up here too, and is refused when no number can be read
            // from it.
            value.value_ = parse_number();
        }
        return value;
    }

    Json::Object parse_object()
    {
        Json::Object object;
        expect('{');
        // The empty object is settled before the loop, so the loop can demand a name every time;
        // that also rejects a comma right before the closing brace.
        if (peek() == '}') {
            ++at_;
            return object;
        }
        for (;;) {
            if (peek() != '"') {
                fail("expected a member's name");
            }
            std::string key = parse_string();
            expect(':');
            // A repeated name keeps its last value: {"a":1,"a":2} gives 2.
            object.insert_or_assign(std::move(key), parse_value());
            if (peek() == ',') {
                ++at_;
                continue;
            }
            expect('}');
            return object;
        }
    }

    Json::Array parse_array()
    {
        Json::Array array;
        expect('[');
        if (peek() == ']') {
            ++at_;
            return array;
        }
        for (;;) {
            // After a comma a value is required, so "[1,]" fails on the bracket.
            array.push_back(parse_value());
            if (peek() == ',') {
                ++at_;
                continue;
            }
            expect(']');
            return array;
        }
    }

    std::string parse_string()
    {
        expect('"');
        std::string out;
        // Reads the text directly rather than through peek, which would swallow spaces that belong
        // to the string.
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c == '\\') {
                if (at_ >= text_.size()) {
                    fail("unfinished escape");
                }
                c = text_[at_++];
                switch (c) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    // Names and titles here are ASCII; anything else is kept
                    // as a placeholder rather than decoded.
                    if (at_ + 4 > text_.size()) {
                        fail("unfinished \\u escape");
                    }
                    const unsigned long code =
                        std::strtoul(std::string{text_.substr(at_, 4)}.c_str(), nullptr, 16);
                    at_ += 4;
                    out += code < 0x80 ? static_cast<char>(code) : '?';
                    break;
                }
                default:
                    out += c;
                    break;  // \" \\ \/
                }
            } else {
                out += c;
            }
        }
        // The loop stops at a closing quote or at the end of the text; only the first may be
        // stepped over.
        if (at_ >= text_.size()) {
            fail("unfinished string");
        }
        ++at_;
        return out;
    }

    double parse_number()
    {
        // strtod needs a terminated string, which a view does not promise; the limit saves copying
        // the whole remaining text for each number.
        const std::string rest{text_.substr(at_, 64)};
        char* end = nullptr;
        const double number = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str()) {
            fail("expected a value");
        }
        // Moves by what strtod used: for "12.5," that is 4, leaving the comma next.
        at_ += static_cast<std::size_t>(end - rest.c_str());
        return number;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

Json Json::parse(std::string_view text)
{
    return JsonParser{text}.document();
}

namespace {

template <typename T>
const T& as(const auto& variant, const char* kind)
{
    // get_if rather than std::get, so that a mismatch throws an error naming the wanted kind. The
    // reference returned points into the variant and lives no longer than it.
    if (const T* value = std::get_if<T>(&variant)) {
        return *value;
    }
    throw std::runtime_error(std::string{"JSON: the value is not "} + kind);
}

}  // namespace

bool Json::boolean() const
{
    return as<bool>(value_, "a boolean");
}

double Json::number() const
{
    return as<double>(value_, "a number");
}

int Json::integer() const
{
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
    return static_cast<int>(std::lround(number()));
}

const std::string& Json::string() const
{
    return as<std::string>(value_, "a string");
}

const Json::Array& Json::array() const
{
    return *as<std::shared_ptr<Array>>(value_, "an array");
}

const Json::Object& Json::object() const
{
    return *as<std::shared_ptr<Object>>(value_, "an object");
}

const Json& Json::operator[](std::string_view key) const
{
    // Static because a reference to it is returned. Lookups can thus be chained: a missing member
    // gives null, and a lookup in null gives null again.
    static const Json null;
    const auto* object = std::get_if<std::shared_ptr<Object>>(&value_);
    if (object == nullptr) {
        return null;
    }
    // The map's transparent comparator accepts the view as it is, without building a std::string.
    const auto found = (*object)->find(key);
    return found == (*object)->end() ? null : found->second;
}

}  // namespace wayland_test
