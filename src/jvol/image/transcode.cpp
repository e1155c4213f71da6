// transcode.cpp - .jvol to uncompressed .nii, and cache files that remember the source they were made from.
#include "jvol/image/transcode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>

#include "error/format.hpp"
#include "jvol/image/load.hpp"
#include "nifti/io/nifti_files.hpp"
#include "platform/byte_order.hpp"
#include "platform/file_access.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_name.hpp"
#include "platform/file_permissions.hpp"

namespace quarn::jvol {

namespace {

// A cache file records which file it was made from. Names alone cannot tell: sources with one stem in
// different directories share a cache name, and a rewritten source may keep an older modification time (but
// never an older change time). The source's identity is appended after the NIfTI data block, where readers of
// the file (ours, nibabel's) never look, so it is written and renamed into place together with the voxels.
// Little-endian: the tag, device, inode, length, then the modification and the change time, each as seconds,
// nanoseconds and whether the time is present. The trailer is also what shows a file at the cache's name to be
// the cache's own, the only kind of file the cache replaces.
constexpr std::array<std::uint8_t, 8> kTrailerTag = {'q', 'j', 'v', 's', 'r', 'c', '0', '2'};
constexpr std::size_t kTimeSize = 8 + 4 + 4;
constexpr std::size_t kTrailerSize = 8 + 8 + 8 + 8 + 2 * kTimeSize;
// Cache files made before the change time was recorded end with a shorter trailer under another tag (the
// modification time alone). Existing cache directories still hold them: they are the cache's, made again.
constexpr std::array<std::uint8_t, 8> kOlderTrailerTag = {'q', 'j', 'v', 'o', 'l', 's', 'r', 'c'};
constexpr std::size_t kOlderTrailerSize = 8 + 8 + 8 + 8 + kTimeSize;

void store_time(std::uint8_t* out, const std::optional<FileStamp::Time>& time) {
    const FileStamp::Time t = time.value_or(FileStamp::Time{});
    store<std::int64_t>(out, t.seconds, ByteOrder::Little);
    store<std::uint32_t>(out + 8, t.nanoseconds, ByteOrder::Little);
    store<std::uint32_t>(out + 12, time ? 1u : 0u, ByteOrder::Little);
}

std::array<std::uint8_t, kTrailerSize> trailer_of(const FileIdentity& id) {
    std::array<std::uint8_t, kTrailerSize> out{};
    std::memcpy(out.data(), kTrailerTag.data(), kTrailerTag.size());
    store<std::uint64_t>(out.data() + 8, id.device, ByteOrder::Little);
    store<std::uint64_t>(out.data() + 16, id.inode, ByteOrder::Little);
    store<std::uint64_t>(out.data() + 24, id.stamp.len, ByteOrder::Little);
    store_time(out.data() + 32, id.stamp.modified);
    store_time(out.data() + 32 + kTimeSize, id.stamp.changed);
    return out;
}

// What the cache file's name holds.
enum class AtCacheName : std::uint8_t {
    Nothing,        // nothing to protect: the file is made
    ThisSource,     // a cache file of the source as it is now
    CacheFile,      // a cache file of another source, of an older version of it, or with the older trailer
    SomethingElse,  // anything the cache did not make: left exactly as it is
};

struct CacheNameLook {
    AtCacheName what = AtCacheName::Nothing;
    UniqueFd fd;        // the file looked at, for ThisSource (to map it)
    FileAccess access;  // who may read it, for ThisSource (its ACL only where its bits give anybody but its owner any)
};

CacheNameLook without_descriptor(AtCacheName what) { return CacheNameLook{what, UniqueFd(), FileAccess{}}; }

// Who may read a cache file: who may read its source, with the caller (to the file system, which makes the file
// theirs) as the owner, who always reads and rewrites it.
// Given whole where the caller may give the source's group, and cut to what everybody but the source's owner had
// where not. The cache's folder may keep ACLs where the source's does not: any entry a new file inherits there goes.
FileAccess cache_access(const FileAccess& source) {
    FileAccess access = readable_and_writable_by_its_owner(source);
    access.owner = file_system_uid();
    access.acls_kept = true;
    return access;
}

// The caller's own file at `path` that its owner may not read (a cache file of a source others alone could read,
// made by an earlier version), opened for reading once its owner may; `*was` gets the bits it had. Without /proc,
// or where it is not such a file, nothing is changed and the descriptor is invalid.
UniqueFd opened_by_its_owner(const std::string& path, mode_t* was) {
    UniqueFd at(open_file(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!at.valid() || ::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != file_system_uid())
        return UniqueFd();
    const std::string by_descriptor = format("/proc/self/fd/{}", at.get());
    *was = st.st_mode & 07777;
    if (::chmod(by_descriptor.c_str(), *was | S_IRUSR) != 0) return UniqueFd();
    UniqueFd fd(open_file(by_descriptor.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) (void)::chmod(by_descriptor.c_str(), *was);
    return fd;
}

// Which of the cache's trailers the regular file `path`, open as `fd`, of `size` bytes ends with, as what it holds.
Result<AtCacheName> judge_by_trailer(int fd, const std::string& path, off_t size,
                                     const std::optional<FileIdentity>& source) {
    std::array<std::uint8_t, kTrailerSize> tail{};
    const std::size_t want = std::min<std::size_t>(kTrailerSize, static_cast<std::size_t>(size));
    Result<std::size_t> read = pread_all(fd, static_cast<std::uint64_t>(size) - want, tail.data(), want);
    if (!read.ok()) return naming_file(std::move(read).error(), path);
    if (*read != want) return AtCacheName::SomethingElse;  // cut short meanwhile
    const std::uint8_t* end = tail.data() + want;
    if (want == kTrailerSize && std::equal(kTrailerTag.begin(), kTrailerTag.end(), tail.data())) {
        const bool of_source = source && tail == trailer_of(*source);
        return of_source ? AtCacheName::ThisSource : AtCacheName::CacheFile;
    }
    if (want >= kOlderTrailerSize &&
        std::equal(kOlderTrailerTag.begin(), kOlderTrailerTag.end(), end - kOlderTrailerSize))
        return AtCacheName::CacheFile;
    return AtCacheName::SomethingElse;
}

// Looks at what the cache's name holds, through one descriptor opened by the name, never through a link.
Result<CacheNameLook> look_at_cache_name(const std::string& path, const std::optional<FileIdentity>& source) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return without_descriptor(AtCacheName::Nothing);
        return Error::io_errno_at(errno, path);
    }
    // Only a regular file is opened: opening a pipe waits for a writer, opening a device can act on it.
    if (!S_ISREG(st.st_mode)) return without_descriptor(AtCacheName::SomethingElse);
    // Another user's file is not the cache's, whatever it ends with: its owner could change what a map of it shows,
    // or cut it short under the map. Root's may be taken, as root can do that to any file. Told before the open, so
    // that an open refused below is about a file the cache could own. The caller is who the file system sees, the
    // owner of the files it makes.
    const uid_t caller = file_system_uid();
    const auto owned_by_another = [caller](const struct stat& file) {
        return file.st_uid != caller && file.st_uid != 0;
    };
    if (owned_by_another(st)) return without_descriptor(AtCacheName::SomethingElse);
    std::optional<mode_t> unreadable;  // the bits of the caller's own file its owner could not read
    UniqueFd fd;
    // Given its read bit back unless the caller may read it anyway, which root may not where its capabilities went.
    if (st.st_uid == caller && (st.st_mode & S_IRUSR) == 0 && !may_read_any_file()) {
        mode_t was = 0;
        fd = opened_by_its_owner(path, &was);
        if (fd.valid()) unreadable = was;
    }
    if (!fd.valid()) fd = UniqueFd(open_file(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return without_descriptor(AtCacheName::Nothing);  // removed meanwhile
        // A link put there meanwhile: nothing shows it is the cache's.
        if (errno == ELOOP) return without_descriptor(AtCacheName::SomethingElse);
        // A refusal (EACCES, EPERM) of a file the cache could own is the error it is, not a file of somebody else's.
        return Error::io_errno_at(errno, path);
    }
    // The decision is made on what was opened, whatever the name held a moment before.
    if (::fstat(fd.get(), &st) != 0) return Error::io_errno_at(errno, path);
    if (!S_ISREG(st.st_mode) || owned_by_another(st)) return without_descriptor(AtCacheName::SomethingElse);
    QUARN_TRY(const AtCacheName what, judge_by_trailer(fd.get(), path, st.st_size, source));
    if (what == AtCacheName::SomethingElse) {
        if (unreadable) (void)::fchmod(fd.get(), *unreadable);  // not the cache's: left as it was
        return without_descriptor(what);
    }
    // The cache's own files are always its owner's to read and rewrite (one of a read-only source made by an earlier
    // version was not), so a cache file is made again whenever it has to be.
    const mode_t mode = st.st_mode & 07777;
    if (st.st_uid == caller && (mode & 0600) != 0600 && ::fchmod(fd.get(), mode | 0600) == 0) st.st_mode |= 0600;
    if (what != AtCacheName::ThisSource) return without_descriptor(what);
    FileAccess access = access_bits_of(st);
    if ((mode & 077) != 0) {  // under an ACL, the group bits show its mask, which bounds every entry but the others'
        QUARN_TRY(access, read_access(std::move(access), fd.get(), "", path));
    }
    return CacheNameLook{what, std::move(fd), std::move(access)};
}

// The name is taken: Python sees a FileExistsError about that file, as from its own exclusive creation.
Error not_made_by_the_cache(const std::string& path) {
    return Error::io(IoError::about_file(
        EEXIST, "not a file the jvol memory-map cache made (left as it is; choose another cache directory)", path));
}

Status refuse_compressed_output(const std::string& output_path) {
    const auto ext = file_extension(output_path);
    if (ext == "gz" || ext == "jvol")
        return Error::configuration(format(
            "jvol::transcode_to_nii requires an uncompressed .nii output path for zero-copy mmap loading, got {}",
            output_path));
    return {};
}

Status create_directories(const std::string& dir) {
    if (dir.empty()) return {};  // the current directory
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::io_errno_at(ec.value(), dir);
    return {};
}

// The written file `written` open for reading: itself, or, when the file was rewritten in place through a
// write-only descriptor (its directory takes no new file), the file at `path` opened again, without following
// a link, and checked to be the very file written.
Result<UniqueFd> readable_descriptor(UniqueFd written, const std::string& path) {
    const int flags = file_control(written.get(), F_GETFL);
    if (flags < 0) return Error::io_errno_at(errno, path);
    if ((flags & O_ACCMODE) != O_WRONLY) return written;
    UniqueFd reopened(open_file(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));  // a pipe put there: no wait
    if (!reopened.valid()) return Error::io_errno_at(errno, path);
    struct stat wrote {}, found {};
    if (::fstat(written.get(), &wrote) != 0 || ::fstat(reopened.get(), &found) != 0)
        return Error::io_errno_at(errno, path);
    if (wrote.st_dev != found.st_dev || wrote.st_ino != found.st_ino)
        return Error::io_message(IoErrorKind::NotFound, format("{} was replaced while it was written", path));
    return reopened;
}

// Decodes the source and writes its cache file beside its final name, renamed into place, then maps
// the file just written (through a descriptor of our own, whatever lands at the name afterwards).
Result<NiftiImage> transcode_into_cache(const std::string& jvol_path, const std::string& cache_path,
                                        std::uint16_t requested) {
    struct stat opened {};
    FileAccess source;
    NiftiImage image;
    QUARN_TRY(image, load(jvol_path, requested, &opened, &source));
    QUARN_TRY_STATUS(image.header.validate());
    QUARN_TRY(const nifti::io::NiiPieces pieces, nifti::io::build_nii_pieces(image));
    // The name is looked at again here, after the decode, right before the new file is begun. What remains is
    // a file put at the name after this look and before the rename that ends the write (while the new file is
    // written and synced): it is replaced, since a rename cannot be made to depend on what the name holds.
    QUARN_TRY(const CacheNameLook now, look_at_cache_name(cache_path, std::nullopt));
    if (now.what == AtCacheName::SomethingElse) return not_made_by_the_cache(cache_path);
    // The voxels stay as private as the source keeps them.
    QUARN_TRY(auto file, OutputFile::create(cache_path, TargetLinks::Replace, cache_access(source)));
    QUARN_TRY_STATUS(nifti::io::write_nii_pieces(pieces, *file));
    const auto trailer = trailer_of(identity_from_stat(opened));
    QUARN_TRY_STATUS(file->write(trailer.data(), trailer.size()));
    UniqueFd written(file->duplicate_descriptor());
    if (!written.valid()) return Error::io_errno_at(errno, cache_path);
    QUARN_TRY_STATUS(file->commit());
    QUARN_TRY(const UniqueFd readable, readable_descriptor(std::move(written), cache_path));
    return nifti::io::load_nii_mmap_fd(readable.get(), cache_path);
}

}  // namespace

Status transcode_to_nii(const std::string& jvol_path, const std::string& output_path, std::uint16_t requested) try {
    QUARN_TRY_STATUS(refuse_compressed_output(output_path));
    QUARN_TRY(const NiftiImage image, load(jvol_path, requested));
    QUARN_TRY_STATUS(image.header.validate());
    return nifti::io::save_nii(image, output_path);
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("transcode_to_nii");
}

Result<NiftiImage> load_via_mmap_cache(const std::string& jvol_path, const std::string& cache_dir,
                                       std::uint16_t requested) try {
    const auto stem = file_stem(jvol_path);
    if (!stem) return Error::invalid_file_format(format("invalid jvol path: {}", jvol_path));
    QUARN_TRY_STATUS(create_directories(cache_dir));
    std::string suffix;
    if (const auto type = datatype_from_code(requested); type && requested != kSavedDatatype)
        suffix = format("__{}", short_name(*type));
    const std::string name = format("{}{}.nii", *stem, suffix);
    const std::string cache_path = cache_dir.empty() ? name : cache_dir + "/" + name;

    // The source's identity, and who may read it, from one descriptor (of no access to the file's data).
    const UniqueFd at_source(open_file(jvol_path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    std::optional<FileIdentity> source;
    if (at_source.valid() && ::fstat(at_source.get(), &st) == 0) source = identity_from_stat(st);
    QUARN_TRY(const CacheNameLook look, look_at_cache_name(cache_path, source));
    // A cache file that lets anybody read whom the source does not (made before the cache followed the source's
    // access) is made again. Who may read the source is asked only where the cache file gives anybody anything.
    bool current = look.what == AtCacheName::ThisSource;
    if (current && (look.access.mode & 077) != 0) {
        QUARN_TRY(const FileAccess source_access, read_access(access_bits_of(st), at_source.get(), "", jvol_path));
        current = gives_no_more_than(look.access, cache_access(source_access));
    }
    if (current) {
        auto mapped = nifti::io::load_nii_mmap_fd(look.fd.get(), cache_path);
        if (mapped.ok()) return mapped;
        // A damaged file of the right source is made again below.
    }
    // Refused before the decode, which would be spent for nothing.
    if (look.what == AtCacheName::SomethingElse) return not_made_by_the_cache(cache_path);
    return transcode_into_cache(jvol_path, cache_path, requested);
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("load_via_mmap_cache");
}

}  // namespace quarn::jvol
