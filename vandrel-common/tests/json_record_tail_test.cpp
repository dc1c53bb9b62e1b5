// The array form of a record: fields that keep their default when their key is missing (`kNotRequired`) may
// also be left off the end of the array; every other field stays required there.

#include "json/codec.hpp"
#include "json/tree_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel::json {
namespace json_record_tail_test {
namespace {

struct Tail {
    std::string name;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::vector<std::string> more;
};

}  // namespace
}  // namespace json_record_tail_test

template <>
struct RecordDesc<json_record_tail_test::Tail> {
    static constexpr std::string_view name = "Tail";
    static constexpr auto fields = std::make_tuple(
        field("name", &json_record_tail_test::Tail::name), field("note", &json_record_tail_test::Tail::note),
        field("tags", &json_record_tail_test::Tail::tags, kNotRequired),
        field("more", &json_record_tail_test::Tail::more, kNotRequired));
};

namespace json_record_tail_test {
namespace {

std::string outcome(Result<Tail> read) {
    if (!read) {
        return read.error().to_string();
    }
    return read->name + "/" + read->note.value_or("-") + "/" + std::to_string(read->tags.size()) + "/" +
           std::to_string(read->more.size());
}

TEST(RecordArrayForm, DefaultableFieldsMayBeLeftOffTheEnd) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"(["n","x",["a"],["b","c"]])", "n/x/1/2"},
        {R"(["n","x",["a"]])", "n/x/1/0"},
        {R"(["n","x"])", "n/x/0/0"},
        {R"(["n",null])", "n/-/0/0"},
        // An optional field is not defaultable in the array form: its place must be filled.
        {R"(["n"])", "invalid length 1, expected struct Tail with 4 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct Tail with 4 elements at line 1 column 2"},
        {R"(["n","x",["a"],["b"],1])", "trailing characters at line 1 column 22"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(outcome(from_text<Tail>(text)), expected) << text;
        auto tree = parse_value(text);
        ASSERT_TRUE(tree) << text;
        auto from_tree = from_value<Tail>(std::move(*tree));
        EXPECT_EQ(from_tree.has_value(), expected.find("line") == std::string::npos) << text;
    }
}

}  // namespace
}  // namespace json_record_tail_test
}  // namespace vandrel::json
