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

inline constexpr Param kCacheSizeParams[] = {{"max_entries"}};

// set_<cache>_size(max_entries): hands the count to `SetSize`. `Entry` is the function's own signature (over
// kCacheSizeParams), so a conversion error names the function the caller called.
template <const Signature& Entry, void (*SetSize)(std::uint64_t)>
PyObject* set_cache_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(Entry, args, nargs, kwnames);
    std::uint64_t max_entries = 0;
    if (!call.read(0, extract_u64, max_entries)) return nullptr;
    SetSize(max_entries);
    Py_RETURN_NONE;
}

}  // namespace quarn::python
