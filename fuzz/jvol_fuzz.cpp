// jvol_fuzz.cpp - libFuzzer target: .jvol contents (zstd frames or a bare record) through the reader and decoders.
#include <cstddef>
#include <cstdint>
#include <span>

#include "jvol/codec/decoding.hpp"
#include "jvol/codec/subbands.hpp"
#include "jvol/file_io.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto record = parse_record(bytes); record.ok()) decode_all(*record);
    if (auto file = read_compressed(bytes, kFuzzDecompressedCap); file.ok()) decode_all(*file);
    return 0;
}
