// datatype.hpp - the voxel element types a NIfTI header can name: codes, short names, sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "array/element_type.hpp"

namespace quarn {

// An element type named by its datatype code. Ten are NIfTI codes; f16 and bf16 use codes of our own
// above NIfTI's range. No other value exists, so a switch over DataType needs no default case.
enum class DataType : std::uint16_t {
    U8 = 2,
    I16 = 4,
    I32 = 8,
    F32 = 16,
    F64 = 64,
    I8 = 256,
    U16 = 512,
    U32 = 768,
    I64 = 1024,
    U64 = 1280,
    F16 = 16384,   // IEEE half precision
    BF16 = 16385,  // bfloat16: the upper half of a float32
};

// The mapping between codes and element types, by enumerator name (the two enums name them alike).
constexpr DataType datatype_of(ElementType t) {
    switch (t) {
#define QUARN_DATATYPE_OF(name, type, short_text, long_text) \
    case ElementType::name: return DataType::name;
        QUARN_ELEMENT_TYPES(QUARN_DATATYPE_OF)
#undef QUARN_DATATYPE_OF
    }
    __builtin_unreachable();
}
constexpr ElementType element_type_of_datatype(DataType d) {
    switch (d) {
#define QUARN_ELEMENT_TYPE_OF(name, type, short_text, long_text) \
    case DataType::name: return ElementType::name;
        QUARN_ELEMENT_TYPES(QUARN_ELEMENT_TYPE_OF)
#undef QUARN_ELEMENT_TYPE_OF
    }
    __builtin_unreachable();
}

// All twelve, in the element-type list's order.
inline constexpr std::array<DataType, kElementTypeCount> kAllDataTypes = [] {
    std::array<DataType, kElementTypeCount> all{};
    for (std::size_t i = 0; i < kElementTypeCount; ++i) all[i] = datatype_of(kAllElementTypes[i]);
    return all;
}();

// The code as stored in a header's 16-bit datatype field.
constexpr std::int16_t datatype_code(DataType t) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(t)); }

// The type of a code, or nothing for every code outside the twelve. Takes the code as read
// (a stored 16-bit field widened with its sign), so negative codes are simply unknown.
constexpr std::optional<DataType> datatype_from_code(std::int32_t code) {
    for (DataType t : kAllDataTypes)
        if (static_cast<std::int32_t>(static_cast<std::uint16_t>(t)) == code) return t;
    return std::nullopt;
}

constexpr const char* short_name(DataType t) { return short_name(element_type_of_datatype(t)); }

constexpr std::size_t bytes_per_voxel(DataType t) { return element_size(element_type_of_datatype(t)); }

// The header's bitpix field: bits per voxel.
constexpr int bitpix(DataType t) { return static_cast<int>(8 * bytes_per_voxel(t)); }

}  // namespace quarn
