// Reading any value into a tree, for the values kept as they came (params, passed-through
// replies).
#include "json/reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vandrel::json {

namespace {

using Json = nlohmann::json;

// The heap bytes that glibc's malloc takes for a request of `n` bytes on a 64-bit system: a header word,
// then steps of 16 bytes, 32 at the least.
constexpr std::size_t chunk(std::size_t n) {
    return std::max<std::size_t>(32, (n + sizeof(std::size_t) + 15) / 16 * 16);
}

// An element's slot in its array. The array doubles its storage as it grows and holds the old storage
// beside the new one while it moves, so at that moment each element stands for three slots.
constexpr std::size_t kElementBytes = 3 * sizeof(Json);
// A member is a node of the object's tree: three links and a colour word, then the key and the value. And a
// value's slot besides: destroying an object (a refused one too, while the whole tree still stands) first
// moves the values of all its members into one vector, so as not to recurse.
constexpr std::size_t kMemberBytes =
    chunk(4 * sizeof(void*) + sizeof(Json::object_t::value_type)) + sizeof(Json);
constexpr std::size_t kArrayBytes = chunk(sizeof(Json::array_t));
// With the header of that vector of its members' values.
constexpr std::size_t kObjectBytes = chunk(sizeof(Json::object_t)) + 2 * sizeof(std::size_t);
constexpr std::size_t kStringBytes = chunk(sizeof(Json::string_t));

// A text longer than a string's own small buffer takes a chunk of its own.
constexpr std::size_t text_bytes(std::size_t length) {
    return length < 16 ? 0 : chunk(length + 1);
}

}  // namespace

std::string describe(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
            return "null";
        case T::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_unsigned:
            return describe(Number{Number::Kind::Unsigned, value.get<std::uint64_t>(), 0, 0.0});
        case T::number_integer:
            return describe(Number{Number::Kind::Signed, 0, value.get<std::int64_t>(), 0.0});
        case T::number_float:
            return describe(Number{Number::Kind::Float, 0, 0, value.get<double>()});
        case T::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case T::array:
            return "sequence";
        case T::object:
            return "map";
        default:
            return "unknown value";
    }
}

Result<nlohmann::json> TextReader::read_value() {
    return read_value_at(0);
}

Status TextReader::charge_tree(std::size_t bytes) {
    if (bytes > tree_bytes_left_) {
        return peek_error("value tree too large", ErrorCategory::Data);
    }
    tree_bytes_left_ -= bytes;
    return {};
}

Result<nlohmann::json> TextReader::read_value_at(int depth) {
    int c = peek_ws();
    switch (c) {
        case kEnd:
            return eof_value();
        case 'n':
        case 't':
        case 'f':
            if (auto st = parse_literal(c); !st)
                return st.error();
            return c == 'n' ? nlohmann::json(nullptr) : nlohmann::json(c == 't');
        case '"': {
            eat();
            auto s = parse_string_body();
            if (!s)
                return s.error();
            if (auto st = charge_tree(kStringBytes + text_bytes(s->size())); !st)
                return st.error();
            return nlohmann::json(std::string(*s));
        }
        case '[': {
            if (auto st = charge_tree(kArrayBytes); !st)
                return st.error();
            if (auto st = enter(); !st)
                return st.error();
            nlohmann::json out = nlohmann::json::array();
            auto& arr = out.get_ref<nlohmann::json::array_t&>();
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more)
                    return more.error();
                if (!*more)
                    break;
                if (auto st = charge_tree(kElementBytes); !st)
                    return st.error();
                auto v = read_value_at(depth + 1);
                if (!v)
                    return v.error();
                arr.push_back(std::move(*v));
            }
            eat();
            leave();
            return out;
        }
        case '{': {
            if (auto st = charge_tree(kObjectBytes); !st)
                return st.error();
            if (auto st = enter(); !st)
                return st.error();
            nlohmann::json out = nlohmann::json::object();
            auto& obj = out.get_ref<nlohmann::json::object_t&>();
            bool first = true;
            std::string key;
            for (;;) {
                std::string_view k;
                auto more = next_key(first, k);
                if (!more)
                    return more.error();
                if (!*more)
                    break;
                key.assign(k);
                if (auto st = charge_tree(kMemberBytes + text_bytes(key.size())); !st)
                    return st.error();
                if (auto st = object_colon(); !st)
                    return st.error();
                auto v = read_value_at(depth + 1);
                if (!v)
                    return v.error();
                obj.insert_or_assign(std::move(key), std::move(*v));
            }
            eat();
            leave();
            return out;
        }
        default:
            if (starts_number(c)) {
                auto num = parse_number();
                if (!num)
                    return num.error();
                switch (num->kind) {
                    case Number::Kind::Unsigned:
                        return nlohmann::json(num->u);
                    case Number::Kind::Signed:
                        return nlohmann::json(num->i);
                    case Number::Kind::Float:
                        return nlohmann::json(num->f);
                }
            }
            return peek_error("expected value");
    }
}

Result<nlohmann::json> parse_value(std::string_view text) {
    TextReader reader(text);
    auto value = reader.read_value();
    if (!value) {
        return value;
    }
    if (auto st = reader.end_document(); !st) {
        return st.error();
    }
    return value;
}

}  // namespace vandrel::json
