// fast_loader.hpp - the streaming patch loader's background half: worker threads over a shared index queue,
// the bounded channel they feed, and the shutdown that stops and joins them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "nifti/image/image.hpp"
#include "platform/bounded_channel.hpp"
#include "platform/interruption.hpp"

namespace quarn::loader {

// One channel item: the volume's patch, or the error that stopped it.
using PatchResult = Result<NiftiImage>;

using PatchShape = std::array<std::uint64_t, 3>;

// What the streaming loader is asked for.
struct FastLoaderConfig {
    std::vector<std::string> paths;  // volume files, read as compressed data whatever their names
    PatchShape patch_shape{};        // extents along axes 0, 1, 2
    std::uint64_t prefetch = 16;     // channel capacity; 0 hands every item over directly
    std::uint64_t workers = 1;       // worker threads; 0 starts none
    bool shuffle = true;
    std::optional<std::uint64_t> seed;
    std::uint64_t mgzip_threads = 0;  // 0: gzip files; n: Mgzip files inflated on n threads each
};

// InvalidDimensions "No files provided" and "Patch shape cannot have zero dimensions", then
// ConfigurationError for `workers` or `mgzip_threads` above requested_threads_cap(). Nothing is opened.
Status validate_fast_loader_config(const FastLoaderConfig& config);

// The order in which volumes are taken: 0 .. n-1, shuffled when asked by a 12-round generator keyed from the
// seed (or OS entropy: Io when it fails), so with a seed it depends on the seed and n alone.
Result<std::vector<std::uint64_t>> volume_order(std::uint64_t n, bool shuffle, std::optional<std::uint64_t> seed);

// What a worker makes of one volume: `path` is paths[index].
using VolumeReader = std::function<PatchResult(const std::string& path, std::uint64_t index)>;

// State shared by the loader and its workers.
struct FastLoaderShared {
    StopSource stop;                // requested once by the shutdown; workers look between volumes, and their
                                    // interrupted waits end once it is
    std::mutex queue_mutex;         // held only while one index is taken
    std::deque<std::uint64_t> queue;
    std::vector<std::string> paths;
};

// Worker threads feeding a bounded channel, one item per volume they take, and its one receiver. The loader
// is released on any thread: the destructor always shuts down and joins every worker.
class FastLoader {
public:
    // Starts `workers` threads over `order` (indices into `paths`), each running `reader` for the volumes it
    // takes and sending the result into a channel of capacity `prefetch`. A thread the system refuses to
    // start shuts down the ones already running and fails with Io "cannot start loader worker thread ...".
    static Result<std::unique_ptr<FastLoader>> start(std::vector<std::string> paths, std::vector<std::uint64_t> order,
                                                     std::uint64_t prefetch, std::uint64_t workers,
                                                     VolumeReader reader);

    // The loader of a validated config: workers reading one random patch per volume (read_volume_patch).
    static Result<std::unique_ptr<FastLoader>> start(const FastLoaderConfig& config, std::vector<std::uint64_t> order);

    ~FastLoader() { shutdown(); }
    FastLoader(const FastLoader&) = delete;
    FastLoader& operator=(const FastLoader&) = delete;

    // Waits for the next item (no limit without a timeout). Item: `out` holds it. Closed: every worker has
    // ended and every item was received. TimedOut: neither happened within the timeout.
    ReceiveStatus next(std::optional<PatchResult>& out, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

    // Requests the stop, drops the receiving end (buffered items are discarded and every waiting sender wakes),
    // then joins the workers in the order they were started. A worker finishes the volume it holds first, so this
    // returns once each has finished, sent or dropped it; a wait it is in on the system (a file whose open waits
    // for a writer or a server) is interrupted, again every kSignalCheckInterval once it took the last signal, until
    // it has ended, and the volume ends with EINTR. Later calls do nothing.
    void shutdown();

    std::uint64_t num_volumes() const { return shared_->paths.size(); }
    // Workers not yet joined (0 after shutdown).
    std::size_t running_workers() const { return threads_.size(); }

private:
    FastLoader() = default;

    std::shared_ptr<FastLoaderShared> shared_;
    ChannelReceiver<PatchResult> receiver_;
    std::vector<std::thread> threads_;
};

}  // namespace quarn::loader
