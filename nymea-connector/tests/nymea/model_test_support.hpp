#pragma once

// Helpers shared by the nymea model tests: read a record from message text (through the value
// tree, as the client does) or from snapshot text, and give the error text or "ok".

#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/tree_codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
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

// What the table check needs of a record type, behind plain functions, so the check itself is
// compiled once rather than once per record.
struct RecordOps {
    using Holder = std::shared_ptr<const void>;
    json::Result<Holder> (*from_value)(nlohmann::json);
    json::Result<Holder> (*from_text)(std::string_view);
    bool (*equal)(const Holder&, const Holder&);
};

template <class T>
RecordOps record_ops() {
    using Holder = RecordOps::Holder;
    return {
        [](nlohmann::json v) -> json::Result<Holder> {
            auto r = json::from_value<T>(std::move(v));
            if (!r)
                return r.error();
            return Holder(std::make_shared<const T>(std::move(*r)));
        },
        [](std::string_view text) -> json::Result<Holder> {
            auto r = json::from_text<T>(text);
            if (!r)
                return r.error();
            return Holder(std::make_shared<const T>(std::move(*r)));
        },
        [](const Holder& a, const Holder& b) {
            return *static_cast<const T*>(a.get()) == *static_cast<const T*>(b.get());
        },
    };
}

// Checks a record description against the key list: object and positional forms read the same
// record, the positional length texts, the type error of the record, and per key: what a
// missing key, a key in other letter case, a null and a value of the wrong kind do.
void check_record_table(const std::string& name, const std::vector<FieldSpec>& fields, const RecordOps& ops);

template <class T>
void check_record_table(const std::string& name, const std::vector<FieldSpec>& fields) {
    check_record_table(name, fields, record_ops<T>());
}

}  // namespace vandrel::nymea::testing
