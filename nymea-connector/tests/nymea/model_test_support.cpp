/*
 * Checks one record type against a list of its keys, reaching the type only through the function
 * pointers of RecordOps. It builds one object and one positional array from the sample values and
 * reads each both from the value tree and from text. It then checks that all of them read the same
 * record, and checks the exact texts of wrong lengths and a wrong type. For every key it checks a
 * missing key, the key in upper case, null, and a value of the wrong kind, with the expected
 * outcome set by whether the key is required.
 */
#include "model_test_support.hpp"

namespace vandrel::nymea::testing {

namespace model_test_support {
namespace {

// Parse failures get a "parse: " prefix so they cannot be mistaken for reader errors; a successful
// read gives kOk.
std::string outcome_of(const RecordOps& ops, std::string_view text) {
    auto v = json::parse_value(text);
    if (!v)
        return "parse: " + v.error().to_string();
    auto r = ops.from_value(std::move(*v));
    return r ? std::string(kOk) : r.error().to_string();
}

}  // namespace
}  // namespace model_test_support

// Upper-cases ASCII letters only and leaves every other byte unchanged; for example "pvThingId"
// becomes "PVTHINGID".
std::string upper(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

void check_record_table(const std::string& name, const std::vector<FieldSpec>& fields, const RecordOps& ops) {
    SCOPED_TRACE(name);
    const std::size_t n = fields.size();
    auto object = nlohmann::json::object();
    auto array = nlohmann::json::array();
    // The object and the array are built from the same samples in key-list order, so if the two
    // read as equal records, the positional order matches the list.
    for (const auto& f : fields) {
        object[f.key] = f.sample;
        array.push_back(f.sample);
    }
    auto from_object = ops.from_value(object);
    ASSERT_TRUE(from_object.has_value()) << from_object.error().to_string();
    auto from_array = ops.from_value(array);
    ASSERT_TRUE(from_array.has_value()) << from_array.error().to_string();
    EXPECT_TRUE(ops.equal(*from_object, *from_array)) << "positional order differs from the key list";

    // from_text reads the text without building a value tree; both paths must give the record read
    // from the object.
    auto object_text = ops.from_text(object.dump());
    ASSERT_TRUE(object_text.has_value()) << object_text.error().to_string();
    EXPECT_TRUE(ops.equal(*object_text, *from_object));
    auto array_text = ops.from_text(array.dump());
    ASSERT_TRUE(array_text.has_value()) << array_text.error().to_string();
    EXPECT_TRUE(ops.equal(*array_text, *from_object));

    // The message is singular for a one-field record, as in "with 1 element".
    const std::string elements = n == 1 ? " element" : " elements";
    auto shorter = array;
    // Erasing the last index drops the final sample; with six keys the expected text is "invalid
    // length 5, expected struct X with 6 elements".
    shorter.erase(shorter.size() - 1);
    EXPECT_EQ(model_test_support::outcome_of(ops, shorter.dump()),
              "invalid length " + std::to_string(n - 1) + ", expected struct " + name + " with " +
                  std::to_string(n) + elements);
    auto longer = array;
    longer.push_back(nullptr);
    EXPECT_EQ(model_test_support::outcome_of(ops, longer.dump()),
              "invalid length " + std::to_string(n + 1) + ", expected fewer elements in array");
    EXPECT_EQ(model_test_support::outcome_of(ops, "5"), "invalid type: integer `5`, expected struct " + name);

    for (const auto& f : fields) {
        SCOPED_TRACE(f.key);
        auto without = object;
        without.erase(f.key);
        auto other_case = without;
        // Keys match case exactly, so the upper-cased key is skipped, and the record behaves as if
        // the key were absent.
        other_case[upper(f.key)] = f.sample;
        auto with_null = object;
        with_null[f.key] = nullptr;
        if (f.required) {
            const std::string missing = "missing field `" + f.key + "`";
            EXPECT_EQ(model_test_support::outcome_of(ops, without.dump()), missing);
            EXPECT_EQ(model_test_support::outcome_of(ops, other_case.dump()), missing);
            // An empty expected kind means any JSON value is accepted, null included, so a
            // required key holding null still reads.
            EXPECT_EQ(model_test_support::outcome_of(ops, with_null.dump()),
                      f.expected.empty() ? std::string(kOk) : "invalid type: null, expected " + f.expected);
        } else {
            auto absent = ops.from_value(without);
            ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
            // Samples are distinct, so dropping an optional key must change the record; if it does
            // not, the key was never read.
            EXPECT_FALSE(ops.equal(*absent, *from_object)) << "the key was not read";
            auto null = ops.from_value(with_null);
            ASSERT_TRUE(null.has_value()) << null.error().to_string();
            EXPECT_TRUE(ops.equal(*null, *absent)) << "null and absent differ";
            auto other = ops.from_value(other_case);
            ASSERT_TRUE(other.has_value()) << other.error().to_string();
            EXPECT_TRUE(ops.equal(*other, *absent)) << "a key in other letter case was read";
        }
        if (!f.expected.empty()) {
            // A boolean is the wrong kind for every expected kind except a boolean, which is given
            // the string "x" instead.
            const bool is_bool = f.expected == "a boolean";
            auto wrong = object;
            wrong[f.key] = is_bool ? nlohmann::json("x") : nlohmann::json(true);
            EXPECT_EQ(model_test_support::outcome_of(ops, wrong.dump()),
                      std::string("invalid type: ") + (is_bool ? "string \"x\"" : "boolean `true`") +
                          ", expected " + f.expected);
        }
    }
}

}  // namespace vandrel::nymea::testing
