// jvol_fuzz.cpp - libFuzzer target: .jvol contents (zstd frames or a bare record) through the reader, the
// decoders and the file-level loads (full, reduced and cached).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "jvol/codec/decoding.hpp"
#include "jvol/codec/subbands.hpp"
#include "jvol/file_io.hpp"
#include "jvol/image/cache.hpp"
#include "jvol/image/downsampled.hpp"
#include "jvol/image/load.hpp"
#include "jvol/record.hpp"

namespace {

using namespace quarn::jvol;

// Valid files may legitimately decode to 2^30 voxels from a few kilobytes of zstd; the harness
// keeps to volumes that fit its memory limit, which still reach every check of the decoders.
constexpr std::uint64_t kFuzzMaxVoxels = std::uint64_t{1} << 18;
constexpr std::uint64_t kFuzzDecompressedCap = std::uint64_t{1} << 28;

void decode_all(const JvolFile& file) {
    const JvolMetadata& m = file.metadata;
    auto voxels = codec::decoding::check_shape(m.shape);
    if (voxels.ok() && *voxels > kFuzzMaxVoxels) return;
    std::size_t decoded = 0;
    for (const EncodedVolume& volume : file.channels) {
        if (++decoded > 4) break;
        auto f64 = codec::decoding::decode_volume(volume, m);
        if (m.quality != 0) {
            auto f32 = codec::subbands::decode_volume_f32(volume.blocks, volume.min, volume.range, volume.step,
                                                          m.shape, m.wavelet, m.levels, m.dtype);
            // Both decoders apply the same checks in the same order.
            if (f64.ok() != f32.ok()) __builtin_trap();
        }
    }
}

// Whether every volume of the file fits the harness's memory limit, all of them together included.
bool small_enough(const JvolFile& file) {
    auto voxels = codec::decoding::check_shape(file.metadata.shape);
    return !voxels.ok() || *voxels * (file.channels.size() + 1) <= kFuzzMaxVoxels;
}

// The loads read paths: the input goes to an in-memory file named through /proc.
void load_all(std::span<const std::uint8_t> bytes) {
    const int fd = ::memfd_create("jvol_fuzz", MFD_CLOEXEC);
    if (fd < 0) return;
    if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        for (std::uint16_t requested : {std::uint16_t{1}, std::uint16_t{4}, std::uint16_t{16}, std::uint16_t{16385}}) {
            (void)load(path, requested);
            (void)load_downsampled(path, 2, requested);
        }
        (void)load_downsampled(path, 4, 1);
        (void)load_cached(path, std::nullopt);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto record = parse_record(bytes); record.ok()) decode_all(*record);
    if (auto file = read_compressed(bytes, kFuzzDecompressedCap); file.ok()) {
        decode_all(*file);
        if (small_enough(*file)) load_all(bytes);
    }
    return 0;
}
