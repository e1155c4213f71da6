// body_status.cpp - a body's exception as an error.
#include "platform/threads/body_status.hpp"

#include <exception>
#include <new>

namespace quarn::parallel_detail {

Error error_from_current_exception() noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc& e) {
            return Error::allocation_failed(e.what());
        } catch (const std::exception& e) {
            return Error::io_message(IoErrorKind::Other, e.what());
        } catch (...) {
            return Error::io_message(IoErrorKind::Other, "unknown exception");
        }
    } catch (...) {
        // No memory left even for the text; this one fits the string's inline buffer.
        return Error::allocation_failed("std::bad_alloc");
    }
}

}  // namespace quarn::parallel_detail
