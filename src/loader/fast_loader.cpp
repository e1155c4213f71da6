// fast_loader.cpp - the worker loop (take an index, read the volume, send one item), starting the workers, the shutdown.
#include "loader/fast_loader.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "error/format.hpp"
#include "loader/loader_random.hpp"
#include "loader/volume_patch.hpp"
#include "platform/threads/pool_threads.hpp"

namespace quarn::loader {

namespace {

std::optional<std::uint64_t> take_index(FastLoaderShared& shared) {
    std::lock_guard<std::mutex> lock(shared.queue_mutex);
    if (shared.queue.empty()) return std::nullopt;
    const std::uint64_t index = shared.queue.front();
    shared.queue.pop_front();
    return index;
}

// The reader's result, its failures naming the volume; no exception leaves a worker thread.
PatchResult read_safely(const VolumeReader& reader, const std::string& path, std::uint64_t index) noexcept {
    try {
        PatchResult item = reader(path, index);
        if (!item.ok()) return naming_loaded_file(std::move(item).error(), path);
        return item;
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed(format("loading volume {}", path));
    } catch (const std::exception& e) {
        return Error::io_message(IoErrorKind::Other, format("loading volume {}: {}", path, e.what()));
    } catch (...) {
        return Error::io_message(IoErrorKind::Other, format("loading volume {} failed", path));
    }
}

// Takes indices until the queue is empty, the stop flag is set, or the receiver is gone. Every volume taken
// yields exactly one item unless the receiver went first (or memory for the item's place in the channel
// cannot be had twice in a row).
void run_worker(const std::shared_ptr<FastLoaderShared>& shared, ChannelSender<PatchResult>& sender,
                const VolumeReader& reader) noexcept {
    // The thread is quarn's own: it takes the signal that interrupts its waits, whatever mask it inherited. Known to
    // the stop from here: a shutdown that comes later interrupts this thread's waits, and one that came earlier is
    // seen below.
    take_interruptions_for_life();
    StopScope scope(shared->stop);
    while (!shared->stop.stop_requested()) {
        const std::optional<std::uint64_t> index = take_index(*shared);
        if (!index) return;
        PatchResult item = read_safely(reader, shared->paths[*index], *index);
        SendStatus sent = sender.send(item);
        if (sent == SendStatus::NoMemory) {
            // The patch cannot be queued; its volume still reports, with a small error item.
            item = PatchResult(Error::allocation_failed(format("queueing the patch of {}", shared->paths[*index])));
            sent = sender.send(item);
        }
        if (sent != SendStatus::Sent) return;
    }
}

}  // namespace

Status validate_fast_loader_config(const FastLoaderConfig& config) {
    QUARN_CHECK(!config.paths.empty(), Error::invalid_dimensions("No files provided"));
    for (std::uint64_t extent : config.patch_shape)
        QUARN_CHECK(extent != 0, Error::invalid_dimensions("Patch shape cannot have zero dimensions"));
    const std::uint64_t limit = requested_threads_cap();
    for (const auto& [name, count] : {std::pair{"workers", config.workers}, std::pair{"mgzip_threads", config.mgzip_threads}})
        QUARN_CHECK(count <= limit, Error::configuration(format("{} = {} is above the limit of {} threads (4 per online "
                                                                "CPU)",
                                                                name, count, limit)));
    return {};
}

Result<std::vector<std::uint64_t>> volume_order(std::uint64_t n, bool shuffle_order,
                                                std::optional<std::uint64_t> seed) try {
    std::vector<std::uint64_t> order(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
    if (shuffle_order) {
        QUARN_TRY(ChaCha12Rng rng, loader_generator(seed));
        shuffle(rng, order);
    }
    return order;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("the volume order");
}

Result<std::unique_ptr<FastLoader>> FastLoader::start(const FastLoaderConfig& config, std::vector<std::uint64_t> order) {
    const PatchRequest request{config.patch_shape, config.seed, config.mgzip_threads};
    return start(config.paths, std::move(order), config.prefetch, config.workers,
                 [request](const std::string& path, std::uint64_t index) { return read_volume_patch(path, index, request); });
}

Result<std::unique_ptr<FastLoader>> FastLoader::start(std::vector<std::string> paths, std::vector<std::uint64_t> order,
                                                      std::uint64_t prefetch, std::uint64_t workers,
                                                      VolumeReader reader) try {
    std::unique_ptr<FastLoader> loader(new FastLoader());
    loader->shared_ = std::make_shared<FastLoaderShared>();
    loader->shared_->paths = std::move(paths);
    loader->shared_->queue.assign(order.begin(), order.end());
    auto channel = BoundedChannel<PatchResult>::create(prefetch);
    ChannelSender<PatchResult> sender = std::move(channel.first);
    loader->receiver_ = std::move(channel.second);
    // Room for every handle first, so a started thread is never lost to a failed push_back.
    loader->threads_.reserve(static_cast<std::size_t>(workers));
    auto shared_reader = std::make_shared<const VolumeReader>(std::move(reader));
    for (std::uint64_t i = 0; i < workers; ++i) {
        try {
            loader->threads_.emplace_back([shared = loader->shared_, sender, shared_reader]() mutable {
                run_worker(shared, sender, *shared_reader);
            });
        } catch (const std::system_error& e) {
            // The destructor of `loader` stops and joins the workers already running.
            return Error::io_message(IoErrorKind::Other, format("cannot start loader worker thread {} of {}: {}",
                                                                i + 1, workers, e.code().message()));
        }
    }
    // From here the channel closes when the last worker ends (at once without workers).
    sender.reset();
    return loader;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("starting the loader's workers");
} catch (const std::length_error&) {
    return Error::allocation_failed(format("room for {} worker threads", workers));
}

ReceiveStatus FastLoader::next(std::optional<PatchResult>& out, std::optional<std::chrono::nanoseconds> timeout) {
    if (!receiver_) return ReceiveStatus::Closed;
    return timeout ? receiver_.receive_for(out, *timeout) : receiver_.receive(out);
}

void FastLoader::shutdown() {
    if (shared_) shared_->stop.request_stop();
    receiver_.reset();
    if (shared_) shared_->stop.wait_until_unworked(kSignalCheckInterval);
    std::vector<std::thread> threads = std::move(threads_);
    threads_.clear();
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace quarn::loader
