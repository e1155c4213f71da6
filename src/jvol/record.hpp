// record.hpp - the jvol file record (metadata, encoded volumes, datatype and scaling) and its byte layout.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "array/element_type.hpp"
#include "error/error.hpp"

namespace quarn::jvol {

// Element type the samples were coded as; the value is the variant index stored in the file.
enum class JvolDtype : std::uint32_t { U8 = 0, U16 = 1, I16 = 2, I32 = 3, F32 = 4, F64 = 5 };
inline constexpr std::uint32_t kJvolDtypeCount = 6;

// The element type of each JvolDtype, by its index in the file: the one list of the types jvol codes.
inline constexpr ElementType kJvolElementTypes[kJvolDtypeCount] = {
    ElementType::U8, ElementType::U16, ElementType::I16, ElementType::I32, ElementType::F32, ElementType::F64};
constexpr ElementType jvol_element_type(JvolDtype dtype) { return kJvolElementTypes[static_cast<std::uint32_t>(dtype)]; }

// Whether samples of this type are integers, which have no sign of zero.
constexpr bool is_integer_sample(JvolDtype dtype) { return dtype != JvolDtype::F32 && dtype != JvolDtype::F64; }

// "U8", "U16", ... as the decoders print them.
constexpr const char* jvol_dtype_name(JvolDtype dtype) { return enumerator_name(jvol_element_type(dtype)); }

enum class WaveletKind : std::uint32_t { LeGall53 = 0, Cdf97 = 1 };
inline constexpr std::uint32_t kWaveletKindCount = 2;

// Marks the single raw block of a lossless volume (Rice parameters never exceed 24).
inline constexpr std::uint8_t kRawBlockRiceK = 255;

struct EncodedBlock {
    std::uint8_t rice_k = 0;
    std::uint32_t num_values = 0;  // a count's low 32 bits
    std::vector<std::uint8_t> data;
    bool operator==(const EncodedBlock&) const = default;
};

struct EncodedVolume {
    std::vector<EncodedBlock> blocks;
    double min = 0.0;    // lossy: the volume's minimum before normalisation
    double range = 1.0;  // lossy: maximum - minimum
    double step = 1.0;   // lossy: quantiser step
};

struct JvolMetadata {
    std::array<std::uint64_t, 3> shape{};
    std::uint64_t num_channels = 0;  // readers take the volume count from `channels` instead
    std::array<double, 16> affine{};  // row-major voxel-to-world matrix
    JvolDtype dtype = JvolDtype::F64;
    WaveletKind wavelet = WaveletKind::LeGall53;
    std::uint64_t levels = 0;
    std::uint8_t quality = 0;  // 0 marks a lossless file
};

// The flags word after `scl_inter`: what the file around the record holds. Records written before it existed end at
// `scl_inter`, and their readers ignore what follows it, so they still read records that carry it. Layout: the tag,
// then u32 flags; nothing follows it. A reader refuses flags it does not know, since it could not honour them, before
// it looks at what follows the word: a newer writer's flag may be what put bytes there.
inline constexpr std::uint8_t kRecordFlagsTag[4] = {'J', 'V', 'F', 'L'};
inline constexpr std::uint64_t kRecordFlagsSize = sizeof(kRecordFlagsTag) + 4;
// The file ends its data frames with the record's checksum frame (jvol/file_io), so the reader demands it: a
// damaged or lost checksum frame can no longer pass for a file written before there was one.
inline constexpr std::uint32_t kChecksumFrameFollows = 1u << 0;
inline constexpr std::uint32_t kKnownRecordFlags = kChecksumFrameFollows;

struct JvolFile {
    JvolMetadata metadata;
    std::vector<EncodedVolume> channels;
    std::int16_t datatype = 0;  // NIfTI datatype code of the saved image
    double scl_slope = 1.0;
    double scl_inter = 0.0;
    std::optional<std::uint32_t> flags;  // none: a record without the flags word

    bool checksum_frame_follows() const { return flags && (*flags & kChecksumFrameFollows) != 0; }

    // Exact length of the serialised record.
    std::uint64_t serialized_size() const;
    // The record in its little-endian layout; fails only when memory cannot be had.
    Result<std::vector<std::uint8_t>> serialize() const;
};

// Fixed sizes of the layout: metadata up to and including the volume count, the tail, and the
// per-volume and per-block overheads.
inline constexpr std::uint64_t kRecordHeadSize = 3 * 8 + 8 + 16 * 8 + 4 + 4 + 8 + 1 + 8;  // 185
inline constexpr std::uint64_t kRecordTailSize = 2 + 8 + 8;                               // 18
inline constexpr std::uint64_t kVolumeOverhead = 8 + 3 * 8;                               // count + min/range/step
inline constexpr std::uint64_t kBlockOverhead = 1 + 4 + 8;                                // rice_k, num_values, length

// "jvol file is corrupt: {why}" (DecompressionFailed): bytes the file holds that no writer put there in that order.
Error corrupt_file(const std::string& why);

// Parses decompressed record bytes. After `scl_inter` comes nothing or the flags word: unknown flags are refused as
// InvalidFileFormat (whatever follows them), any other bytes there as corrupt (they are what a record whose frames
// were reordered shows).
Result<JvolFile> parse_record(std::span<const std::uint8_t> bytes);

}  // namespace quarn::jvol
