// hidden_names.cpp - the hidden names of a target's new files, the process's record of the held ones, their locks,
// and the removal of what killed saves left under them.
#include "platform/hidden_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/entropy.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_locks.hpp"
#include "platform/fork_safe_mutex.hpp"

namespace quarn {

namespace {

// Hidden names end in six of these letters.
constexpr std::string_view kSuffixLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kSuffixLength = 6;

// Second names end in this many hex digits.
constexpr std::size_t kStagedDigits = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Six letters that make a temporary name unlikely to be taken; creation with O_EXCL settles clashes.
std::string unique_suffix() {
    std::uint64_t x = mixed_number();
    std::string out(kSuffixLength, 'a');
    for (char& c : out) {
        c = kSuffixLetters[(x >> 58) % kSuffixLetters.size()];
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    }
    return out;
}

// What the hidden names of a target's new files start with: ".NAME.quarn-", the target's name shortened so
// that the whole name, with a suffix of `suffix_length` letters, stays within NAME_MAX.
std::string temporary_prefix(std::string name, std::size_t suffix_length = kSuffixLength) {
    constexpr std::string_view kPrefix = ".", kTag = ".quarn-";
    const std::size_t max_name = NAME_MAX - kPrefix.size() - kTag.size() - suffix_length;
    if (name.size() > max_name) name.resize(max_name);
    return std::string(kPrefix) + name + std::string(kTag);
}

// The suffix of a target's hidden name at this attempt: "000000" to "000007", then random.
std::string suffix_of_attempt(std::size_t attempt) {
    if (attempt >= kFixedNames) return unique_suffix();
    std::string out(kSuffixLength, '0');
    out.back() = static_cast<char>('0' + attempt);
    return out;
}

// Whether `text` is `length` characters, all of `letters`.
bool spelled_from(std::string_view text, std::size_t length, std::string_view letters) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [&](char c) { return letters.find(c) != std::string_view::npos; });
}

// Which of a target's hidden names a directory entry is, besides the fixed ones: a second name (16 hex
// digits, whatever number they spell) or a random hidden name.
enum class OtherHiddenName : std::uint8_t { None, Staged, Random };

OtherHiddenName other_hidden_name(std::string_view entry, std::string_view prefix, std::string_view staged_prefix) {
    if (entry.starts_with(staged_prefix) &&
        spelled_from(entry.substr(staged_prefix.size()), kStagedDigits, kHexDigits))
        return OtherHiddenName::Staged;
    if (!entry.starts_with(prefix)) return OtherHiddenName::None;
    const std::string_view suffix = entry.substr(prefix.size());
    if (!spelled_from(suffix, kSuffixLength, kSuffixLetters)) return OtherHiddenName::None;
    for (std::size_t attempt = 0; attempt < kFixedNames; ++attempt) {
        if (suffix == suffix_of_attempt(attempt)) return OtherHiddenName::None;
    }
    return OtherHiddenName::Random;
}

// The hidden names this process's saves hold, by directory.
struct HeldNameRecord {
    ForkSafeMutex mutex{LockLevel::Inner};
    std::set<std::tuple<dev_t, ino_t, std::string>, std::less<>> names;  // found without a copy
};

HeldNameRecord& held_names() {
    static HeldNameRecord* record = new HeldNameRecord();  // never destroyed: saves may run while statics go
    return *record;
}

// Made while the program starts, before any thread: a fork() while another thread was still making it would leave
// the child waiting for that thread's initialisation for good.
[[maybe_unused]] const HeldNameRecord& kMadeAtStart = held_names();

std::atomic<FileLockCall> lock_call{&::flock};

// Where a lock may not show another machine's save, a hidden file nobody has written to for this long belongs to no
// live save: a save writes its file from start to rename without stopping, and an hour is far beyond any pause of a
// network store or any clock difference between machines sharing it.
constexpr std::chrono::seconds kUnwrittenFor{3600};

bool unwritten_for_long(const struct stat& st) {
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    return now.tv_sec - st.st_mtim.tv_sec > kUnwrittenFor.count();
}

// What a cleanup found under a hidden name.
enum class Found : std::uint8_t {
    Unheld,  // a file that belongs to no live save, opened and locked
    Nothing, // nothing of a save's there: no file, not a regular one, or one a live save holds (or may hold)
    Unknown, // a call failed: what the name holds is not known
};

// A hidden file of the directory, opened and locked, with its name held in the process's record.
struct UnheldFile {
    Found found = Found::Nothing;
    HeldName name;
    UniqueFd fd;
    struct stat st {};
};

UnheldFile without_file(Found what) {
    UnheldFile file;
    file.found = what;
    return file;
}

// Whether a failed call's error says only that the name holds nothing (any more).
bool nothing_there(int err) { return err == ENOENT; }

// The hidden file `name` of the directory when it belongs to no live save: a regular file under a name no save of
// this process holds, whose lock no save on this machine holds and, where a lock may not show another machine's save
// (`locks_tell` false), that nobody has written to for an hour. Where a call fails, it says so (Found::Unknown).
UnheldFile lock_if_unheld(int dir_fd, DirectoryKey directory, const std::string& name, bool locks_tell) {
    // Only a regular file is opened (opening a device can act on it), and only an old one where age decides.
    struct stat seen {};
    if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return without_file(nothing_there(errno) ? Found::Nothing : Found::Unknown);
    if (!S_ISREG(seen.st_mode) || (!locks_tell && !unwritten_for_long(seen))) return without_file(Found::Nothing);
    UnheldFile file;
    file.name = HeldName::take(directory, name);
    if (!file.name.held()) return without_file(Found::Nothing);  // a live save of this process: its lock would not keep this one out
    // For reading and writing where the file allows it: where flock is a POSIX write lock (NFS with its lock
    // service), only a descriptor open for writing gets it.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (const int access : {O_RDWR, O_RDONLY, O_WRONLY}) {
        file.fd = UniqueFd(open_file_at(dir_fd, name.c_str(), access | kFlags));
        if (file.fd.valid() || errno != EACCES) break;
    }
    if (!file.fd.valid()) return without_file(nothing_there(errno) ? Found::Nothing : Found::Unknown);
    if (::fstat(file.fd.get(), &file.st) != 0) return without_file(Found::Unknown);
    if (!S_ISREG(file.st.st_mode) || (!locks_tell && !unwritten_for_long(file.st))) return without_file(Found::Nothing);
    while (lock_file(file.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (goes_on_after(errno)) continue;
        return without_file(errno == EWOULDBLOCK ? Found::Nothing : Found::Unknown);  // still being written, or unknown
    }
    file.found = Found::Unheld;
    return file;
}

// Which names of an abandoned file a cleanup removes.
enum class Removing : std::uint8_t {
    AnyFile,        // every other name of it was dealt with
    SoleNamesOnly,  // its other names, if any, cannot be found: a file with another name keeps this one
};

// Removes the hidden name `name` of the directory when it belongs to no live save. The file must still be under
// that name once locked: a save that renamed it over its target meanwhile released the lock with the name
// already gone. The lock is held until after the removal. Returns whether it was removed, or nothing where a call
// failed, so that what the name holds is not known: an abandoned file may still be there.
std::optional<bool> remove_if_unheld(int dir_fd, DirectoryKey directory, const std::string& name, bool locks_tell,
                                     Removing removing = Removing::AnyFile) {
    const UnheldFile file = lock_if_unheld(dir_fd, directory, name, locks_tell);
    if (file.found == Found::Unknown) return std::nullopt;
    if (file.found == Found::Nothing) return false;
    if (removing == Removing::SoleNamesOnly && file.st.st_nlink > 1) return false;
    struct stat named {};
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (nothing_there(errno)) return false;
        return std::nullopt;
    }
    if (named.st_dev != file.st.st_dev || named.st_ino != file.st.st_ino) return false;  // renamed meanwhile
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return true;
    if (nothing_there(errno)) return false;
    return std::nullopt;
}

// How far a cleanup got with the names it finds only by a listing of the directory.
enum class OtherNames : std::uint8_t {
    DealtWith,   // every one was removed, or belongs to a live save
    Unlistable,  // the caller may not list the directory (a drop folder): nobody of its kind will find them
    Unknown,     // the listing or a call on a name failed: the next save lists it again
};

// Whether the directory refuses the caller a listing by what it allows them: its bits and ACL, checked as the kernel
// checks an open, with the file-system ids and the effective capabilities. A refused open alone does not tell: a share
// may refuse one open and grant the next, and a listable folder taken for a drop folder loses the fixed name that
// leads later saves to what only a listing finds.
bool refuses_listing(int dir_fd) { return ::faccessat(dir_fd, ".", R_OK, AT_EACCESS) != 0 && errno == EACCES; }

// Removes, by a listing of the directory, the target's other hidden names that belong to no live save: second names
// first, whatever number they carry (a folder copied without its hard links, or an earlier release's cleanup
// killed midway, leaves them apart from their file), then random hidden names. Only called once an abandoned
// file under a fixed name showed that something was left.
OtherNames remove_other_unheld_names(int dir_fd, DirectoryKey directory, const std::string& target_name,
                                     bool locks_tell) {
    UniqueFd listing_fd(open_file_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing_fd.valid())
        return errno == EACCES && refuses_listing(dir_fd) ? OtherNames::Unlistable : OtherNames::Unknown;
    DIR* listing = ::fdopendir(listing_fd.get());
    if (listing == nullptr) return OtherNames::Unknown;
    (void)listing_fd.release();  // the listing owns it now
    const std::string prefix = temporary_prefix(target_name), staged_prefix = temporary_prefix(target_name, kStagedDigits);
    std::vector<std::string> staged, random;
    bool listed = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            listed = errno == 0;  // the end, or a failure partway
            break;
        }
        switch (other_hidden_name(entry->d_name, prefix, staged_prefix)) {
            case OtherHiddenName::Staged: staged.emplace_back(entry->d_name); break;
            case OtherHiddenName::Random: random.emplace_back(entry->d_name); break;
            case OtherHiddenName::None: break;
        }
    }
    ::closedir(listing);
    bool all = listed;
    for (const auto& name : staged) all = remove_if_unheld(dir_fd, directory, name, locks_tell).has_value() && all;
    for (const auto& name : random) all = remove_if_unheld(dir_fd, directory, name, locks_tell).has_value() && all;
    return all ? OtherNames::DealtWith : OtherNames::Unknown;
}

}  // namespace

std::uint64_t mixed_number() {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t x = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return x * 0x9E3779B97F4A7C15ull;  // spread the bits
}

std::string hidden_name_of_attempt(const std::string& target_name, std::size_t attempt) {
    return temporary_prefix(target_name) + suffix_of_attempt(attempt);
}

std::string staged_name(const std::string& target_name) {
    std::array<std::uint8_t, 8> bytes{};
    std::uint64_t number = 0;
    if (read_os_entropy(bytes).ok()) {
        for (const std::uint8_t b : bytes) number = number << 8 | b;
    } else {
        number = mixed_number();
    }
    std::string digits(kStagedDigits, '0');
    for (std::size_t i = kStagedDigits; i-- > 0; number >>= 4) digits[i] = kHexDigits[number & 0xf];
    return temporary_prefix(target_name, kStagedDigits) + digits;
}

HeldName HeldName::take(DirectoryKey directory, std::string name) {
    HeldNameRecord& record = held_names();
    std::lock_guard<ForkSafeMutex> lock(record.mutex);
    if (!record.names.emplace(directory.device, directory.inode, name).second) return {};
    HeldName held;
    held.directory_ = directory;
    held.name_ = std::move(name);
    return held;
}

HeldName::HeldName(HeldName&& other) noexcept
    : directory_(other.directory_), name_(std::exchange(other.name_, std::string())) {}

HeldName& HeldName::operator=(HeldName&& other) noexcept {
    if (this != &other) {
        release();
        directory_ = other.directory_;
        name_ = std::exchange(other.name_, std::string());
    }
    return *this;
}

void HeldName::release() {
    if (name_.empty()) return;
    HeldNameRecord& record = held_names();
    {
        std::lock_guard<ForkSafeMutex> lock(record.mutex);
        const auto it = record.names.find(std::tie(directory_.device, directory_.inode, name_));
        if (it != record.names.end()) record.names.erase(it);
    }
    name_.clear();
}

int lock_file(int fd, int operation) { return lock_call.load(std::memory_order_relaxed)(fd, operation); }

// A new file holds an exclusive lock from before it has a name until its names are gone (renamed over the
// target or removed), so a hidden file whose lock can be had has no save on this machine writing it, where every
// writer sees the lock (see file_locks.hpp; elsewhere cleanups also wait for an hour without writes). Returns false
// only when another holds the lock: a cleanup that found the file free before it was locked (see
// FileReplacement::begin). A file system whose locks fail leaves the file unlocked; cleanups fail to lock files
// there too and leave them. Should a cleanup still take a live save's file, that save fails at the commit: it
// renames only its own file (see FileReplacement::rename_over_target).
bool lock_new_file(int fd) {
    while (lock_file(fd, LOCK_EX | LOCK_NB) != 0) {
        if (!goes_on_after(errno)) return errno != EWOULDBLOCK;
    }
    return true;
}

Result<bool> names_file(int dir_fd, const char* name, dev_t device, ino_t inode) {
    struct stat named {};
    if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (nothing_there(errno)) return false;
        return Error::io_errno(errno);
    }
    return named.st_dev == device && named.st_ino == inode;
}

// Removes what killed saves of the target left beside it (a name shortened to fit NAME_MAX is shared by targets
// whose names start alike, and their abandoned files go too). The fixed hidden names are looked at first; when one
// holds a file that belongs to no live save, the directory is listed for the other names, and the fixed ones are
// removed last, and only once every other name is dealt with. A save's names are made in the order hidden name,
// second name, and removed in the opposite order, so a second name never outlives its hidden name but through a
// copy or an earlier release: a cleanup that fails or is killed midway leaves the fixed name for the next save to
// find again. Where the caller may not list the directory (a drop folder), a fixed name goes only where its file has
// no other name, which strands nothing; a file with a second name keeps both. The last fixed name stays there
// whatever its file's names: a save takes a random name only once it found that one taken, so a killed save's random
// name may lie beside it, which nothing finds without a listing. What stays leads a save by someone who may list the
// folder to the rest. Best effort: what cannot be opened, locked or removed stays, and the save goes on. On a file
// system whose locks other machines' writers may not see, a lock taken proves nothing about them, and only files
// nobody has written to for an hour go. Returns the fixed names it freed, one bit per name: the save takes none of
// them, so that should a live save's file have been taken for abandoned after all, no other file appears under its
// name.
unsigned remove_abandoned_temporaries(int dir_fd, DirectoryKey directory, const std::string& target_name) {
    std::optional<bool> locks_tell;  // asked at the first hidden file found: most saves find none
    bool found_abandoned = false;
    for (std::size_t attempt = 0; attempt < kFixedNames && !found_abandoned; ++attempt) {
        const std::string hidden = hidden_name_of_attempt(target_name, attempt);
        struct stat st {};
        if (::fstatat(dir_fd, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!locks_tell) locks_tell = flock_reaches_every_writer(dir_fd);
        // Its lock and its name in the record are given up again before the listing, which takes the file's other
        // names.
        found_abandoned = lock_if_unheld(dir_fd, directory, hidden, *locks_tell).found == Found::Unheld;
    }
    if (!found_abandoned) return 0;
    const OtherNames others = remove_other_unheld_names(dir_fd, directory, target_name, *locks_tell);
    if (others == OtherNames::Unknown) return 0;
    const Removing removing = others == OtherNames::DealtWith ? Removing::AnyFile : Removing::SoleNamesOnly;
    unsigned freed = 0;
    const std::size_t removable = others == OtherNames::Unlistable ? kFixedNames - 1 : kFixedNames;
    for (std::size_t attempt = 0; attempt < removable; ++attempt) {
        const std::string hidden = hidden_name_of_attempt(target_name, attempt);
        if (remove_if_unheld(dir_fd, directory, hidden, *locks_tell, removing).value_or(false)) freed |= 1u << attempt;
    }
    return freed;
}

void use_file_lock_call_for_testing(FileLockCall call) { lock_call = call != nullptr ? call : &::flock; }

}  // namespace quarn
