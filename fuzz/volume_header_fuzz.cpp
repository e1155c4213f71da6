// volume_header_fuzz.cpp - libFuzzer target: the gzip stream prefix reader behind the planned loader's header reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "compress/gzip_pull_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte sets how many bytes each pull hands over, so chunk boundaries fall everywhere.
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 64;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    const quarn::compress::ByteSource source = [&](std::span<std::uint8_t> out) -> quarn::Result<std::size_t> {
        const std::size_t n = std::min({step, out.size(), rest.size()});
        if (n) std::memcpy(out.data(), rest.data(), n);
        rest = rest.subspan(n);
        return n;
    };
    auto prefix = quarn::compress::gzip_stream_prefix(source, 540);
    if (prefix.ok()) {
        if (prefix->size() > 540) std::abort();
    } else {
        (void)prefix.error().display();
    }
    return 0;
}
