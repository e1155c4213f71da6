// declare.hpp - one declaration per bound callable: its parameters, its signature line and its docstring.
#pragma once

// A declaration lists each parameter once; the argument matching, the conversions, the C++ defaults and the
// `__text_signature__` line all come from it, during compilation:
//
//     struct SaveJvolArguments { ImageArgument image; std::string output; jvol::JvolOptions options; };
//     constexpr auto kSaveJvol = declare_function<SaveJvolArguments>(
//         "save_jvol", "Save an image as .jvol ...",
//         param("image", &SaveJvolArguments::image, extract_image),
//         param("output", &SaveJvolArguments::output, extract_path),
//         param("quality", [](SaveJvolArguments& a) -> auto& { return a.options.quality; }, extract_u8, 60));
//
// gives the docstring "save_jvol(image, output, quality=60)\n--\n\n..." and, in the binding,
// `SaveJvolArguments a; if (!call.read_all(a)) return nullptr;`.
//
// A parameter's fourth argument is its default:
//   - none:            "=None"; omitted or None leaves the destination as it is (an optional stays empty);
//   - none_or(v):      "=None"; omitted or None stores v;
//   - elided(v):       "=..."; omitted stores v, None is converted like any argument;
//   - a value:         "=16", "=True", "=\"cpu\""; omitted stores it, None is converted like any argument.
// The destination is a pointer to a member of the arguments struct, `member_of(&Args::options, &Options::x)`
// for a member of a member, or a function of the struct returning a reference. A converter is a
// bool(PyObject*, T&), or bool(PyObject*, T&, std::string_view) to be handed the callable's name (extract_path
// names it in its refusals); a std::optional<T> destination takes a converter of T. Parameters several declarations
// share are written once as a std::tuple of them, which a declaration takes in their place.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/args.hpp"

namespace quarn::python {

// Text of bounded length, built during compilation; text that would not fit fails to compile.
template <std::size_t Capacity>
class FixedText {
public:
    consteval void append(std::string_view text) {
        if (text.size() > Capacity - size_) throw "the text does not fit its FixedText";
        for (char c : text) chars_[size_++] = c;
    }
    consteval void append_integer(long long value) {
        if (value < 0) append("-");
        unsigned long long magnitude =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        char digits[20] = {};
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (n > 0) append(std::string_view(&digits[--n], 1));
    }
    constexpr std::string_view view() const { return {chars_.data(), size_}; }
    constexpr const char* c_str() const { return chars_.data(); }

private:
    std::array<char, Capacity + 1> chars_{};  // always ends in '\0'
    std::size_t size_ = 0;
};

// ---- Defaults --------------------------------------------------------------------------------

struct RequiredParameter {};
struct NoneDefault {};
inline constexpr NoneDefault none{};
template <class T>
struct NoneOr {
    T value;
};
template <class T>
consteval NoneOr<T> none_or(T value) {
    return {value};
}
template <class T>
struct Elided {
    T value;
};
template <class T>
consteval Elided<T> elided(T value) {
    return {value};
}

template <class T>
inline constexpr bool kIsNoneOr = false;
template <class T>
inline constexpr bool kIsNoneOr<NoneOr<T>> = true;
template <class T>
inline constexpr bool kIsElided = false;
template <class T>
inline constexpr bool kIsElided<Elided<T>> = true;

// ---- Parameters ------------------------------------------------------------------------------

template <class Destination, class Convert, class Fallback>
struct Parameter {
    const char* name;
    Destination destination;
    Convert convert;
    Fallback fallback;

    static constexpr Default kind = std::is_same_v<Fallback, RequiredParameter>                    ? Default::Required
                                    : std::is_same_v<Fallback, NoneDefault> || kIsNoneOr<Fallback> ? Default::None
                                                                                                   : Default::Value;

    // "name" or "name=default" as the signature shows it.
    template <std::size_t N>
    consteval void write(FixedText<N>& text) const {
        text.append(name);
        if constexpr (kind == Default::Required) {
            return;
        } else if constexpr (kind == Default::None) {
            text.append("=None");
        } else if constexpr (kIsElided<Fallback>) {
            text.append("=...");
        } else if constexpr (std::is_same_v<Fallback, bool>) {
            text.append(fallback ? "=True" : "=False");
        } else if constexpr (std::is_integral_v<Fallback>) {
            text.append("=");
            text.append_integer(static_cast<long long>(fallback));
        } else {
            static_assert(std::is_convertible_v<Fallback, std::string_view>,
                          "a printed default is a number, a bool or text");
            text.append("=\"");
            text.append(fallback);
            text.append("\"");
        }
    }

    // What an omitted argument (or None, for "=None") leaves in the destination.
    template <class Field>
    void store_fallback(Field& field) const {
        if constexpr (kIsNoneOr<Fallback> || kIsElided<Fallback>) {
            field = fallback.value;
        } else if constexpr (kind == Default::Value) {
            field = fallback;
        }
    }
};

template <class Destination, class Convert>
consteval auto param(const char* name, Destination destination, Convert convert) {
    return Parameter<Destination, Convert, RequiredParameter>{name, destination, convert, {}};
}

template <class Destination, class Convert, class Fallback>
consteval auto param(const char* name, Destination destination, Convert convert, Fallback fallback) {
    return Parameter<Destination, Convert, Fallback>{name, destination, convert, fallback};
}

// A member of a member of the arguments struct (a field of the options struct the core takes).
template <class Outer, class Inner>
struct MemberOfMember {
    Outer outer;
    Inner inner;
};
template <class Outer, class Inner>
consteval MemberOfMember<Outer, Inner> member_of(Outer outer, Inner inner) {
    return {outer, inner};
}

template <class T>
inline constexpr bool kIsMemberOfMember = false;
template <class Outer, class Inner>
inline constexpr bool kIsMemberOfMember<MemberOfMember<Outer, Inner>> = true;

// The field a destination names in `args`.
template <class Args, class Destination>
decltype(auto) field_of(Args& args, const Destination& destination) {
    if constexpr (std::is_member_object_pointer_v<Destination>) {
        return (args.*destination);
    } else if constexpr (kIsMemberOfMember<Destination>) {
        return ((args.*destination.outer).*destination.inner);
    } else {
        return destination(args);
    }
}

// Calls a converter; one that takes a third argument (a path's, for its refusals) gets the callable's name.
template <class Convert, class T>
bool run_converter(const Convert& convert, PyObject* object, T& out, std::string_view callable) {
    if constexpr (std::is_invocable_v<const Convert&, PyObject*, T&, std::string_view>) {
        return convert(object, out, callable);
    } else {
        return convert(object, out);
    }
}

// Converts into the field, or into the value of an optional field; `callable` is the entry point's name.
template <class Convert, class Field>
bool convert_into(const Convert& convert, PyObject* object, Field& field, std::string_view callable) {
    if constexpr (std::is_invocable_v<const Convert&, PyObject*, Field&> ||
                  std::is_invocable_v<const Convert&, PyObject*, Field&, std::string_view>) {
        return run_converter(convert, object, field, callable);
    } else {
        typename Field::value_type value{};
        if (!run_converter(convert, object, value, callable)) return false;
        field = std::move(value);
        return true;
    }
}

// The argument object itself, borrowed for the call (a value handed on to Python as given).
inline bool as_given(PyObject* object, PyObject*& out) {
    out = object;
    return true;
}

// ---- Declarations ----------------------------------------------------------------------------

// For callables without parameters.
struct NoArguments {};

enum class CallableKind : std::uint8_t { Function, Method, Constructor };

template <class Args, class... Params>
class Declaration {
public:
    using Arguments = Args;

    consteval Declaration(CallableKind kind, const char* owner, const char* callable_name, const char* doc_body,
                          Params... parameters)
        : name(callable_name), body(doc_body), params(parameters...), table_{Param{parameters.name, Params::kind}...} {
        static_assert(sizeof...(Params) <= kMaxParams, "a signature holds at most kMaxParams parameters");
        // "load()", "NiftiImage.to_numpy()", "FastLoader.__new__()": the name in matching errors.
        if (kind != CallableKind::Function) {
            full_name_.append(owner);
            full_name_.append(".");
        }
        full_name_.append(kind == CallableKind::Constructor ? "__new__" : callable_name);
        full_name_.append("()");
        // "load(path)", "to_numpy($self, copy=True)", "FastLoader(volumes, ...)".
        text_signature.append(kind == CallableKind::Constructor ? owner : callable_name);
        text_signature.append("(");
        bool first = kind != CallableKind::Method;
        if (!first) text_signature.append("$self");
        ((text_signature.append(first ? "" : ", "), parameters.write(text_signature), first = false), ...);
        text_signature.append(")");
    }

    constexpr Signature signature() const { return Signature(full_name_.c_str(), table_); }

    const char* name;  // the Python name of a function or method
    const char* body;  // the docstring after the signature line
    std::tuple<Params...> params;
    FixedText<160> text_signature;

private:
    std::array<Param, sizeof...(Params)> table_;
    FixedText<64> full_name_;
};

// A run of parameters several declarations share is a std::tuple of them, spliced where it stands.
template <class T>
inline constexpr bool kIsParameterRun = false;
template <class... Ps>
inline constexpr bool kIsParameterRun<std::tuple<Ps...>> = true;

template <class Item>
consteval auto as_parameter_run(Item item) {
    if constexpr (kIsParameterRun<Item>) {
        return item;
    } else {
        return std::tuple<Item>(item);
    }
}

template <class Args, class... Params, std::size_t... I>
consteval auto declaration_of(CallableKind kind, const char* owner, const char* name, const char* body,
                              const std::tuple<Params...>& params, std::index_sequence<I...>) {
    return Declaration<Args, Params...>(kind, owner, name, body, std::get<I>(params)...);
}

template <class Args, class... Items>
consteval auto declare(CallableKind kind, const char* owner, const char* name, const char* body, Items... items) {
    const auto params = std::tuple_cat(as_parameter_run(items)...);
    return declaration_of<Args>(kind, owner, name, body, params,
                                std::make_index_sequence<std::tuple_size_v<std::remove_const_t<decltype(params)>>>{});
}

// Each item is a parameter or a run of them.
template <class Args = NoArguments, class... Items>
consteval auto declare_function(const char* name, const char* body, Items... items) {
    return declare<Args>(CallableKind::Function, nullptr, name, body, items...);
}

template <class Args = NoArguments, class... Items>
consteval auto declare_method(const char* owner, const char* name, const char* body, Items... items) {
    return declare<Args>(CallableKind::Method, owner, name, body, items...);
}

template <class Args = NoArguments, class... Items>
consteval auto declare_constructor(const char* owner, const char* body, Items... items) {
    return declare<Args>(CallableKind::Constructor, owner, owner, body, items...);
}

// The docstring of a declaration: its signature line, the marker CPython reads it by, then the body.
// A static array, so method tables and type slots may point at it for the life of the process.
template <const auto& Decl>
inline constexpr auto kDocstring = [] {
    constexpr std::string_view signature = Decl.text_signature.view();
    constexpr std::string_view marker = "\n--\n\n";
    constexpr std::string_view body = Decl.body;
    std::array<char, signature.size() + marker.size() + body.size() + 1> text{};
    std::size_t at = 0;
    for (std::string_view part : {signature, marker, body}) {
        for (char c : part) text[at++] = c;
    }
    return text;
}();

}  // namespace quarn::python
