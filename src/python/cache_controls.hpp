// cache_controls.hpp - the two bindings each cache offers Python: empty it, and set how many entries it keeps.
#pragma once

#include <cstdint>

#include "python/call.hpp"

namespace quarn::python {

// clear_<cache>(): empties the cache through `Clear`; its capacity stays.
template <void (*Clear)()>
PyObject* clear_cache(PyObject*, PyObject*) {
    Clear();
    Py_RETURN_NONE;
}

struct CacheSizeArguments {
    std::uint64_t max_entries = 0;
};

// The declaration of a set_<cache>_size(max_entries) function.
consteval auto declare_cache_size_setter(const char* name, const char* body) {
    return declare_function<CacheSizeArguments>(name, body,
                                                param("max_entries", &CacheSizeArguments::max_entries, extract_u64));
}

// set_<cache>_size(max_entries): hands the count to `SetSize`. `Decl` is the function's own declaration, so a
// conversion error names the function the caller called.
template <const auto& Decl, void (*SetSize)(std::uint64_t)>
PyObject* set_cache_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(Decl, args, nargs, kwnames);
    CacheSizeArguments a;
    if (!call.read_all(a)) return nullptr;
    SetSize(a.max_entries);
    Py_RETURN_NONE;
}

}  // namespace quarn::python
