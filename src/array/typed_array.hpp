// typed_array.hpp - an owned n-d array of any of the twelve element types (TypedArray).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

#include "array/element_type.hpp"
#include "array/nd_array.hpp"
#include "error/error.hpp"

namespace quarn {

// NdArray<T> for every element type, alternative i holding ElementType i.
using TypedArrayVariant = ForEachElementType<std::variant, NdArray>;

// An owned n-d array of one of the twelve element types.
class TypedArray {
public:
    TypedArray() = default;  // an empty u8 array of shape [0]
    template <class T>
    TypedArray(NdArray<T>&& array) : v_(std::move(array)) {}
    TypedArray(TypedArray&&) noexcept = default;
    TypedArray& operator=(TypedArray&&) noexcept = default;

    ElementType element_type() const { return static_cast<ElementType>(v_.index()); }
    std::size_t element_size() const { return quarn::element_size(element_type()); }

    const ArrayLayout& layout() const {
        return std::visit([](const auto& a) -> const ArrayLayout& { return a.layout(); }, v_);
    }
    const Shape& shape() const { return layout().shape(); }
    const Strides& strides() const { return layout().strides(); }
    std::size_t ndim() const { return layout().ndim(); }
    std::uint64_t size() const { return layout().size(); }
    bool is_contiguous() const { return layout().is_contiguous(); }

    template <class T>
    NdArray<T>* get_if() { return std::get_if<NdArray<T>>(&v_); }
    template <class T>
    const NdArray<T>* get_if() const { return std::get_if<NdArray<T>>(&v_); }

    template <class F>
    decltype(auto) visit(F&& f) { return std::visit(std::forward<F>(f), v_); }
    template <class F>
    decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), v_); }

    TypedArrayVariant& variant() { return v_; }
    const TypedArrayVariant& variant() const { return v_; }

    Result<TypedArray> clone() const {
        return std::visit(
            [](const auto& a) -> Result<TypedArray> {
                auto copy = a.clone();
                if (!copy.ok()) return std::move(copy).error();
                return TypedArray(std::move(copy).value());
            },
            v_);
    }

private:
    TypedArrayVariant v_;
};

}  // namespace quarn
