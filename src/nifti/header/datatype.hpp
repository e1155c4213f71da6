// datatype.hpp - the voxel element types a NIfTI header can name: codes, short names, sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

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

// All twelve, in code order.
inline constexpr std::array<DataType, 12> kAllDataTypes = {
    DataType::U8,  DataType::I16, DataType::I32, DataType::F32, DataType::F64,  DataType::I8,
    DataType::U16, DataType::U32, DataType::I64, DataType::U64, DataType::F16, DataType::BF16,
};

// The code as stored in a header's 16-bit datatype field.
constexpr std::int16_t datatype_code(DataType t) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(t)); }

// The type of a code, or nothing for every code outside the twelve. Takes the code as read
// (a stored 16-bit field widened with its sign), so negative codes are simply unknown.
constexpr std::optional<DataType> datatype_from_code(std::int32_t code) {
    for (DataType t : kAllDataTypes)
        if (static_cast<std::int32_t>(static_cast<std::uint16_t>(t)) == code) return t;
    return std::nullopt;
}

// "u8", "i16", ... "f16", "bf16": the names messages and the Python dtype property show.
constexpr const char* short_name(DataType t) {
    switch (t) {
        case DataType::U8: return "u8";
        case DataType::I16: return "i16";
        case DataType::I32: return "i32";
        case DataType::F32: return "f32";
        case DataType::F64: return "f64";
        case DataType::I8: return "i8";
        case DataType::U16: return "u16";
        case DataType::U32: return "u32";
        case DataType::I64: return "i64";
        case DataType::U64: return "u64";
        case DataType::F16: return "f16";
        case DataType::BF16: return "bf16";
    }
    return "?";
}

constexpr std::size_t bytes_per_voxel(DataType t) {
    switch (t) {
        case DataType::U8:
        case DataType::I8: return 1;
        case DataType::I16:
        case DataType::U16:
        case DataType::F16:
        case DataType::BF16: return 2;
        case DataType::I32:
        case DataType::U32:
        case DataType::F32: return 4;
        case DataType::F64:
        case DataType::I64:
        case DataType::U64: return 8;
    }
    return 0;
}

// The header's bitpix field: bits per voxel.
constexpr int bitpix(DataType t) { return static_cast<int>(8 * bytes_per_voxel(t)); }

}  // namespace quarn
