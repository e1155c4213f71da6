// element_type.hpp - the twelve voxel element types, listed once; every per-type switch is made from this list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "array/half.hpp"

namespace quarn {

// The one list: X(enumerator, C++ type, short name, long name), in the fixed order of TypedArray's
// alternatives. A new element type is one more line here; the compiler then points at every switch
// and table that has to learn it.
#define QUARN_ELEMENT_TYPES(X)            \
    X(U8, std::uint8_t, "u8", "uint8")    \
    X(I8, std::int8_t, "i8", "int8")      \
    X(I16, std::int16_t, "i16", "int16")  \
    X(U16, std::uint16_t, "u16", "uint16") \
    X(I32, std::int32_t, "i32", "int32")  \
    X(U32, std::uint32_t, "u32", "uint32") \
    X(I64, std::int64_t, "i64", "int64")  \
    X(U64, std::uint64_t, "u64", "uint64") \
    X(F16, Float16, "f16", "float16")     \
    X(BF16, BFloat16, "bf16", "bfloat16") \
    X(F32, float, "f32", "float32")       \
    X(F64, double, "f64", "float64")

enum class ElementType : std::uint8_t {
#define QUARN_ELEMENT_ENUMERATOR(name, type, short_text, long_text) name,
    QUARN_ELEMENT_TYPES(QUARN_ELEMENT_ENUMERATOR)
#undef QUARN_ELEMENT_ENUMERATOR
};

#define QUARN_ELEMENT_COUNT_ONE(name, type, short_text, long_text) +1
inline constexpr std::size_t kElementTypeCount = 0 QUARN_ELEMENT_TYPES(QUARN_ELEMENT_COUNT_ONE);
#undef QUARN_ELEMENT_COUNT_ONE

// All of them, in list order.
inline constexpr std::array<ElementType, kElementTypeCount> kAllElementTypes = {
#define QUARN_ELEMENT_ENTRY(name, type, short_text, long_text) ElementType::name,
    QUARN_ELEMENT_TYPES(QUARN_ELEMENT_ENTRY)
#undef QUARN_ELEMENT_ENTRY
};

// The C++ type of an element type.
template <ElementType E>
struct ElementTraits;
#define QUARN_ELEMENT_TRAITS(name, type, short_text, long_text) \
    template <>                                                  \
    struct ElementTraits<ElementType::name> {                    \
        using Type = type;                                       \
    };
QUARN_ELEMENT_TYPES(QUARN_ELEMENT_TRAITS)
#undef QUARN_ELEMENT_TRAITS
template <ElementType E>
using ElementCppType = typename ElementTraits<E>::Type;

namespace detail {
template <class T>
inline constexpr bool kNotAnElementType = false;
}  // namespace detail

// The ElementType of a C++ element type; only the twelve specialisations below exist.
template <class T>
inline constexpr ElementType element_type_of = [] {
    static_assert(detail::kNotAnElementType<T>, "not one of the twelve element types");
    return ElementType::U8;
}();
#define QUARN_ELEMENT_OF(name, type, short_text, long_text) \
    template <>                                              \
    inline constexpr ElementType element_type_of<type> = ElementType::name;
QUARN_ELEMENT_TYPES(QUARN_ELEMENT_OF)
#undef QUARN_ELEMENT_OF

// Calls f(std::type_identity<T>{}) with the C++ type T of `t`: the one switch over element types,
// which every per-type dispatch goes through. Every branch of f must return the same type.
template <class F>
constexpr decltype(auto) visit_element_type(ElementType t, F&& f) {
    switch (t) {
#define QUARN_ELEMENT_CASE(name, type, short_text, long_text) \
    case ElementType::name: return f(std::type_identity<type>{});
        QUARN_ELEMENT_TYPES(QUARN_ELEMENT_CASE)
#undef QUARN_ELEMENT_CASE
    }
    // An ElementType only ever holds one of the listed values.
    __builtin_unreachable();
}

// List<Wrap<T>...> over the twelve types in list order, e.g. std::variant<NdArray<T>...>.
namespace detail {
template <template <class...> class List, template <class> class Wrap, std::size_t... I>
auto wrap_each_element_type(std::index_sequence<I...>) -> List<Wrap<ElementCppType<static_cast<ElementType>(I)>>...>;
}  // namespace detail
template <template <class...> class List, template <class> class Wrap>
using ForEachElementType =
    decltype(detail::wrap_each_element_type<List, Wrap>(std::make_index_sequence<kElementTypeCount>{}));

constexpr std::size_t element_size(ElementType t) {
    return visit_element_type(t, [](auto tag) { return sizeof(typename decltype(tag)::type); });
}

// The names of each element type, in list order.
struct ElementTypeNames {
    const char* enumerator;  // "U8", "I16", ... "BF16"
    const char* short_name;  // "u8", "i16", ... "bf16": what messages and NiftiImage.dtype show
    const char* long_name;   // "uint8", "int16", ... "bfloat16": the long form of user-facing dtype strings
};
inline constexpr ElementTypeNames kElementTypeNames[kElementTypeCount] = {
#define QUARN_ELEMENT_NAMES(name, type, short_text, long_text) {#name, short_text, long_text},
    QUARN_ELEMENT_TYPES(QUARN_ELEMENT_NAMES)
#undef QUARN_ELEMENT_NAMES
};

constexpr const char* short_name(ElementType t) { return kElementTypeNames[static_cast<std::size_t>(t)].short_name; }
constexpr const char* long_name(ElementType t) { return kElementTypeNames[static_cast<std::size_t>(t)].long_name; }
constexpr const char* enumerator_name(ElementType t) { return kElementTypeNames[static_cast<std::size_t>(t)].enumerator; }

}  // namespace quarn
