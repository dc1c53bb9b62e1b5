#include "json/writer.hpp"

#include <charconv>
#include <cmath>

namespace vandrel::json {

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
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
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!stack_.empty()) {
        Level& top = stack_.back();
        if (!top.first) {
            out_ += ',';
        }
        top.first = false;
        if (layout_.pretty) {
            newline_indent();
        }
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
    before_value();
    append_escaped(out_, v);
}

void Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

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
            for (const auto& e : v) {
                value(e);
            }
            end_array();
            break;
        case T::object:
            begin_object();
            for (const auto& [k, e] : v.items()) {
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
    stack_.push_back({true, true});
}

void Writer::key(std::string_view k) {
    Level& top = stack_.back();
    if (!top.first) {
        out_ += ',';
    }
    top.first = false;
    if (layout_.pretty) {
        newline_indent();
    }
    append_escaped(out_, k);
    out_ += layout_.pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    bool empty = stack_.back().first;
    stack_.pop_back();
    if (layout_.pretty && !empty) {
        newline_indent();
    }
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, true});
}

void Writer::end_array() {
    bool empty = stack_.back().first;
    stack_.pop_back();
    if (layout_.pretty && !empty) {
        newline_indent();
    }
    out_ += ']';
}

void Writer::fail(Error e) {
    if (!error_) {
        error_ = std::move(e);
    }
}

Result<std::string> Writer::finish() {
    if (error_) {
        return *error_;
    }
    return std::move(out_);
}

}  // namespace vandrel::json
