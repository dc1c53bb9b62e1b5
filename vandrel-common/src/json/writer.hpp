#pragma once

#include "json/error.hpp"
#include "json/number_format.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::json {

struct Layout {
    // Two-space indentation, one member per line, ": " after keys; else compact.
    bool pretty = false;
    FloatStyle floats = FloatStyle::Cloud;

    static Layout cloud() { return {}; }
    static Layout compact() { return {false, FloatStyle::Compact}; }
    static Layout pretty_compact() { return {true, FloatStyle::Compact}; }
};

// The one JSON writer of the project: every subsystem writes through it, so escapes and
// number forms are the same everywhere. A value that cannot be written (a unit the cloud
// does not accept) records an error; finish() then fails and the text is dropped. So does a
// call out of place (a key outside an object, an end without its begin): the text would not
// be JSON.
//
// Writing allocates nothing but the growth of the output buffer (and of a nesting record
// deeper than 64 levels), so a caller that reuses its buffer writes without allocating.
class Writer {
  public:
    explicit Writer(Layout layout = Layout::cloud()) : layout_(layout) {}
    // Appends to the text already in `buffer`; release() hands it back.
    Writer(Layout layout, std::string buffer) : layout_(layout), out_(std::move(buffer)) {}

    void null();
    void boolean(bool v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    // NaN and the infinities are written as null.
    void f64(double v);
    void string(std::string_view v);
    // Writes a value tree; object members come out sorted by key.
    void value(const nlohmann::json& v);
    // Writes pre-formatted JSON text as one value.
    void raw(std::string_view json_text);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    void fail(Error e);
    bool failed() const { return error_.has_value(); }
    const Layout& layout() const { return layout_; }

    // The text, or the first error; a container left open is an error too.
    Result<std::string> finish();
    // The buffer as it stands, complete or not; the writer is spent.
    std::string release() { return std::move(out_); }

  private:
    // The open containers, innermost last: one bit each, set for an object. The first 64
    // levels live inline.
    static constexpr std::size_t kInlineLevels = 64;
    bool in_object() const;
    void push(bool object);
    // False when no container of that kind is open.
    bool pop(bool object);
    // The comma, line break and indent before the next member or element of the innermost
    // container, into `buf` (at least depth_ * 2 + 2 bytes); returns their length.
    std::size_t separator(char* buf);
    // What goes before a value: nothing after a key, else the separator inside a container.
    std::size_t value_prefix(char* buf);
    void before_value();
    void newline_indent();

    Layout layout_;
    std::string out_;
    std::size_t depth_ = 0;
    std::uint64_t inline_levels_ = 0;
    std::vector<bool> deep_levels_;
    // Nothing written yet into the innermost open container.
    bool first_ = true;
    bool after_key_ = false;
    std::optional<Error> error_;
};

void append_escaped(std::string& out, std::string_view text);

}  // namespace vandrel::json
