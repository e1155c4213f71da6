// entropy.cpp - getrandom(2) with its retries, and the test override of the source.
#include "platform/entropy.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "platform/interruption.hpp"

namespace quarn {

namespace {

// getrandom may return fewer bytes than asked, so it loops until the span is full. Errors that
// goes_on_after accepts are retried; any other becomes Io with errno. An empty span succeeds
// without a call.
Status getrandom_source(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (goes_on_after(errno)) continue;
            return Error::io_errno(errno);
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

std::atomic<EntropySource> g_source{nullptr};

}  // namespace

Status read_os_entropy(std::span<std::uint8_t> out) {
    // Acquire pairs with the release store in override_entropy_source_for_testing.
    const EntropySource source = g_source.load(std::memory_order_acquire);
    return source != nullptr ? source(out) : getrandom_source(out);
}

void override_entropy_source_for_testing(EntropySource source) {
    g_source.store(source, std::memory_order_release);
}

}  // namespace quarn
