/*
 * Streams JSON text into one string through a stateful writer. Each value call first emits what
 * the innermost container needs: nothing after a key, else a comma when not first, then a line
 * break and indent when pretty. The value's own text follows. Nesting is a stack of object/array
 * bits, alongside the first_ and after_key_ flags. Begins and ends must pair, and a key must come
 * before each member's value. A misplaced call is recorded by fail and surfaces only in finish.
 * Text with no byte to escape goes out in one append from a stack buffer; other text goes through
 * append_escaped.
 */
#include "json/writer.hpp"

#include "json/hex.hpp"
#include "json/string_bytes.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace vandrel::json {

namespace {

// A key or a short string goes out in one append from a buffer on the stack: each append to the
// output checks its capacity, and a snapshot writes tens of thousands of them.
constexpr std::size_t kStackText = 256;

// kEachByte has 0x01 in every byte and kHighBits has 0x80 in every byte, so the tests below
// examine all eight bytes of a word at once.
constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = kEachByte * 0x80;

// Whether any of the eight bytes is zero (exact for the word as a whole).
constexpr std::uint64_t zero_byte_bits(std::uint64_t word) {
    return (word - kEachByte) & ~word & kHighBits;
}

// The length of the text's leading run that is written as it stands: eight bytes at a time, for
// most texts need no escape at all.
std::size_t plain_run(std::string_view text) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        // Flags bytes below 0x20. Bytes of 0x80 and above are never flagged, since ~word clears
        // their high bit. A borrow may flag a neighbouring byte too, but a hit only hands the word
        // to the byte loop below, which decides exactly.
        const std::uint64_t control = (word - kEachByte * 0x20) & ~word & kHighBits;
        // XOR with a repeated quote or backslash turns each such byte into zero, which
        // zero_byte_bits then finds.
        if ((control | zero_byte_bits(word ^ (kEachByte * '"')) |
             zero_byte_bits(word ^ (kEachByte * '\\'))) != 0) {
            break;
        }
    }
    // Finishes the tail shorter than eight bytes, and the word that stopped the loop, one byte at
    // a time by the byte table.
    while (i < size && kStringByteClass[static_cast<unsigned char>(data[i])] != kEscapedByte) {
        ++i;
    }
    return i;
}

// `buf` needs text.size() + 2 bytes; each caller checks this against kStackText first.
std::size_t put_quoted(char* buf, std::string_view text) {
    buf[0] = '"';
    std::memcpy(buf + 1, text.data(), text.size());
    buf[text.size() + 1] = '"';
    return text.size() + 2;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    const std::size_t plain = plain_run(text);
    // A plain text of up to 254 bytes fits the 256-byte buffer with its two quotes.
    if (plain == text.size() && text.size() + 2 <= kStackText) {
        char buf[kStackText];
        out.append(buf, put_quoted(buf, text));
        return;
    }
    out += '"';
    // `run` marks where the pending plain bytes begin. It starts at 0, not at `plain`, so the
    // leading plain run is flushed with the first escape in one append.
    std::size_t run = 0;
    for (std::size_t i = plain; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (kStringByteClass[c] != kEscapedByte) {
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += kHexDigits[c >> 4];
                out += kHexDigits[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

bool Writer::in_object() const {
    if (depth_ == 0)
        return false;
    const std::size_t level = depth_ - 1;
    // Levels 0–63 are bits of inline_levels_; level 64 and deeper are deep_levels_[level - 64].
    return level < kInlineLevels ? (inline_levels_ >> level & 1) != 0 : deep_levels_[level - kInlineLevels];
}

void Writer::push(bool object) {
    const std::size_t level = depth_;
    if (level < kInlineLevels) {
        const std::uint64_t bit = std::uint64_t{1} << level;
        inline_levels_ = object ? inline_levels_ | bit : inline_levels_ & ~bit;
    } else {
        // pop only lowers depth_, so entries of deeper containers closed earlier linger. Reopening
        // level 66 resizes to 2, dropping them, and pushes at index 2.
        deep_levels_.resize(level - kInlineLevels);
        deep_levels_.push_back(object);
    }
    ++depth_;
    first_ = true;
}

bool Writer::pop(bool object) {
    // Refused at depth 0, for the wrong kind, or right after a key still waiting for its value.
    if (depth_ == 0 || in_object() != object || after_key_) {
        fail(data_error(object ? "an object closed that is not open" : "an array closed that is not open"));
        return false;
    }
    --depth_;
    // The container just closed was a value of its parent, so the parent holds one already.
    first_ = false;
    return true;
}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
}

std::size_t Writer::separator(char* buf) {
    std::size_t n = 0;
    if (!first_) {
        buf[n++] = ',';
    }
    first_ = false;
    if (layout_.pretty) {
        buf[n++] = '\n';
        std::memset(buf + n, ' ', depth_ * 2);
        n += depth_ * 2;
    }
    return n;
}

std::size_t Writer::value_prefix(char* buf) {
    if (after_key_) {
        after_key_ = false;
        return 0;
    }
    return depth_ > 0 ? separator(buf) : 0;
}

void Writer::before_value() {
    // The stack path is taken only while the indent fits; at depth 128, 258 bytes exceed 256. The
    // same steps are then written straight to out_.
    if (depth_ * 2 + 2 <= kStackText) {
        char buf[kStackText];
        if (const std::size_t n = value_prefix(buf); n > 0) {
            out_.append(buf, n);
        }
        return;
    }
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_) {
        out_ += ',';
    }
    first_ = false;
    if (layout_.pretty) {
        newline_indent();
    }
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
    before_value();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    append_double(out_, v, layout_.floats);
}

void Writer::string(std::string_view v) {
    // The 4 covers the two quotes, a comma and a line break.
    if (depth_ * 2 + v.size() + 4 <= kStackText && plain_run(v) == v.size()) {
        char buf[kStackText];
        std::size_t n = value_prefix(buf);
        n += put_quoted(buf + n, v);
        out_.append(buf, n);
        return;
    }
    before_value();
    append_escaped(out_, v);
}

void Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

// Types other than those listed, such as binary or discarded, are written as null.
void Writer::value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
            null();
            break;
        case T::boolean:
            boolean(v.get<bool>());
            break;
        case T::number_unsigned:
            u64(v.get<std::uint64_t>());
            break;
        case T::number_integer:
            i64(v.get<std::int64_t>());
            break;
        case T::number_float:
            f64(v.get<double>());
            break;
        case T::string:
            string(v.get_ref<const std::string&>());
            break;
        case T::array:
            begin_array();
            for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
                value(e);
            }
            end_array();
            break;
        case T::object:
            begin_object();
            // The tree keeps its members sorted by key.
            for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
                key(k);
                value(e);
            }
            end_object();
            break;
        default:
            null();
            break;
    }
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    push(true);
}

void Writer::key(std::string_view k) {
    // A key outside an object, or two keys in a row, would not be JSON.
    if (!in_object() || after_key_) {
        fail(data_error("a key written outside an object"));
        return;
    }
    after_key_ = true;
    // The 6 covers two quotes, comma, line break, colon and space.
    if (depth_ * 2 + k.size() + 6 <= kStackText && plain_run(k) == k.size()) {
        char buf[kStackText];
        std::size_t n = separator(buf);
        n += put_quoted(buf + n, k);
        buf[n++] = ':';
        if (layout_.pretty) {
            buf[n++] = ' ';
        }
        out_.append(buf, n);
        return;
    }
    if (!first_) {
        out_ += ',';
    }
    first_ = false;
    if (layout_.pretty) {
        newline_indent();
    }
    append_escaped(out_, k);
    out_ += layout_.pretty ? ": " : ":";
}

void Writer::end_object() {
    // Read before pop sets first_ to false. An empty container closes as {} or [] with no line
    // break even when pretty.
    const bool empty = first_;
    if (!pop(true))
        return;
    if (layout_.pretty && !empty) {
        newline_indent();
    }
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    push(false);
}

void Writer::end_array() {
    const bool empty = first_;
    if (!pop(false))
        return;
    if (layout_.pretty && !empty) {
        newline_indent();
    }
    out_ += ']';
}

// Only the first error is kept; later calls still write but the text is dropped.
void Writer::fail(Error e) {
    if (!error_) {
        error_ = std::move(e);
    }
}

Result<std::string> Writer::finish() {
    // A writer that already failed reports its own error rather than the open containers.
    if (!error_ && depth_ != 0) {
        fail(data_error("an object or array left open"));
    }
    if (error_) {
        return *error_;
    }
    // The buffer is moved out, so the writer holds no text afterwards.
    return std::move(out_);
}

}  // namespace vandrel::json
