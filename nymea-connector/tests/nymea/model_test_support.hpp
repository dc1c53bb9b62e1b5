#pragma once

// Helpers shared by the nymea model tests: read a record from message text (through the value
// tree, as the client does) or from snapshot text, and give the error text or "ok".

#include "json/codec.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::nymea::testing {

inline constexpr std::string_view kOk = "ok";

// Parses like the stream reader (sorted keys, the last duplicate wins), then reads T.
template <class T>
std::string value_outcome(std::string_view text) {
    auto v = json::parse_value(text);
    if (!v)
        return "parse: " + v.error().to_string();
    auto r = json::from_value<T>(std::move(*v));
    return r ? std::string(kOk) : r.error().to_string();
}

template <class T>
std::string text_outcome(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string(kOk) : r.error().to_string();
}

template <class T>
T read_value_or_fail(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    if (!v)
        return T{};
    auto r = json::from_value<T>(std::move(*v));
    EXPECT_TRUE(r.has_value()) << text << "\n" << r.error().to_string();
    return r ? std::move(*r) : T{};
}

// A table row: what is read, how, and the expected outcome (kOk or the error text).
struct OutcomeCase {
    std::string what;
    std::function<std::string()> outcome;
    std::string expected;
};

inline std::ostream& operator<<(std::ostream& os, const OutcomeCase& c) {
    return os << c.what;
}

inline std::string case_name(const ::testing::TestParamInfo<OutcomeCase>& info) {
    return "case" + std::to_string(info.index);
}

template <class T>
OutcomeCase value_case(std::string what, std::string input, std::string expected) {
    return {std::move(what), [input] { return value_outcome<T>(input); }, std::move(expected)};
}

template <class T>
OutcomeCase text_case(std::string input, std::string expected) {
    auto what = input;
    return {std::move(what), [input] { return text_outcome<T>(input); }, std::move(expected)};
}

// One key of a record as nymead declares it: a valid sample value (distinct from the samples
// of the other keys, so that a field read into the wrong place shows), the expected text of
// its kind (empty for any JSON value) and whether it is required.
struct FieldSpec {
    std::string key;
    nlohmann::json sample;
    std::string expected;
    bool required;
};

std::string upper(std::string s);

// Checks a record description against the key list: object and positional forms read the same
// record, the positional length texts, the type error of the record, and per key: what a
// missing key, a key in other letter case, a null and a value of the wrong kind do.
template <class T>
void check_record_table(const std::string& name, const std::vector<FieldSpec>& fields) {
    SCOPED_TRACE(name);
    const std::size_t n = fields.size();
    auto object = nlohmann::json::object();
    auto array = nlohmann::json::array();
    for (const auto& f : fields) {
        object[f.key] = f.sample;
        array.push_back(f.sample);
    }
    auto from_object = json::from_value<T>(object);
    ASSERT_TRUE(from_object.has_value()) << from_object.error().to_string();
    auto from_array = json::from_value<T>(array);
    ASSERT_TRUE(from_array.has_value()) << from_array.error().to_string();
    EXPECT_TRUE(*from_object == *from_array) << "positional order differs from the key list";

    auto object_text = json::from_text<T>(object.dump());
    ASSERT_TRUE(object_text.has_value()) << object_text.error().to_string();
    EXPECT_TRUE(*object_text == *from_object);
    auto array_text = json::from_text<T>(array.dump());
    ASSERT_TRUE(array_text.has_value()) << array_text.error().to_string();
    EXPECT_TRUE(*array_text == *from_object);

    const std::string elements = n == 1 ? " element" : " elements";
    auto shorter = array;
    shorter.erase(shorter.size() - 1);
    EXPECT_EQ(value_outcome<T>(shorter.dump()), "invalid length " + std::to_string(n - 1) +
                                                    ", expected struct " + name + " with " +
                                                    std::to_string(n) + elements);
    auto longer = array;
    longer.push_back(nullptr);
    EXPECT_EQ(value_outcome<T>(longer.dump()),
              "invalid length " + std::to_string(n + 1) + ", expected fewer elements in array");
    EXPECT_EQ(value_outcome<T>("5"), "invalid type: integer `5`, expected struct " + name);

    for (const auto& f : fields) {
        SCOPED_TRACE(f.key);
        auto without = object;
        without.erase(f.key);
        auto other_case = without;
        other_case[upper(f.key)] = f.sample;
        auto with_null = object;
        with_null[f.key] = nullptr;
        if (f.required) {
            const std::string missing = "missing field `" + f.key + "`";
            EXPECT_EQ(value_outcome<T>(without.dump()), missing);
            EXPECT_EQ(value_outcome<T>(other_case.dump()), missing);
            EXPECT_EQ(value_outcome<T>(with_null.dump()),
                      f.expected.empty() ? std::string(kOk) : "invalid type: null, expected " + f.expected);
        } else {
            auto absent = json::from_value<T>(without);
            ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
            EXPECT_FALSE(*absent == *from_object) << "the key was not read";
            auto null = json::from_value<T>(with_null);
            ASSERT_TRUE(null.has_value()) << null.error().to_string();
            EXPECT_TRUE(*null == *absent) << "null and absent differ";
            auto other = json::from_value<T>(other_case);
            ASSERT_TRUE(other.has_value()) << other.error().to_string();
            EXPECT_TRUE(*other == *absent) << "a key in other letter case was read";
        }
        if (!f.expected.empty()) {
            const bool is_bool = f.expected == "a boolean";
            auto wrong = object;
            wrong[f.key] = is_bool ? nlohmann::json("x") : nlohmann::json(true);
            EXPECT_EQ(value_outcome<T>(wrong.dump()), std::string("invalid type: ") +
                                                          (is_bool ? "string \"x\"" : "boolean `true`") +
                                                          ", expected " + f.expected);
        }
    }
}

inline std::string upper(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

}  // namespace vandrel::nymea::testing
