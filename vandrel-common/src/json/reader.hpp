#pragma once

#include "json/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::json {

// A JSON number as read: integers without fraction or exponent that fit stay integers
// (non-negative as unsigned, negative as signed); every other number is a double.
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Description of a found value in "invalid type" and "invalid value" texts.
std::string describe(const Number& n);
std::string describe(const nlohmann::json& value);

// Pull reader over UTF-8 JSON text. It reads values one call at a time, so records can be
// read straight from the text without building a value tree first. Errors carry the line
// (from 1) and the column (bytes of that line read) where the reader stood.
class TextReader {
  public:
    static constexpr int kEnd = -1;
    // Containers may nest this deep; one more level fails with "recursion limit exceeded".
    static constexpr int kMaxDepth = 127;

    explicit TextReader(std::string_view input) : input_(input) {}

    // --- position and errors -------------------------------------------------------------
    std::size_t index() const { return pos_; }
    std::string_view input() const { return input_; }
    // Skips white space and returns the next byte without consuming it, or kEnd.
    int peek_ws() {
        while (pos_ < input_.size()) {
            char c = input_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
                return static_cast<unsigned char>(c);
            }
            ++pos_;
        }
        return kEnd;
    }
    void eat() { ++pos_; }
    // The first byte of a number: a minus sign or a digit.
    static constexpr bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }
    // Error positioned after what has been consumed.
    Error error(std::string message, ErrorCategory category = ErrorCategory::Syntax) const;
    // Error positioned at the byte looked at but not consumed.
    Error peek_error(std::string message, ErrorCategory category = ErrorCategory::Syntax) const;
    // Gives a positionless data error the current position.
    Error fix(Error e) const;
    Error eof_value() const { return peek_error("EOF while parsing a value", ErrorCategory::Eof); }

    // --- typed values: each reads one whole value --------------------------------------
    // A value of another kind fails with "invalid type: <found>, expected <expected>".
    Result<bool> read_bool(std::string_view expected);
    Result<Number> read_number(std::string_view expected);
    // The view stays valid until the next call on this reader.
    Result<std::string_view> read_string(std::string_view expected);
    // Reads "null"; another value fails with the type error.
    Status read_null(std::string_view expected);
    // Reads any value into a tree (objects: last duplicate wins, keys sorted by byte).
    Result<nlohmann::json> read_value();
    // A tree costs the heap far more than its text where the text is dense (`[]` takes 2 bytes, its node
    // about 80): trees read from now on may take at most this many heap bytes together, counted as glibc's
    // malloc lays out their nodes; one more node fails the reading with "value tree too large". The text of
    // that refusal is made while the tree still stands: its room is kept aside.
    void limit_tree_bytes(std::size_t bytes) {
        constexpr std::size_t kRefusalBytes = 64;
        tree_bytes_left_ = bytes > kRefusalBytes ? bytes - kRefusalBytes : 0;
    }
    // Checks that a value is well-formed JSON and steps over it, at any depth.
    Status skip_value();
    // After peek_ws found a byte no typed read accepts: consumes the value to describe it.
    Error invalid_type_here(std::string_view expected);

    // --- containers --------------------------------------------------------------------
    // Consumes the opening bracket at the current byte, counting the nesting depth.
    Status enter();
    void leave() { --depth_; }
    // Steps to the next key of an object; false at its closing brace (not consumed).
    Result<bool> next_key(bool& first, std::string_view& key);
    Status object_colon();
    // Steps to the next element of an array; false at its closing bracket (not consumed).
    Result<bool> next_element(bool& first);
    // Close an object or array whose reader stopped reading it; extra members or elements fail.
    Status end_object();
    Status end_array();
    // Only white space may follow the document.
    Status end_document();

    // Reads the string whose opening quote was just consumed.
    Result<std::string_view> parse_string_body();
    // Reads a number starting at the current byte ('-' or a digit).
    Result<Number> parse_number();
    // Consumes the rest of a literal ("ull" after 'n').
    Status parse_ident(std::string_view rest);
    // Consumes the literal null, true or false that starts with `c`, the byte at the reader.
    Status parse_literal(int c) {
        eat();
        return parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    }

  private:
    Result<nlohmann::json> read_value_at(int depth);
    Status charge_tree(std::size_t bytes);
    Status decode_utf8(std::size_t& p);
    Result<std::uint16_t> decode_hex_escape();

    std::string_view input_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::size_t tree_bytes_left_ = static_cast<std::size_t>(-1);
    std::string scratch_;
};

// Reads one whole document as a value tree; only white space may follow it.
Result<nlohmann::json> parse_value(std::string_view text);

}  // namespace vandrel::json
