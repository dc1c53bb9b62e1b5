/*
 * Declares each enumeration together with a json::EnumDesc that gives its type name and its list
 * of wire names, in the same order and count as the enumerators. Conversions go through the json
 * library. to_string works for any described enum, while read_enum_text and write_enum accept only
 * the three types the SnapshotEnum concept admits. Adding, removing or reordering an enumerator
 * needs the same change in its EnumDesc list and in that array's declared size, so that the n-th
 * name stays beside the n-th enumerator.
 */
#pragma once

// The fixed value sets of nymead's JSON-RPC interface. Every variant carries exactly the name
// nymead uses on the wire (misspellings such as "UnitDezibel" included): reading compares that
// name byte for byte, and the three enumerations kept in the things snapshot are written as it.

#include "json/codec.hpp"
#include "json/enum_table.hpp"

#include <array>
#include <concepts>
#include <string_view>

namespace vandrel::nymea {
// 61 enumerators, matched one for one by EnumDesc<Unit>::variants below; a new unit goes in at the
// same position in both places.
enum class Unit {
    UnitNone,
    UnitMilliSeconds,
    UnitSeconds,
    UnitMinutes,
    UnitHours,
    UnitUnixTime,
    UnitMeterPerSecond,
    UnitKiloMeterPerHour,
    UnitDegree,
    UnitRadiant,
    UnitDegreeCelsius,
    UnitDegreeKelvin,
    UnitMired,
    UnitMilliBar,
    UnitBar,
    UnitPascal,
    UnitHectoPascal,
    UnitAtmosphere,
    UnitLumen,
    UnitLux,
    UnitCandela,
    UnitMilliMeter,
    UnitCentiMeter,
    UnitMeter,
    UnitKiloMeter,
    UnitGram,
    UnitKiloGram,
    UnitDezibel,
    UnitBpm,
    UnitKiloByte,
    UnitMegaByte,
    UnitGigaByte,
    UnitTeraByte,
    UnitMilliWatt,
    UnitWatt,
    UnitKiloWatt,
    UnitKiloWattHour,
    UnitEuroPerMegaWattHour,
    UnitEuroCentPerKiloWattHour,
    UnitPercentage,
    UnitPartsPerMillion,
    UnitPartsPerBillion,
    UnitEuro,
    UnitDollar,
    UnitHertz,
    UnitAmpere,
    UnitMilliAmpere,
    UnitVolt,
    UnitMilliVolt,
    UnitVoltAmpere,
    UnitVoltAmpereReactive,
    UnitAmpereHour,
    UnitOhm,
    UnitMicroSiemensPerCentimeter,
    UnitDuration,
    UnitNewton,
    UnitNewtonMeter,
    UnitRpm,
    UnitMilligramPerLiter,
    UnitLiter,
    UnitMicroGrammPerCubicalMeter,
};
// This is one of the three SnapshotEnum types, so its names are also written into and read back
// from snapshot text. If a variant is renamed, text written under the old name no longer reads,
// since reading matches the name byte for byte.
enum class ThingError {
    ThingErrorNoError,
    ThingErrorPluginNotFound,
    ThingErrorVendorNotFound,
    ThingErrorThingNotFound,
    ThingErrorThingClassNotFound,
    ThingErrorActionTypeNotFound,
    ThingErrorStateTypeNotFound,
    ThingErrorEventTypeNotFound,
    ThingErrorThingDescriptorNotFound,
    ThingErrorMissingParameter,
    ThingErrorInvalidParameter,
    ThingErrorSetupFailed,
    ThingErrorDuplicateUuid,
    ThingErrorCreationMethodNotSupported,
    ThingErrorSetupMethodNotSupported,
    ThingErrorHardwareNotAvailable,
    ThingErrorHardwareFailure,
    ThingErrorAuthenticationFailure,
    ThingErrorThingInUse,
    ThingErrorThingInRule,
    ThingErrorThingIsChild,
    ThingErrorPairingTransactionIdNotFound,
    ThingErrorParameterNotWritable,
    ThingErrorItemNotFound,
    ThingErrorItemNotExecutable,
    ThingErrorUnsupportedFeature,
    ThingErrorTimeout,
};
// This is the only enumeration here whose wire names carry no type prefix: each variant is sent as
// its bare name, such as "Uint" or "Object".
enum class ParamValueType {
    Uuid,
    String,
    StringList,
    Int,
    Uint,
    Double,
    Bool,
    Variant,
    Color,
    Time,
    Object,
};
// Ten variants, matching the ten names in EnumDesc<InputType>.
enum class InputType {
    InputTypeNone,
    InputTypeTextLine,
    InputTypeTextArea,
    InputTypePassword,
    InputTypeSearch,
    InputTypeMail,
    InputTypeIPv4Address,
    InputTypeIPv6Address,
    InputTypeUrl,
    InputTypeMacAddress,
};
// Eight variants; the year-named ones keep nymead's spelling exactly, for example
// "HouseTypeSince1949".
enum class HouseType {
    HouseTypePassive,
    HouseTypeLowEnergy,
    HouseTypeEnEV2016,
    HouseTypeBefore1949,
    HouseTypeSince1949,
    HouseTypeSince1969,
    HouseTypeSince1979,
    HouseTypeSince1984,
};
// Six variants, in the same order as EnumDesc<SetupMethod>::variants.
enum class SetupMethod {
    SetupMethodJustAdd,
    SetupMethodDisplayPin,
    SetupMethodEnterPin,
    SetupMethodPushButton,
    SetupMethodUserAndPassword,
    SetupMethodOAuth,
};
// Six variants; the declaration order here is the order of the wire-name list, not a ranking of
// the scopes.
enum class PermissionScope {
    PermissionScopeNone,
    PermissionScopeControlThings,
    PermissionScopeConfigureThings,
    PermissionScopeExecuteRules,
    PermissionScopeConfigureRules,
    PermissionScopeAdmin,
};
// Five variants, matching EnumDesc<IOType>.
enum class IOType {
    IOTypeNone,
    IOTypeDigitalInput,
    IOTypeDigitalOutput,
    IOTypeAnalogInput,
    IOTypeAnalogOutput,
};
// A SnapshotEnum type: its four names are also what the snapshot text stores.
enum class ThingSetupStatus {
    ThingSetupStatusNone,
    ThingSetupStatusInProgress,
    ThingSetupStatusComplete,
    ThingSetupStatusFailed,
};
// Three variants, matching EnumDesc<CreateMethod>.
enum class CreateMethod {
    CreateMethodUser,
    CreateMethodAuto,
    CreateMethodDiscovery,
};
// Two variants, matching EnumDesc<DiscoveryType>.
enum class DiscoveryType {
    DiscoveryTypePrecise,
    DiscoveryTypeWeak,
};
// A SnapshotEnum type with two names, both written into and read back from snapshot text.
enum class StateValueFilter {
    StateValueFilterNone,
    StateValueFilterAdaptive,
};

// The name of any variant: its wire text, which is also its debug form.
template <json::DescribedEnum E>
constexpr std::string_view to_string(E e) {
    // Returns json::wire_name unchanged, so the debug form of a variant is exactly the text that
    // goes on the wire.
    return json::wire_name(e);
}

// The enumerations the things snapshot stores, read back from its text and written into it.
template <class E>
concept SnapshotEnum =
    std::same_as<E, ThingError> || std::same_as<E, ThingSetupStatus> || std::same_as<E, StateValueFilter>;

// A variant name, or the one-key object naming it with null.
template <SnapshotEnum E>
json::Result<E> read_enum_text(json::TextReader& r) {
    // Forwards to the json library's text reader. The SnapshotEnum constraint keeps the other
    // enumerations from being read from snapshot text through this entry point.
    return json::read_from_text<E>(r);
}

// Writes the variant's name as a JSON string; the object form is never written.
template <SnapshotEnum E>
void write_enum(json::Writer& w, E e) {
    // Only the bare name is ever written, so every value written here reads back through the name
    // form that read_enum_text accepts.
    w.string(json::wire_name(e));
}

}  // namespace vandrel::nymea

namespace vandrel::json {

// Each specialization below pairs an enumeration with its type name and its names. The array size
// is spelled out, so it has to be raised together with each added name, or the extra initializer
// fails to compile.
template <>
struct EnumDesc<nymea::Unit> {
    static constexpr std::string_view name = "Unit";
    // Same order as enum class Unit: index 0 holds "UnitNone" and index 60, the last of the 61
    // entries, holds "UnitMicroGrammPerCubicalMeter".
    static constexpr std::array<std::string_view, 61> variants = {
        "UnitNone",
        "UnitMilliSeconds",
        "UnitSeconds",
        "UnitMinutes",
        "UnitHours",
        "UnitUnixTime",
        "UnitMeterPerSecond",
        "UnitKiloMeterPerHour",
        "UnitDegree",
        "UnitRadiant",
        "UnitDegreeCelsius",
        "UnitDegreeKelvin",
        "UnitMired",
        "UnitMilliBar",
        "UnitBar",
        "UnitPascal",
        "UnitHectoPascal",
        "UnitAtmosphere",
        "UnitLumen",
        "UnitLux",
        "UnitCandela",
        "UnitMilliMeter",
        "UnitCentiMeter",
        "UnitMeter",
        "UnitKiloMeter",
        "UnitGram",
        "UnitKiloGram",
        "UnitDezibel",
        "UnitBpm",
        "UnitKiloByte",
        "UnitMegaByte",
        "UnitGigaByte",
        "UnitTeraByte",
        "UnitMilliWatt",
        "UnitWatt",
        "UnitKiloWatt",
        "UnitKiloWattHour",
        "UnitEuroPerMegaWattHour",
        "UnitEuroCentPerKiloWattHour",
        "UnitPercentage",
        "UnitPartsPerMillion",
        "UnitPartsPerBillion",
        "UnitEuro",
        "UnitDollar",
        "UnitHertz",
        "UnitAmpere",
        "UnitMilliAmpere",
        "UnitVolt",
        "UnitMilliVolt",
        "UnitVoltAmpere",
        "UnitVoltAmpereReactive",
        "UnitAmpereHour",
        "UnitOhm",
        "UnitMicroSiemensPerCentimeter",
        "UnitDuration",
        "UnitNewton",
        "UnitNewtonMeter",
        "UnitRpm",
        "UnitMilligramPerLiter",
        "UnitLiter",
        "UnitMicroGrammPerCubicalMeter",
    };
    // wire refers to the variants array itself, so the names used for reading and writing are
    // exactly the ones listed above. There is no second list to keep in step.
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::ThingError> {
    static constexpr std::string_view name = "ThingError";
    // 27 names for 27 enumerators: "ThingErrorNoError" sits at index 0 and "ThingErrorTimeout" at
    // index 26, matching the declaration order of ThingError.
    static constexpr std::array<std::string_view, 27> variants = {
        "ThingErrorNoError",
        "ThingErrorPluginNotFound",
        "ThingErrorVendorNotFound",
        "ThingErrorThingNotFound",
        "ThingErrorThingClassNotFound",
        "ThingErrorActionTypeNotFound",
        "ThingErrorStateTypeNotFound",
        "ThingErrorEventTypeNotFound",
        "ThingErrorThingDescriptorNotFound",
        "ThingErrorMissingParameter",
        "ThingErrorInvalidParameter",
        "ThingErrorSetupFailed",
        "ThingErrorDuplicateUuid",
        "ThingErrorCreationMethodNotSupported",
        "ThingErrorSetupMethodNotSupported",
        "ThingErrorHardwareNotAvailable",
        "ThingErrorHardwareFailure",
        "ThingErrorAuthenticationFailure",
        "ThingErrorThingInUse",
        "ThingErrorThingInRule",
        "ThingErrorThingIsChild",
        "ThingErrorPairingTransactionIdNotFound",
        "ThingErrorParameterNotWritable",
        "ThingErrorItemNotFound",
        "ThingErrorItemNotExecutable",
        "ThingErrorUnsupportedFeature",
        "ThingErrorTimeout",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::ParamValueType> {
    static constexpr std::string_view name = "ParamValueType";
    // Bare names with no prefix, in the order Uuid (0) to Object (10), the same as enum class
    // ParamValueType.
    static constexpr std::array<std::string_view, 11> variants = {
        "Uuid", "String", "StringList", "Int", "Uint", "Double", "Bool", "Variant", "Color", "Time", "Object",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::InputType> {
    static constexpr std::string_view name = "InputType";
    // Ten names laid out four per row; row order runs from InputTypeNone (0) to
    // InputTypeMacAddress (9).
    static constexpr std::array<std::string_view, 10> variants = {
        "InputTypeNone",   "InputTypeTextLine",   "InputTypeTextArea",    "InputTypePassword",
        "InputTypeSearch", "InputTypeMail",       "InputTypeIPv4Address", "InputTypeIPv6Address",
        "InputTypeUrl",    "InputTypeMacAddress",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::HouseType> {
    static constexpr std::string_view name = "HouseType";
    // Eight names, in the same order as the HouseType enumerators.
    static constexpr std::array<std::string_view, 8> variants = {
        "HouseTypePassive",   "HouseTypeLowEnergy", "HouseTypeEnEV2016",  "HouseTypeBefore1949",
        "HouseTypeSince1949", "HouseTypeSince1969", "HouseTypeSince1979", "HouseTypeSince1984",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::SetupMethod> {
    static constexpr std::string_view name = "SetupMethod";
    // Six names; SetupMethodJustAdd is index 0 and SetupMethodOAuth is index 5.
    static constexpr std::array<std::string_view, 6> variants = {
        "SetupMethodJustAdd",    "SetupMethodDisplayPin",      "SetupMethodEnterPin",
        "SetupMethodPushButton", "SetupMethodUserAndPassword", "SetupMethodOAuth",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::PermissionScope> {
    static constexpr std::string_view name = "PermissionScope";
    // Six names, in the same order as the PermissionScope declaration.
    static constexpr std::array<std::string_view, 6> variants = {
        "PermissionScopeNone",         "PermissionScopeControlThings",  "PermissionScopeConfigureThings",
        "PermissionScopeExecuteRules", "PermissionScopeConfigureRules", "PermissionScopeAdmin",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::IOType> {
    static constexpr std::string_view name = "IOType";
    // Five names, IOTypeNone (0) through IOTypeAnalogOutput (4).
    static constexpr std::array<std::string_view, 5> variants = {
        "IOTypeNone", "IOTypeDigitalInput", "IOTypeDigitalOutput", "IOTypeAnalogInput", "IOTypeAnalogOutput",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::ThingSetupStatus> {
    static constexpr std::string_view name = "ThingSetupStatus";
    // These four names are also the exact strings that write_enum puts into snapshot text and that
    // read_enum_text expects back.
    static constexpr std::array<std::string_view, 4> variants = {
        "ThingSetupStatusNone",
        "ThingSetupStatusInProgress",
        "ThingSetupStatusComplete",
        "ThingSetupStatusFailed",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::CreateMethod> {
    static constexpr std::string_view name = "CreateMethod";
    // Three names, in the same order as CreateMethod.
    static constexpr std::array<std::string_view, 3> variants = {
        "CreateMethodUser",
        "CreateMethodAuto",
        "CreateMethodDiscovery",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::DiscoveryType> {
    static constexpr std::string_view name = "DiscoveryType";
    // Two names: DiscoveryTypePrecise (0) and DiscoveryTypeWeak (1).
    static constexpr std::array<std::string_view, 2> variants = {
        "DiscoveryTypePrecise",
        "DiscoveryTypeWeak",
    };
    static constexpr const auto& wire = variants;
};

template <>
struct EnumDesc<nymea::StateValueFilter> {
    static constexpr std::string_view name = "StateValueFilter";
    // Two names, also written into snapshot text through write_enum.
    static constexpr std::array<std::string_view, 2> variants = {
        "StateValueFilterNone",
        "StateValueFilterAdaptive",
    };
    static constexpr const auto& wire = variants;
};

}  // namespace vandrel::json
