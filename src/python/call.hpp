// call.hpp - the one shape of every bound method and function: match, borrow, read, run without the lock, wrap or raise.
#pragma once

// A method that takes two numbers and returns a new image, whole:
//
//     struct BoundsArguments { double low = 0, high = 0; };
//     constexpr auto kRescale = declare_method<BoundsArguments>(
//         "NiftiImage", "rescale", "Rescale intensity ...",
//         param("out_min", &BoundsArguments::low, extract_f64), param("out_max", &BoundsArguments::high, extract_f64));
//
//     PyObject* rescale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//         MethodCall call(kRescale, self, args, nargs, kwnames);  // matches the arguments, borrows self
//         BoundsArguments a;
//         if (!call.read_all(a)) return nullptr;
//         return call.run([&](const quarn::NiftiImage& image) { return rescale_intensity(image, a.low, a.high); },
//                         in_context("rescale"));
//     }
//
// and its row in the area's run of NiftiImage methods (exports.hpp splices the runs in public order), whose
// name and docstring ("rescale($self, out_min, out_max)\n--\n\nRescale intensity ...") come from the declaration:
//
//     binding<&rescale, kRescale>()
//
// - A module function is the same with `declare_function` and `FunctionCall call(kDeclaration, args, nargs,
//   kwnames);` and a core that takes no arguments; an image argument is a parameter like any other, read
//   by extract_image into an ImageArgument, then `*a.image.record` in the core (declare.hpp has the rest).
// - A method without arguments takes (PyObject* self, PyObject*), is declared without parameters and starts
//   with `MethodCall call(self);`.
// - `read_all` stores each parameter's default when the argument was omitted (or None for a "=None"
//   parameter) and names the parameter in a conversion TypeError; checks of the entry point's own come after
//   it and raise directly (`return raise(PyExc_ValueError, ...)`).
// - `run` releases the interpreter lock around the core (`run_holding_lock` keeps it); the core returns
//   Result<NiftiImage> (a new NiftiImage object), Status (None), or Result<T> with a third argument
//   that turns T into a Python object. A failure is raised by the second argument: `in_context(text)`
//   through error_to_pyerr, or `display_text(prefix)` for the entry points that raise their own text.
// - Every failing step sets the Python error and makes the later steps return false / nullptr, so
//   `return nullptr;` after a failed read is all a binding needs.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/args.hpp"
#include "python/declare.hpp"
#include "python/errors.hpp"
#include "python/image.hpp"

namespace quarn::python {

// ---- Raising a core failure ------------------------------------------------------------------

// Through error_to_pyerr with the entry point's context ("rescale", "Failed to load x.nii").
struct InContext {
    std::string context;
    PyObject* operator()(Error&& error) const { return raise_error(std::move(error), context); }
};
inline InContext in_context(std::string context) { return {std::move(context)}; }

// `prefix` and the error's display text ("Resampling failed: invalid dimensions: ...") as `otherwise`
// (ValueError unless the entry point names another), except where the call was well-formed and the machine
// failed it: an output too large to allocate is a MemoryError, an I/O failure an IOError (for a failed system
// call, such as no entropy for an unseeded draw or a missing file, the OSError subclass of its number).
struct DisplayText {
    std::string prefix;
    ExceptionClass otherwise;
    PyObject* operator()(Error&& error) const {
        const ExceptionClass cls = error.kind() == ErrorKind::AllocationFailed ? ExceptionClass::MemoryError
                                   : error.kind() == ErrorKind::Io             ? ExceptionClass::OSError
                                                                               : otherwise;
        return raise_displayed(error, prefix, cls);
    }
};
inline DisplayText display_text(std::string prefix = {}, ExceptionClass otherwise = ExceptionClass::ValueError) {
    return {std::move(prefix), otherwise};
}

// The default result conversion: an image record becomes a new NiftiImage object.
struct ToPython {
    PyObject* operator()(quarn::NiftiImage&& image) const { return wrap_image(std::move(image)); }
};

// ---- The call --------------------------------------------------------------------------------

// The matched arguments of one call and whether every step so far succeeded.
class Call {
public:
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // False once a step failed; the Python error is then set.
    bool ok() const { return ok_; }

protected:
    Call() = default;
    Call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
        : signature_(signature), ok_(match_arguments(signature, args, nargs, kwnames, values_.data())) {}
    Call(const Signature& signature, PyObject* args, PyObject* kwargs)
        : signature_(signature), ok_(match_tuple_arguments(signature, args, kwargs, values_.data())) {}

    // Every parameter of the declaration in order: converted into its destination in `args` when given, its
    // default stored otherwise. Stops at the first failure.
    template <class Decl>
    bool read_declared(const Decl& declaration, typename Decl::Arguments& args) {
        if (!ok_) return false;
        return std::apply(
            [&](const auto&... params) {
                std::size_t i = 0;
                return (read_parameter(i++, params, args, declaration.name) && ...);
            },
            declaration.params);
    }

    // Raises or wraps a core result, with the interpreter lock held.
    template <class T, class OnError, class Wrap>
    static PyObject* finish(Result<T>&& result, const OnError& on_error, const Wrap& wrap) {
        if (!result.ok()) return on_error(std::move(result).error());
        if constexpr (std::is_void_v<T>) {
            Py_RETURN_NONE;
        } else {
            return wrap(std::move(result).value());
        }
    }

    Signature signature_{nullptr, {}};
    std::array<PyObject*, kMaxParams> values_{};
    bool ok_ = true;

private:
    // Whether argument i was given (and, for a "=None" parameter, is not None).
    bool given(std::size_t i) const {
        PyObject* value = values_[i];
        return value != nullptr && !(value == Py_None && signature_.params[i].fallback == Default::None);
    }

    template <class P, class Args>
    bool read_parameter(std::size_t i, const P& parameter, Args& args, std::string_view callable) {
        auto& field = field_of(args, parameter.destination);
        if (!given(i)) {
            parameter.store_fallback(field);
            return true;
        }
        ok_ = argument(parameter.name, convert_into(parameter.convert, values_[i], field, callable));
        return ok_;
    }
};

// The declaration of a callable without parameters.
using DeclarationWithoutParameters = Declaration<NoArguments>;

// A NiftiImage method: the arguments matched, then the receiver borrowed shared for the whole call.
template <class Decl = DeclarationWithoutParameters>
class MethodCall : public Call {
public:
    MethodCall(const Decl& declaration, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
        : Call(declaration.signature(), args, nargs, kwnames), declaration_(&declaration) {
        borrow_receiver(self);
    }
    // A method without arguments, or a property.
    explicit MethodCall(PyObject* self) { borrow_receiver(self); }

    // Reads every declared argument into `args` (see Call::read_declared).
    bool read_all(typename Decl::Arguments& args) { return read_declared(*declaration_, args); }

    // The borrowed record; valid once ok().
    const quarn::NiftiImage& receiver() const { return *receiver_; }

    template <class Core, class OnError, class Wrap = ToPython>
    PyObject* run(Core&& core, const OnError& on_error, const Wrap& wrap = {}) {
        if (!ok_) return nullptr;
        const quarn::NiftiImage& image = *receiver_;
        return finish(without_gil([&] { return core(image); }), on_error, wrap);
    }

    template <class Core, class OnError, class Wrap = ToPython>
    PyObject* run_holding_lock(Core&& core, const OnError& on_error, const Wrap& wrap = {}) {
        if (!ok_) return nullptr;
        return finish(core(*receiver_), on_error, wrap);
    }

private:
    void borrow_receiver(PyObject* self) {
        if (!ok_) return;
        ok_ = borrow_.acquire(image_object(self)->borrow);
        if (ok_) receiver_ = &image_object(self)->record;
    }

    const Decl* declaration_ = nullptr;
    SharedBorrow borrow_;
    const quarn::NiftiImage* receiver_ = nullptr;
};

// A module function (or a constructor, with the tuple-and-dict form, or a method of a class that
// borrows its receiver itself).
template <class Decl>
class FunctionCall : public Call {
public:
    FunctionCall(const Decl& declaration, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
        : Call(declaration.signature(), args, nargs, kwnames), declaration_(&declaration) {}
    FunctionCall(const Decl& declaration, PyObject* args, PyObject* kwargs)
        : Call(declaration.signature(), args, kwargs), declaration_(&declaration) {}

    // Reads every declared argument into `args` (see Call::read_declared).
    bool read_all(typename Decl::Arguments& args) { return read_declared(*declaration_, args); }

    template <class Core, class OnError, class Wrap = ToPython>
    PyObject* run(Core&& core, const OnError& on_error, const Wrap& wrap = {}) {
        if (!ok_) return nullptr;
        return finish(without_gil([&] { return core(); }), on_error, wrap);
    }

private:
    const Decl* declaration_;
};

// ---- Classes ---------------------------------------------------------------------------------

// A new object of `type` whose borrow flag is free and whose C++ record is made from `value`; nullptr with
// the allocator's error (the value is then left to the caller). Paired with dealloc_record.
template <class Object, auto Record, class Value>
PyObject* new_record_object(PyTypeObject* type, Value&& value) {
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    Object* self = reinterpret_cast<Object*>(object);
    new (&self->borrow) BorrowFlag();
    using RecordType = std::remove_reference_t<decltype(self->*Record)>;
    new (&(self->*Record)) RecordType(std::forward<Value>(value));
    return object;
}

// The getter of a read-only property: the class's own admission check when it has one (`Admit`, such as
// the owning thread), the object borrowed shared, then `Read` of the object makes the value.
template <class Object, PyObject* (*Read)(const Object&), bool (*Admit)(Object*) = nullptr>
PyObject* property_getter(PyObject* self, void*) {
    Object* object = reinterpret_cast<Object*>(self);
    if constexpr (Admit != nullptr) {
        if (!Admit(object)) return nullptr;
    }
    SharedBorrow borrow;
    if (!borrow.acquire(object->borrow)) return nullptr;
    return Read(*object);
}

// The tp_dealloc of a class whose object holds a borrow flag and one C++ record: both destroyed in place,
// the memory freed, and the heap type's reference dropped.
template <class Object, auto Record>
void dealloc_record(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    Object* self = reinterpret_cast<Object*>(object);
    std::destroy_at(&(self->*Record));
    std::destroy_at(&self->borrow);
    type->tp_free(object);
    Py_DECREF(type);
}

// The class object made from `spec` once, kept for the life of the process.
inline PyTypeObject* type_from_spec(PyObject*& cell, PyType_Spec& spec) {
    if (!cell) cell = PyType_FromSpec(&spec);
    return reinterpret_cast<PyTypeObject*>(cell);
}

// ---- Table rows ------------------------------------------------------------------------------

// The method-table row of a binding: METH_NOARGS for a (self, unused) function, else a fastcall
// with keywords; every call runs through Entry, so no C++ exception reaches the interpreter.
template <auto Body>
PyMethodDef binding(const char* name, const char* doc) {
    using Function = decltype(Body);
    if constexpr (std::is_same_v<Function, PyObject* (*)(PyObject*, PyObject*)>) {
        return {name, as_pycfunction(&Entry<Body>::call), METH_NOARGS, doc};
    } else {
        static_assert(std::is_same_v<Function, PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>,
                      "a binding takes (self, unused) or (self, args, nargs, kwnames)");
        return {name, as_pycfunction(&Entry<Body>::call), METH_FASTCALL | METH_KEYWORDS, doc};
    }
}

// The row of a declared binding: the declaration's name and docstring.
template <auto Body, const auto& Decl>
PyMethodDef binding() {
    return binding<Body>(Decl.name, kDocstring<Decl>.data());
}

}  // namespace quarn::python
