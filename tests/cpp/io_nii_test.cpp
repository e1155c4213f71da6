// io_nii_test.cpp - .nii and .nii.gz files: byte layout, map lifetime, gzip input forms, errors, safe overwrite.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "formats/by_extension.hpp"
#include "io_test_support.hpp"
#include "compress/gzip_stream.hpp"
#include "compress/gzip_writer.hpp"
#include "nifti/image/image.hpp"
#include "nifti/io/nifti_files.hpp"

namespace quarn::nifti::io {
namespace {

using formats::load;
using formats::save;
using testing_io::Bytes;
using testing_io::concat;
using testing_io::read_file_bytes;
using testing_io::reference_gunzip;
using testing_io::reference_gzip;
using testing_io::TempDir;
using testing_io::write_file_bytes;

// Only views b's bytes; the vector must outlive the span.
std::span<const std::uint8_t> span_of(const Bytes& b) { return {b.data(), b.size()}; }

std::uint32_t le32(const Bytes& b, std::size_t at) {
    // The top byte is widened to uint32 first, because a promoted int shifted left by 24 overflows
    // once the byte is 0x80 or more.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int64_t le64(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    // Walks from byte at+7 down to at, so byte at+7 ends up as the most significant byte.
    for (int k = 7; k >= 0; --k) v = v << 8 | b[at + static_cast<std::size_t>(k)];
    return static_cast<std::int64_t>(v);
}
float le_float(const Bytes& b, std::size_t at) {
    const std::uint32_t bits = le32(b, at);
    float f;
    // memcpy reinterprets the bits without breaking aliasing rules, as a pointer cast would.
    std::memcpy(&f, &bits, 4);
    return f;
}

// A u8 image whose voxel k holds (k * 7 + seed) mod 251, column-major over `shape`.
NiftiImage u8_image(const Shape& shape, std::uint8_t seed = 0) {
    // n is the product of all extents; each value is (k * 7 + seed) mod 251, so with seed 3, k = 1
    // gives 10.
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<std::uint8_t> values(n);
    for (std::uint64_t k = 0; k < n; ++k) values[k] = static_cast<std::uint8_t>((k * 7 + seed) % 251);
    // The EXPECT reports a bad shape, but the move below still dereferences the Result.
    auto array = NdArray<std::uint8_t>::from_values_column_major(values, shape);
    EXPECT_TRUE(array.ok());
    return NiftiImage::from_array(TypedArray(std::move(*array)));
}

// The voxel bytes an image writes, or the error text.
Bytes voxel_bytes(const NiftiImage& image) {
    auto bytes = image.data_bytes();
    EXPECT_TRUE(bytes.ok()) << bytes.error().display();
    // A failure yields empty bytes, so the caller's comparison fails instead of reading through a
    // bad Result.
    if (!bytes.ok()) return {};
    return Bytes((*bytes)->data(), (*bytes)->data() + (*bytes)->size());
}

template <class T>
std::string display(const Result<T>& r) {
    // Success collapses to "ok", so tables can list either "ok" or the exact error text.
    return r.ok() ? "ok" : r.error().display();
}

TEST(NiiSave, Nifti1LayoutIsHeaderFourZerosAndData) {
    TempDir dir;
    // i16 values with both bytes non-zero, column-major over (3, 4, 5).
    std::vector<std::int16_t> values(60);
    // k = 0 gives 258 - 3000 = -2742, which is 0xF54A as uint16, so both bytes are non-zero and a
    // byte swap cannot pass.
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<std::int16_t>(0x0102 * (k + 1) - 3000);
    auto array = NdArray<std::int16_t>::from_values_column_major(values, {3, 4, 5});
    ASSERT_TRUE(array.ok());
    const NiftiImage image = NiftiImage::from_array(TypedArray(std::move(*array)));
    const std::string path = dir.file("a.nii");
    ASSERT_TRUE(save(image, path).ok());

    const Bytes file = read_file_bytes(path);
    // The file is the 352-byte header block plus 60 voxels of 2 bytes each.
    ASSERT_EQ(file.size(), 352u + 120u);
    // Offset 0 holds sizeof_hdr, 108 the float vox_offset and 344 the four-byte magic, as NIfTI-1
    // lays them out.
    EXPECT_EQ(le32(file, 0), 348u);                      // sizeof_hdr
    EXPECT_EQ(le_float(file, 108), 352.0f);              // vox_offset
    EXPECT_EQ(std::memcmp(file.data() + 344, "n+1\0", 4), 0);
    EXPECT_EQ(Bytes(file.begin() + 348, file.begin() + 352), Bytes(4, 0));  // no extensions
    // Each i16 voxel must be stored little-endian, low byte first.
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto v = static_cast<std::uint16_t>(values[k]);
        EXPECT_EQ(file[352 + 2 * k], v & 0xff);
        EXPECT_EQ(file[352 + 2 * k + 1], v >> 8);
    }

    auto loaded = load(path);
    ASSERT_TRUE(loaded.ok()) << display(loaded);
    // A plain .nii loads as a file map, not a copied buffer.
    EXPECT_TRUE(loaded->data.is_memory_mapped());
    EXPECT_EQ(loaded->shape, (Shape{3, 4, 5}));
    EXPECT_EQ(loaded->header.datatype, DataType::I16);
    EXPECT_EQ(voxel_bytes(*loaded), Bytes(file.begin() + 352, file.end()));
}

TEST(NiiSave, LongAxisIsWrittenAsNifti2) {
    TempDir dir;
    // 40000 exceeds the int16 range of NIfTI-1 dims, so only the NIfTI-2 header can record this
    // axis.
    const NiftiImage image = u8_image({40000, 2});
    const std::string path = dir.file("long.nii");
    ASSERT_TRUE(save(image, path).ok());
    const Bytes file = read_file_bytes(path);
    // NIfTI-2 puts sizeof_hdr 540 at offset 0, the eight-byte magic at 4 and an int64 vox_offset
    // at 168.
    EXPECT_EQ(le32(file, 0), 540u);
    EXPECT_EQ(std::memcmp(file.data() + 4, "n+2\0\r\n\032\n", 8), 0);
    const std::int64_t vox_offset = le64(file, 168);
    // At least 540 header bytes plus the four extension bytes.
    EXPECT_GE(vox_offset, 544);
    // 40000 * 2 u8 voxels make 80000 data bytes after vox_offset.
    ASSERT_EQ(file.size(), static_cast<std::size_t>(vox_offset) + 80000u);
    // Everything from the header's end up to vox_offset, the extension flag included, must be
    // zero.
    EXPECT_EQ(Bytes(file.begin() + 540, file.begin() + vox_offset), Bytes(static_cast<std::size_t>(vox_offset) - 540, 0));
    EXPECT_EQ(Bytes(file.begin() + vox_offset, file.end()), voxel_bytes(image));

    auto loaded = load(path);
    ASSERT_TRUE(loaded.ok()) << display(loaded);
    EXPECT_EQ(loaded->header.version, NiftiVersion::Nifti2);
    EXPECT_EQ(loaded->shape, (Shape{40000, 2}));
}

// A valid .nii file image of (4, 4, 4) u8 voxels with the given header edits applied to the bytes.
Bytes nii_bytes(const NiftiImage& image) {
    // Round-trips through save_nii and a temporary directory, so each case starts from bytes the
    // writer itself produces.
    TempDir dir;
    EXPECT_TRUE(save_nii(image, dir.file("x.nii")).ok());
    return read_file_bytes(dir.file("x.nii"));
}

TEST(NiiLoad, FaultsAndTolerances) {
    const NiftiImage image = u8_image({4, 4, 4});
    // 352 header bytes plus 4 * 4 * 4 one-byte voxels.
    const Bytes good = nii_bytes(image);  // 352 + 64 bytes
    Bytes with_ext_flag = good;
    // Byte 348 is the first extension byte; any non-zero value there flags extensions.
    with_ext_flag[348] = 1;
    Bytes extra = good;
    extra.insert(extra.end(), {9, 9, 9});

    // vox_offset 348: no extension flag at all, data right after the header.
    NiftiImage tight = u8_image({4, 4, 4});
    // vox_offset 348 leaves no room for the four extension bytes, so the data follows the header
    // directly and must still load.
    tight.header.vox_offset = 348;
    const Bytes at_348 = nii_bytes(tight);

    struct Case {
        const char* name;
        Bytes file;
        const char* expected;  // "ok" or the error's display text
    };
    // A gzip file under a .nii name is not unpacked: the magic check fails and prints the file's
    // first four bytes.
    const Case cases[] = {
        {"good", good, "ok"},
        {"extra bytes after the data", extra, "ok"},
        {"vox_offset 348", at_348, "ok"},
        {"one byte short", Bytes(good.begin(), good.end() - 1), "I/O error: file truncated"},
        {"extension flag", with_ext_flag, "invalid file format: NIfTI extensions are not supported"},
        {"empty", {}, "I/O error: header too short to detect version"},
        {"gzip named .nii", reference_gzip(good),
         "invalid NIfTI magic: expected 'n+1' or 'ni1', got [31, 139, 8, 0]"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("case.nii");
        // Every case reuses one path, overwriting the previous file.
        write_file_bytes(path, c.file);
        auto loaded = load(path);
        EXPECT_EQ(display(loaded), c.expected) << c.name;
        if (loaded.ok()) {
            // Loading cases must give the image's own voxels, so neither trailing bytes nor offset
            // 348 shift the data.
            EXPECT_EQ(voxel_bytes(*loaded), voxel_bytes(image)) << c.name;
        }
    }

    auto missing = load(dir.file("missing.nii"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    // The OS error number is carried in the detail text; 2 is ENOENT on Linux.
    EXPECT_NE(missing.error().detail().find("(os error 2)"), std::string::npos) << missing.error().detail();
}

TEST(NiiLoad, MappedImageOutlivesItsFile) {
    TempDir dir;
    const NiftiImage image = u8_image({16, 16, 16}, 3);
    const std::string path = dir.file("gone.nii");
    ASSERT_TRUE(save(image, path).ok());
    auto loaded = load_nii_mmap(path);
    ASSERT_TRUE(loaded.ok());
    // On POSIX a mapping stays readable after its file is unlinked, so the loaded voxels must
    // still match.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(voxel_bytes(*loaded), voxel_bytes(image));
    // The clone must hold the map itself, since the next line destroys the original holder.
    auto copy = loaded->clone();
    ASSERT_TRUE(copy.ok());
    loaded = Error::io_errno(0);  // drop the first holder; the copy keeps the map
    EXPECT_EQ(voxel_bytes(*copy), voxel_bytes(image));
}

TEST(NiiSave, OverItsOwnMappedFileKeepsTheData) {
    TempDir dir;
    const NiftiImage original = u8_image({64, 64, 8}, 1);
    const Bytes expected = voxel_bytes(original);
    for (const char* name : {"own.nii", "own.nii.gz"}) {
        const std::string path = dir.file(name);
        // The .nii.gz case maps a .nii under that name: the writer must not truncate it either.
        ASSERT_TRUE(save_nii(original, path).ok());
        auto mapped = load_nii_mmap(path);
        ASSERT_TRUE(mapped.ok()) << display(mapped);

        // Saving the image over the file its own map reads, then another image over it too.
        ASSERT_TRUE(save(*mapped, path).ok()) << name;
        EXPECT_EQ(voxel_bytes(*mapped), expected) << name;
        const NiftiImage other = u8_image({64, 64, 8}, 2);
        ASSERT_TRUE(save(other, path).ok()) << name;
        EXPECT_EQ(voxel_bytes(*mapped), expected) << name;  // the old map still reads the old bytes

        auto reread = load(path);
        ASSERT_TRUE(reread.ok()) << display(reread);
        EXPECT_EQ(voxel_bytes(*reread), voxel_bytes(other)) << name;
        // No temporary file is left behind.
        std::size_t entries = 0;
        // Counts every entry except the two saved names, which both exist during the second pass,
        // so only stray temporaries are counted.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "own.nii" && e.path().filename() != "own.nii.gz";
        EXPECT_EQ(entries, 0u) << name;
    }
}

TEST(NiiSave, TemporaryReplacementKeepsPermissionsAndFollowsLinks) {
    TempDir dir;
    const std::string real = dir.file("real.nii");
    const std::string link = dir.file("link.nii");
    ASSERT_TRUE(save(u8_image({8, 8, 8}, 1), real).ok());
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // A live map of the target is held while saving through the link, the case in which the tests
    // expect a replacement file.
    auto mapped = load(link);
    ASSERT_TRUE(mapped.ok());
    ASSERT_TRUE(save(u8_image({8, 8, 8}, 5), link).ok());
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link stays a link
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The replacement must end up at the link's target with the 0640 mode set above.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The dereference assumes load succeeds; the new voxels must be those of seed 5.
    EXPECT_EQ(voxel_bytes(*load(real)), voxel_bytes(u8_image({8, 8, 8}, 5)));
}

TEST(NiiSave, OverAMappedFileWithTheLongestNameAllowed) {
    // The temporary file beside it must still be a legal name.
    TempDir dir;
    // 251 'n' characters plus ".nii" make 255 bytes, the usual per-name limit, so a temporary name
    // made by adding to it would be refused.
    const std::string path = dir.file(std::string(255 - 4, 'n') + ".nii");
    ASSERT_TRUE(save(u8_image({8, 8, 8}, 1), path).ok());
    auto mapped = load_nii_mmap(path);
    ASSERT_TRUE(mapped.ok()) << display(mapped);
    const Status saved = save(u8_image({8, 8, 8}, 2), path);
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(voxel_bytes(*load(path)), voxel_bytes(u8_image({8, 8, 8}, 2)));
    // The old map still reads seed 1's voxels while the path now holds seed 2's.
    EXPECT_EQ(voxel_bytes(*mapped), voxel_bytes(u8_image({8, 8, 8}, 1)));
}

TEST(NiiSave, FailedReplacementOfAMappedFileKeepsItAndLeavesNoTemporary) {
    // Writes past 64 KiB fail with EFBIG (the signal that would otherwise end the process is ignored).
    struct FileSizeLimit {
        struct rlimit old {};
        void (*old_handler)(int) = SIG_DFL;
        // The constructor saves the old limit and handler; the destructor restores both in reverse
        // order, so later tests see normal limits.
        FileSizeLimit() {
            ::getrlimit(RLIMIT_FSIZE, &old);
            old_handler = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit low = old;
            // 64 << 10 is 65536 bytes; only the soft limit is lowered.
            low.rlim_cur = 64 << 10;
            EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, old_handler);
        }
    };
    TempDir dir;
    for (const char* name : {"own.nii", "own.nii.gz"}) {
        const std::string path = dir.file(name);
        // 32^3 = 32768 voxels plus 352 header bytes fit under 65536, so the first save succeeds
        // before the limit is set.
        const NiftiImage original = u8_image({32, 32, 32}, 1);  // 32 KiB of voxels: under the limit
        ASSERT_TRUE(save_nii(original, path).ok());
        const Bytes on_disk = read_file_bytes(path);
        auto mapped = load_nii_mmap(path);
        ASSERT_TRUE(mapped.ok()) << display(mapped);
        {
            const FileSizeLimit limit;
            // 2 MiB of noise (the .nii.gz one goes through the parallel writer): the write fails.
            std::vector<std::uint8_t> noise(std::size_t{128} * 128 * 128);
            std::uint32_t x = 7;
            // A linear congruential sequence keeps only each state's top byte, giving data that
            // deflate cannot shrink below 64 KiB.
            for (auto& v : noise) v = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
            auto array = NdArray<std::uint8_t>::from_values_column_major(noise, {128, 128, 128});
            ASSERT_TRUE(array.ok());
            const Status saved = save(NiftiImage::from_array(TypedArray(std::move(*array))), path);
            ASSERT_FALSE(saved.ok()) << name;
            EXPECT_EQ(saved.error().kind(), ErrorKind::Io) << name;
        }
        // The old file stays byte for byte, and the old map still reads it.
        EXPECT_EQ(read_file_bytes(path), on_disk) << name;
        EXPECT_EQ(voxel_bytes(*mapped), voxel_bytes(original)) << name;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1u) << name;  // the temporary file is gone
        // Removing the file lets the next name's count start from an empty directory.
        std::filesystem::remove(path);
    }
}

TEST(NiiSave, SavesRacingMapsOfTheSameFileNeverFault) {
    // One thread saves over a path again and again while another maps it and reads every voxel. A map made
    // between the writer's check for live maps and its truncation would fault on its first read (SIGBUS).
    TempDir dir;
    const std::string path = dir.file("raced.nii");
    const NiftiImage images[2] = {u8_image({32, 32, 16}, 1), u8_image({32, 32, 16}, 2)};
    const Bytes expected[2] = {voxel_bytes(images[0]), voxel_bytes(images[1])};
    ASSERT_TRUE(save(images[0], path).ok());
#ifdef QUARN_SANITIZER_BUILD
    // Sanitizer builds run a tenth of the rounds because each save and map costs more there.
    constexpr int kRounds = 300;
#else
    constexpr int kRounds = 3000;
#endif
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Alternating images makes each save change the content, so a reader can catch a mix of
        // two versions.
        for (int k = 0; k < kRounds; ++k) (void)save(images[k % 2], path);
        done = true;
    });
    int whole = 0;
    while (!done) {
        auto mapped = load_nii_mmap(path);
        if (!mapped.ok()) continue;  // a file caught half-written fails to parse: that is fine
        const Bytes got = voxel_bytes(*mapped);
        // whole counts reads that matched one image exactly; the test asserts nothing on it and
        // only requires that no read faults.
        whole += got == expected[0] || got == expected[1];
    }
    writer.join();
    auto last = load_nii_mmap(path);
    ASSERT_TRUE(last.ok()) << display(last);
    // The last round is kRounds - 1, which is odd for both 300 and 3000, so images[1] must be on
    // disk.
    EXPECT_EQ(voxel_bytes(*last), expected[(kRounds - 1) % 2]);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
    (void)whole;
}

TEST(NiiSave, FailuresBeforeWritingLeaveTheFileUntouched) {
    TempDir dir;
    const Bytes before = {1, 2, 3, 4, 5};
    NiftiImage invalid = u8_image({4, 4, 4});
    invalid.header.dim[1] = 0;  // validation refuses a zero axis

    // Voxel storage that cannot be serialised: a data offset past its buffer.
    auto buffer = ByteBuffer::allocate(16);
    ASSERT_TRUE(buffer.ok());
    NiftiImage broken = u8_image({4, 4, 4});
    // A 16-byte buffer with offset 1000 and 64 data bytes cannot yield the voxels, so the failure
    // comes before the file is opened for writing.
    broken.data = ImageData(SharedBytesData{SharedBytes(std::move(*buffer)), 1000, 64});

    for (const char* name : {"keep.nii", "keep.nii.gz", "big.nii.gz"}) {
        const std::string path = dir.file(name);
        // Five arbitrary bytes stand in for an existing file; after both failed saves they must be
        // unchanged for each name.
        write_file_bytes(path, before);
        EXPECT_FALSE(save(invalid, path).ok()) << name;
        EXPECT_FALSE(save(broken, path).ok()) << name;
        EXPECT_EQ(read_file_bytes(path), before) << name;
    }
}

TEST(ParseNiftiBytes, FaultsGiveTheirTexts) {
    const Bytes good = nii_bytes(u8_image({4, 4, 4}));
    Bytes ext = good;
    ext[348] = 1;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* expected;
    };
    const Case cases[] = {
        {"347 bytes", Bytes(good.begin(), good.begin() + 347),
         "decompression failed: decompressed data too small for NIfTI header: 347 bytes (need at least 348)"},
        {"short data", Bytes(good.begin(), good.end() - 1),
         "decompression failed: decompressed size 415 smaller than expected 416 (header offset 352 + data size 64)"},
        {"extension", ext, "invalid file format: NIfTI extensions are not supported"},
    };
    for (const auto& c : cases) EXPECT_EQ(display(parse_nifti_bytes(span_of(c.bytes))), c.expected) << c.name;

    // Ten trailing bytes parse fine; data_offset and data_length still describe only the image.
    auto parsed = parse_nifti_bytes(span_of(concat({good, Bytes(10, 1)})));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->data_offset, 352u);
    EXPECT_EQ(parsed->data_length, 64u);
}

// ---- .nii.gz ----

Bytes gunzip(const Bytes& gz) {
    Bytes out;
    // A failed decode is reported, and out is returned as it stands.
    EXPECT_TRUE(reference_gunzip(gz, &out));
    return out;
}

// Python's gzip module as a second, independent decoder; skipped where python3 is missing.
bool python_gunzip_matches(const std::string& gz_path, const Bytes& expected) {
    // Without python3 this check reports success, so the test does not fail on machines that lack
    // it.
    if (std::system("python3 -c 'import gzip' >/dev/null 2>&1") != 0) return true;
    const std::string out_path = gz_path + ".py-out";
    // The script unpacks gz_path and writes the raw result to out_path, both passed as
    // single-quoted shell arguments.
    const std::string cmd = "python3 -c \"import gzip,sys; open(sys.argv[2],'wb').write(gzip.decompress(open(sys.argv[1],'rb').read()))\" '" +
                            gz_path + "' '" + out_path + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    const bool same = read_file_bytes(out_path) == expected;
    // The output file is removed so directory listings elsewhere stay unchanged.
    std::remove(out_path.c_str());
    return same;
}

TEST(NiiGzSave, StoredBelowOneMebibyteDeflatedFromIt) {
    TempDir dir;
    // A (1024, 1023) u8 image: 1,047,552 data bytes, so vox_offset 1023 gives a stream of 1,048,575 bytes
    // and vox_offset 1024 one of exactly 1 MiB.
    struct Case {
        std::int64_t vox_offset;
        std::uint8_t xfl;
    };
    // 1,047,552 data bytes plus vox_offset 1023 give 1,048,575 bytes, one under 1 MiB, with
    // expected XFL 4; vox_offset 1024 reaches exactly 1,048,576, with expected XFL 0.
    for (const Case c : {Case{1023, 4}, Case{1024, 0}}) {
        NiftiImage image = u8_image({1024, 1023}, 9);
        image.header.vox_offset = c.vox_offset;
        const std::string nii = dir.file("ref.nii");
        const std::string gz = dir.file("out.nii.gz");
        ASSERT_TRUE(save(image, nii).ok());
        ASSERT_TRUE(save(image, gz).ok());
        const Bytes nii_bytes_on_disk = read_file_bytes(nii);
        ASSERT_EQ(nii_bytes_on_disk.size(), 1047552u + static_cast<std::size_t>(c.vox_offset));
        const Bytes gz_bytes = read_file_bytes(gz);
        EXPECT_EQ(gz_bytes[8], c.xfl) << c.vox_offset;
        // OS byte 255 and a zero MTIME keep the gzip bytes free of host and save time.
        EXPECT_EQ(gz_bytes[9], 0xff);
        EXPECT_EQ(le32(gz_bytes, 4), 0u);  // MTIME
        EXPECT_EQ(gunzip(gz_bytes), nii_bytes_on_disk) << c.vox_offset;
        EXPECT_TRUE(python_gunzip_matches(gz, nii_bytes_on_disk)) << c.vox_offset;

        auto loaded = load(gz);
        ASSERT_TRUE(loaded.ok()) << display(loaded);
        // A .nii.gz loads into a shared buffer, since the compressed file cannot be mapped as
        // voxels.
        EXPECT_TRUE(loaded->data.is_shared_bytes());
        EXPECT_EQ(voxel_bytes(*loaded), voxel_bytes(image));
    }
}

TEST(NiiGzSave, SameFileForOneTwoAndEightWorkers) {
    TempDir dir;
    // 128 * 128 * 97 = 1,589,248 bytes, so the last chunk is partial for every worker count.
    const NiftiImage image = u8_image({128, 128, 97}, 4);  // 1.5 MiB, not a whole number of chunks
    ASSERT_TRUE(save_nii_gz_with_workers(image, dir.file("one.nii.gz"), 1).ok());
    ASSERT_TRUE(save_nii_gz_with_workers(image, dir.file("two.nii.gz"), 2).ok());
    ASSERT_TRUE(save_nii_gz_with_workers(image, dir.file("eight.nii.gz"), 8).ok());
    ASSERT_TRUE(save(image, dir.file("ref.nii")).ok());
    const Bytes one = read_file_bytes(dir.file("one.nii.gz"));
    // The output must be byte-identical whatever the worker count, not just decode to the same
    // image.
    EXPECT_EQ(one, read_file_bytes(dir.file("two.nii.gz")));
    EXPECT_EQ(one, read_file_bytes(dir.file("eight.nii.gz")));
    EXPECT_EQ(gunzip(one), read_file_bytes(dir.file("ref.nii")));
    EXPECT_TRUE(python_gunzip_matches(dir.file("one.nii.gz"), read_file_bytes(dir.file("ref.nii"))));
}

TEST(NiiGzLoad, InputForms) {
    const NiftiImage image = u8_image({40, 30, 20}, 6);
    const Bytes nii = nii_bytes(image);
    const Bytes with_tail = concat({nii, Bytes(1000, 0xee)});
    Bytes bad_crc = reference_gzip(nii);
    // The gzip trailer ends in CRC32 then ISIZE, so size-7 is the CRC's second byte.
    bad_crc[bad_crc.size() - 7] ^= 0x10;
    const Bytes gz = reference_gzip(nii);

    struct Case {
        const char* name;
        Bytes file;
        const char* expected;
    };
    const Case cases[] = {
        {"single member", gz, "ok"},
        {"content with trailing bytes", reference_gzip(with_tail), "ok"},
        // The last member's ISIZE (10) makes the first overflow the estimate: the streaming decoder runs.
        {"members, first overflows", concat({reference_gzip(Bytes(nii.begin(), nii.end() - 10)),
                                             reference_gzip(Bytes(nii.end() - 10, nii.end()))}), "ok"},
        // The first member fits the estimate but holds only the header: it parses short, then streams.
        {"members, first parses short", concat({reference_gzip(Bytes(nii.begin(), nii.begin() + 400)),
                                                reference_gzip(Bytes(nii.begin() + 400, nii.end()))}), "ok"},
        {"corrupt crc", bad_crc,
         "decompression failed: invalid gzip data (bad header, deflate stream or checksum)"},
        {"truncated", Bytes(gz.begin(), gz.begin() + gz.size() / 2),
         "decompression failed: invalid gzip data (bad header, deflate stream or checksum)"},
        {"not gzip", nii, "decompression failed: invalid gzip data (bad header, deflate stream or checksum)"},
        {"3 bytes", {0x1f, 0x8b, 8}, "decompression failed: invalid gzip data (bad header, deflate stream or checksum)"},
        {"gzip of a short file", reference_gzip(Bytes(nii.begin(), nii.end() - 1)),
         "decompression failed: decompressed size 24351 smaller than expected 24352 (header offset 352 + data size 24000)"},
        {"members with a corrupt second crc",
         [&] {
             Bytes m = concat({reference_gzip(Bytes(nii.begin(), nii.end() - 10)), reference_gzip(Bytes(nii.end() - 10, nii.end()))});
             // size-8 is the first CRC byte of the second member, so only the streaming decoder's
             // check can catch it.
             m[m.size() - 8] ^= 1;
             return m;
         }(),
         "decompression failed: gzip stream decode failed: corrupt gzip stream does not have a matching checksum"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("in.nii.gz");
        write_file_bytes(path, c.file);
        auto loaded = load(path);
        EXPECT_EQ(display(loaded), c.expected) << c.name;
        if (!loaded.ok()) continue;
        EXPECT_EQ(voxel_bytes(*loaded), voxel_bytes(image)) << c.name;
        // The shared buffer ends exactly at vox_offset + data size.
        const auto* bytes = loaded->data.shared_bytes();
        ASSERT_NE(bytes, nullptr);
        // 24000 voxels plus 352 header bytes give 24352; the 1000 trailing bytes of the tail case
        // are not kept.
        EXPECT_EQ(bytes->buffer->size(), nii.size()) << c.name;
    }
}

TEST(NiiGzLoad, StreamingStoresNoMoreThanTheImage) {
    // A small image followed by 48 MiB of zeros in a second member: the one-shot buffer (estimate 348 from
    // the last ISIZE) overflows, and the streaming decoder keeps only vox_offset + data size.
    const Bytes nii = nii_bytes(u8_image({4, 4, 4}));
    // The first member holds the image plus 32 MiB of zeros, the second 16 MiB more and the third
    // 5 bytes.
    const Bytes gz = concat({reference_gzip(concat({nii, Bytes(32u << 20, 0)}), 1), reference_gzip(Bytes(16u << 20, 0), 1),
                             reference_gzip(Bytes(5, 0))});
    auto streamed = decompress_gzip_streaming(span_of(gz));
    ASSERT_TRUE(streamed.ok()) << display(streamed);
    EXPECT_EQ(Bytes((*streamed)->data(), (*streamed)->data() + (*streamed)->size()), nii);
    // Capacity below 1 MiB shows the zeros past the image were discarded, not buffered.
    EXPECT_LT((*streamed)->capacity(), std::size_t{1} << 20);

    // With false, the one-shot path must still trim to the image and report offset 352 and length
    // 64.
    auto whole = decompress_gzip(span_of(gz), false);
    ASSERT_TRUE(whole.ok()) << display(whole);
    EXPECT_EQ(whole->buffer->size(), nii.size());
    EXPECT_EQ(whole->data_offset, 352u);
    EXPECT_EQ(whole->data_length, 64u);
}

TEST(NiiGzLoad, ThreadsDecompressAtOnceEachWithItsOwnDecoder) {
    const Bytes nii = nii_bytes(u8_image({64, 64, 16}, 2));
    const Bytes gz = reference_gzip(nii);
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (std::size_t t = 0; t < good.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Even rounds request pooled buffers and return them after use, so pooling and
                // plain decodes run interleaved across threads.
                auto r = decompress_gzip(span_of(gz), round % 2 == 0);
                if (r.ok() && Bytes(r->buffer->data(), r->buffer->data() + r->buffer->size()) == nii) ++good[t];
                if (r.ok() && round % 2 == 0) return_decompress_buffer(std::move(r->buffer));
            }
        });
    for (auto& t : threads) t.join();
    // All eight threads must decode correctly in all 20 rounds.
    EXPECT_EQ(good, std::vector<int>(8, 20));
}

TEST(NiiGzLoad, PooledBuffersComeBackForTheNextFile) {
    const Bytes gz = reference_gzip(nii_bytes(u8_image({32, 32, 32})));
    // In a new thread, the pool count is 1 after the return and 0 once the second decode has taken
    // that buffer back.
    std::thread([&] {
        auto first = decompress_gzip(span_of(gz), true);
        ASSERT_TRUE(first.ok());
        const std::uint8_t* block = first->buffer->data();
        return_decompress_buffer(std::move(first->buffer));
        EXPECT_EQ(compress::pooled_buffer_count(), 1u);
        auto second = decompress_gzip(span_of(gz), true);
        ASSERT_TRUE(second.ok());
        // The second decode must reuse the same block, shown by its unchanged data address.
        EXPECT_EQ(second->buffer->data(), block);
        EXPECT_EQ(compress::pooled_buffer_count(), 0u);
    }).join();
}

}  // namespace
}  // namespace quarn::nifti::io
