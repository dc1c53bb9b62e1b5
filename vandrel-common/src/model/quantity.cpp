/*
 * Reads, writes and prints Quantity, whose value is one of 27 alternatives. Reading takes the
 * variant key from the JSON object and uses its index to pick a reader from kReaders. That reader
 * reads the body through a helper record, so messages name "Helper", "CoP" or "CentPerkWh", then
 * converts dimensioned values to their canonical unit and range-checks where a check exists.
 * Writing, the debug form and the display form each visit the value with one branch per shape:
 * dimensioned number, unitless number, integer, flag, text, date and time, smart-grid state.
 */
#include "model/quantity.hpp"

#include "json/debug.hpp"
#include "json/number_format.hpp"
#include "util/overloaded.hpp"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>
#include <utility>

namespace vandrel::common {

namespace {

// The cloud's bodies as they stand in JSON, before checks and conversion. The reader names
// them in its length and type messages: "struct Helper" for most, the record's own name for
// CoP and CentPerkWh.
template <class U>
struct UnitBody {
    // Stands in for a Measure while reading, so the record read carries the name "Helper" and its
    // unit is still the one sent.
    double quantity = 0.0;
    U unit{};
};

enum class ScalarName { Helper, CoP, CentPerkWh };

template <ScalarName N>
struct ScalarBody {
    double quantity = 0.0;
};

template <class T>
concept DimensionedBody = requires(T t) {
    t.quantity;
    t.unit;
};

// Excludes anything with a unit, so a Measure never matches both concepts and the overloads of
// read_body and the visitors stay unambiguous; the Scalar types are what remains.
template <class T>
concept ScalarRecord = !DimensionedBody<T> && requires(T t) {
    { t.quantity } -> std::same_as<double&>;
};

template <class T>
concept NumberBody = DimensionedBody<T> || ScalarRecord<T>;

// Payloads that are plain JSON values, read by the shared codecs.
template <class T>
concept JsonScalar = std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, bool> || std::is_same_v<T, std::string>;

}  // namespace

}  // namespace vandrel::common

namespace vandrel::json {

template <class U>
struct RecordDesc<common::UnitBody<U>> {
    static constexpr std::string_view name = "Helper";
    static constexpr auto fields = std::make_tuple(field("quantity", &common::UnitBody<U>::quantity),
                                                   field("unit", &common::UnitBody<U>::unit));
};

template <common::ScalarName N>
struct RecordDesc<common::ScalarBody<N>> {
    static constexpr std::string_view name = N == common::ScalarName::CoP          ? "CoP"
                                             : N == common::ScalarName::CentPerkWh ? "CentPerkWh"
                                                                                   : "Helper";
    static constexpr auto fields = std::make_tuple(field("quantity", &common::ScalarBody<N>::quantity));
};

}  // namespace vandrel::json

namespace vandrel::common {

namespace {

using json::Status;
using json::TextReader;

constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

// Builds "<what>: got <value>" with the value in plain notation, e.g. "declination out of range
// [0, 90]: got 91.5", and passes it through the reader's fix.
Status out_of_range(TextReader& r, std::string_view what, double got) {
    return r.fix(
        json::data_error(fmt::format("{}: got {}", what, json::format_double(got, json::FloatStyle::Plain))));
}

template <class T>
constexpr ScalarName scalar_name() {
    if constexpr (std::is_same_v<T, CoP>)
        return ScalarName::CoP;
    if constexpr (std::is_same_v<T, CentPerkWh>)
        return ScalarName::CentPerkWh;
    return ScalarName::Helper;
}

// Range checks run on the value as read, after its whole body; the comparisons are written
// so that a NaN fails them.
Status check(TextReader&, CoP&) {
    // CoP and CentPerkWh have no range; these overloads exist so the scalar read_body can call
    // check for every scalar type.
    return {};
}
Status check(TextReader&, CentPerkWh&) {
    return {};
}

Status check(TextReader& r, Percentage0to100& v) {
    // Both bounds are inclusive: 0 and 100 pass, 100.5 fails, and NaN fails both comparisons.
    if (v.quantity >= 0.0 && v.quantity <= 100.0)
        return {};
    return out_of_range(r, "percentage out of range [0, 100]", v.quantity);
}

Status check(TextReader& r, DegreeAzimuth& v) {
    // The negated comparison is what rejects NaN, since fabs of NaN compares false with 360.
    if (!(std::fabs(v.quantity) <= 360.0))
        return out_of_range(r, "azimuth out of range [-360, 360]", v.quantity);
    // As fmod by 360 within that range, which keeps the sign of the dividend: -360 becomes -0.0.
    const double rem = v.quantity == 360.0 ? 0.0 : v.quantity == -360.0 ? -0.0 : v.quantity;
    // Folds into (-180, 180]: 270 becomes -90, -180 becomes 180, 360 becomes 0, while 180 and -0.0
    // stay as they are.
    v.quantity = rem <= -180.0 ? rem + 360.0 : rem > 180.0 ? rem - 360.0 : rem;
    return {};
}

Status check(TextReader& r, DegreeDeclination& v) {
    if (v.quantity >= 0.0 && v.quantity <= 90.0)
        return {};
    return out_of_range(r, "declination out of range [0, 90]", v.quantity);
}

Status check(TextReader& r, CentPerHour& v) {
    if (v.quantity >= 0.0)
        return {};
    return out_of_range(r, "cent per hour out of range [0, \u221e)", v.quantity);
}

Status check(TextReader& r, CentPerStart& v) {
    if (v.quantity >= 0.0)
        return {};
    return out_of_range(r, "cent per start out of range [0, \u221e)", v.quantity);
}

template <DimensionedBody T>
Status read_body(TextReader& r, T& out) {
    UnitBody<decltype(out.unit)> body;
    if (auto st = json::read_record(r, body); !st)
        return st;
    // Conversion runs only after the whole record has been read, and the unit is then reset to the
    // enumeration's default value, so values of one kind read here share one unit.
    out.quantity = to_canonical(body.unit, body.quantity);
    out.unit = {};
    // Percentage0to100 is the only Measure with a range, checked on the converted number; the
    // other Measure types have no check overload, so the call must stay inside if constexpr.
    if constexpr (std::is_same_v<T, Percentage0to100>) {
        return check(r, out);
    }
    return {};
}

template <ScalarRecord T>
Status read_body(TextReader& r, T& out) {
    // Reads {"quantity": x} under the scalar's record name, then runs its check, which may also
    // rewrite the value, as for an azimuth.
    ScalarBody<scalar_name<T>()> body;
    if (auto st = json::read_record(r, body); !st)
        return st;
    out.quantity = body.quantity;
    return check(r, out);
}

template <JsonScalar T>
Status read_body(TextReader& r, T& out) {
    return json::Codec<T>::read(r, out);
}

Status read_body(TextReader& r, DateTime& out) {
    auto text = r.read_string(kDateTimeExpected);
    // A non-string is rejected by read_string with the expected text above; a string that does not
    // parse reports the parser's own error text.
    if (!text)
        return text.error();
    auto t = parse_rfc3339(*text);
    if (!t)
        return r.fix(json::data_error(std::string(to_string(t.error()))));
    out = *t;
    return {};
}

Status read_body(TextReader& r, SmartGridState& out) {
    std::uint8_t n = 0;
    if (auto st = json::Codec<std::uint8_t>::read(r, n); !st)
        return st;
    // 0 and anything above 4 are rejected after the integer read: 5 gives "invalid value: 5,
    // expected one of: 1, 2, 3, 4".
    if (n < 1 || n > 4)
        return r.fix(json::data_error(fmt::format("invalid value: {}, expected one of: 1, 2, 3, 4", n)));
    out = static_cast<SmartGridState>(n);
    return {};
}

template <std::size_t I>
Status read_alternative(TextReader& r, Quantity& out) {
    // Reads into a default-made alternative and places it in the variant only on success.
    std::variant_alternative_t<I, Quantity::Value> body{};
    if (auto st = read_body(r, body); !st)
        return st;
    out.value.emplace<I>(std::move(body));
    return {};
}

template <std::size_t... Is>
constexpr auto make_readers(std::index_sequence<Is...>) {
    return std::array<Status (*)(TextReader&, Quantity&), sizeof...(Is)>{&read_alternative<Is>...};
}

// One reader per alternative, indexed like Quantity::Value, so the index from read_variant_key
// leads straight to the right body type while kQuantityVariantNames follows the variant's order.
constexpr auto kReaders = make_readers(std::make_index_sequence<std::variant_size_v<Quantity::Value>>{});

// The payload in the log form, without the variant name around it.
std::string debug_body(std::string_view variant, const Quantity& q, bool alternate) {
    // Formats the body as a record named after the variant, e.g. Power { quantity: 1.5, unit:
    // KiloWatt }, or as a bare value such as 42 or State2.
    auto number = [](double v) {
        std::string out;
        json::append_double_debug(out, v);
        return out;
    };
    auto record = [&](std::initializer_list<std::pair<std::string_view, std::string>> fields) {
        std::string out(variant);
        out += alternate ? " {\n" : " { ";
        bool first = true;
        // Inline fields are joined with ", "; the alternate form puts each field on its own line
        // with a comma after every field, the last included.
        for (const auto& [name, value] : fields) {
            if (alternate) {
                fmt::format_to(std::back_inserter(out), "    {}: {},\n", name, value);
            } else {
                fmt::format_to(std::back_inserter(out), "{}{}: {}", first ? "" : ", ", name, value);
            }
            first = false;
        }
        out += alternate ? "}" : " }";
        return out;
    };
    return std::visit(util::Overloaded{
                          [&](const DimensionedBody auto& v) {
                              return record({{"quantity", number(v.quantity)},
                                             {"unit", std::string(json::variant_name(v.unit))}});
                          },
                          [&](const ScalarRecord auto& v) {
                              return record({{"quantity", number(v.quantity)}});
                          },
                          [](std::uint64_t v) { return std::to_string(v); },
                          [](std::int64_t v) { return std::to_string(v); },
                          [](bool v) { return std::string(v ? "true" : "false"); },
                          [](const std::string& v) { return json::debug_quoted(v); },
                          [](const DateTime& v) { return format_rfc3339(v); },
                          [](SmartGridState v) { return std::string(smart_grid_state_name(v)); },
                      },
                      q.value);
}

}  // namespace

Quantity::Quantity() = default;
Quantity::Quantity(const Quantity&) = default;
Quantity::Quantity(Quantity&&) noexcept = default;
Quantity& Quantity::operator=(const Quantity&) = default;
Quantity& Quantity::operator=(Quantity&&) noexcept = default;
Quantity::~Quantity() = default;

bool operator==(const Quantity& a, const Quantity& b) {
    // Alternatives must match before their members are compared; a NaN quantity makes a value
    // unequal even to itself.
    return a.value == b.value;
}

std::string_view smart_grid_state_name(SmartGridState s) {
    static constexpr std::array<std::string_view, 4> kNames = {"State1", "State2", "State3", "State4"};
    const auto n = static_cast<std::size_t>(s);
    // A value outside 1 to 4 prints as "State?" rather than indexing past the table.
    return n >= 1 && n <= kNames.size() ? kNames[n - 1] : "State?";
}

std::string_view quantity_variant_name(const Quantity& q) {
    return kQuantityVariantNames[q.value.index()];
}

json::Status deserialize_quantity(json::TextReader& r, Quantity& out) {
    // Gives the index of the object's key among the variant names; an unknown key ends the read
    // here.
    auto idx = json::read_variant_key(r, kQuantityVariantNames.data(), kQuantityVariantNames.size());
    if (!idx)
        return idx.error();
    // Read into a fresh value: a failed quantity leaves nothing of itself behind.
    Quantity q;
    if (auto st = kReaders[*idx](r, q); !st)
        return r.fix(st.error());
    if (auto st = json::finish_variant(r); !st)
        return st;
    // out is assigned only after the key, the body and the end of the object have all been read.
    out = std::move(q);
    return {};
}

void serialize_quantity(json::Writer& w, const Quantity& q) {
    w.begin_object();
    w.key(quantity_variant_name(q));
    // Numbers are written as the bodies reading expects, {"quantity":1.5,"unit":…} or
    // {"quantity":x} for unitless kinds, without conversion; a smart-grid state goes out as its
    // number 1 to 4 and a date as RFC 3339 text.
    std::visit(util::Overloaded{
                   [&](const NumberBody auto& v) {
                       w.begin_object();
                       w.key("quantity");
                       w.f64(v.quantity);
                       if constexpr (DimensionedBody<std::decay_t<decltype(v)>>) {
                           w.key("unit");
                           write_unit(w, v.unit);
                       }
                       w.end_object();
                   },
                   [&](std::uint64_t v) { w.u64(v); },
                   [&](std::int64_t v) { w.i64(v); },
                   [&](bool v) { w.boolean(v); },
                   [&](const std::string& v) { w.string(v); },
                   [&](const DateTime& v) {
                       char text[kDateTimeTextCapacity];
                       w.string({text, format_rfc3339(text, v)});
                   },
                   [&](SmartGridState v) { w.u64(static_cast<std::uint8_t>(v)); },
               },
               q.value);
    w.end_object();
}

std::string quantity_debug(const Quantity& q, bool alternate) {
    const std::string_view variant = quantity_variant_name(q);
    const std::string body = debug_body(variant, q, alternate);
    if (!alternate)
        return fmt::format("{}({})", variant, body);
    // The alternate form indents every body line by four spaces and closes with ",\n)": U64
    // holding 42 becomes "U64(", "    42,", ")" on three lines.
    std::string out = fmt::format("{}(\n", variant);
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        out += "    ";
        out.append(body, start, end - start);
        // Stopping at the last line puts the closing ",\n)" right after it, with no empty line
        // between.
        if (end == body.size())
            break;
        out += '\n';
        start = end + 1;
    }
    out += ",\n)";
    return out;
}

std::string quantity_text(const Quantity& q) {
    // The number uses the same plain style as the range messages and drops the unit; dates use the
    // UTC text form rather than RFC 3339.
    return std::visit(
        util::Overloaded{
            [](const NumberBody auto& v) { return json::format_double(v.quantity, json::FloatStyle::Plain); },
            [](std::uint64_t v) { return std::to_string(v); },
            [](std::int64_t v) { return std::to_string(v); },
            [](bool v) { return std::string(v ? "true" : "false"); },
            [](const std::string& v) { return v; },
            [](const DateTime& v) { return format_utc_text(v); },
            [](SmartGridState v) { return std::string(smart_grid_state_name(v)); },
        },
        q.value);
}

}  // namespace vandrel::common
