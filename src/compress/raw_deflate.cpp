// raw_deflate.cpp - raw deflate and inflate over ISA-L's igzip.
#include "compress/raw_deflate.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

namespace quarn::compress {

namespace {

// igzip counts in 32-bit fields; feed it at most this much per call.
constexpr std::size_t kMaxIsalStep = std::numeric_limits<std::uint32_t>::max();

// Level buffer sizes (hash tables and the token buffer) that igzip recommends for each level; level 0
// needs none. Fixed, since the buffer size can change the block boundaries and so the output bytes.
std::size_t level_buffer_size(int level) {
    switch (level) {
        case 1: return ISAL_DEF_LVL1_DEFAULT;
        case 2: return ISAL_DEF_LVL2_DEFAULT;
        case 3: return ISAL_DEF_LVL3_DEFAULT;
        default: return 0;
    }
}

// igzip's level 1 and 2 bodies (SSE4.2 and up) take the first byte of a stream without history apart, and there
// hash the third position with the stream structure's address instead of the data: which matches are found
// near the start would depend on where the state lies in memory, and the bytes would differ from one save to
// the next. igzip's finish code, which takes the last 16 bytes of a flushed input, hashes them right; so a
// stream longer than that first deflates its first 16 bytes alone, sync-flushed, and the body only ever
// starts with history.
constexpr std::size_t kPrimedBytes = 16;

// Feeds in[0..in_size) and then the flush of `mode`: compress()'s contract for one flush unit.
bool feed(isal_zstream& s, const std::uint8_t* in, std::size_t in_size, std::size_t* consumed, std::uint8_t* out,
          std::size_t capacity, std::size_t* written, FlushMode mode, bool* done) {
    *consumed = 0;
    *done = false;
    for (;;) {
        const std::size_t in_step = std::min(in_size - *consumed, kMaxIsalStep);
        const std::size_t out_step = std::min(capacity - *written, kMaxIsalStep);
        if (out_step == 0) return true;  // caller grows the buffer
        const bool last_input = in_step == in_size - *consumed;
        s.next_in = const_cast<std::uint8_t*>(in + *consumed);
        s.avail_in = static_cast<std::uint32_t>(in_step);
        s.next_out = out + *written;
        s.avail_out = static_cast<std::uint32_t>(out_step);
        // The flush applies once the last of the input is in; before that the stream just takes input.
        s.end_of_stream = last_input && mode == FlushMode::Finish ? 1 : 0;
        s.flush = last_input && mode == FlushMode::Sync ? SYNC_FLUSH : NO_FLUSH;
        if (isal_deflate(&s) != COMP_OK) return false;
        *consumed += in_step - s.avail_in;
        *written += out_step - s.avail_out;
        if (last_input && s.avail_in == 0) {
            // A finished stream rests in ZSTATE_END; a completed sync flush returns to a new block header.
            const isal_zstate_state state = s.internal_state.state;
            if ((mode == FlushMode::Finish && state == ZSTATE_END) ||
                (mode == FlushMode::Sync && state == ZSTATE_NEW_HDR)) {
                *done = true;
                return true;
            }
        }
        if (s.avail_out == 0) return true;  // caller grows the buffer
        if (s.avail_in == in_step && s.avail_out == out_step) return false;  // no progress with room on both sides
    }
}

}  // namespace

// The stream is large (two windows and a hash table): kept on the heap, cache-line aligned as igzip prefers.
struct alignas(64) RawDeflater::State {
    isal_zstream stream;
    std::vector<std::uint8_t> level_buffer;
    // How the stream's first bytes go: decided on its first call, primed until their sync flush is out.
    enum class Start { Undecided, Priming, Running } start = Start::Undecided;
    std::size_t primed_left = 0;  // of the first bytes, those not yet taken
};

RawDeflater::RawDeflater() = default;
RawDeflater::~RawDeflater() = default;

bool RawDeflater::init(int level) {
    if (level < ISAL_DEF_MIN_LEVEL || level > ISAL_DEF_MAX_LEVEL) return false;
    try {
        auto state = std::make_unique<State>();
        state->level_buffer.resize(level_buffer_size(level));
        isal_deflate_init(&state->stream);
        state->stream.level = static_cast<std::uint32_t>(level);
        state->stream.level_buf = state->level_buffer.empty() ? nullptr : state->level_buffer.data();
        state->stream.level_buf_size = static_cast<std::uint32_t>(state->level_buffer.size());
        state->stream.gzip_flag = IGZIP_DEFLATE;
        state->stream.hist_bits = 0;  // the full 32 KiB window
        state_ = std::move(state);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool RawDeflater::reset() {
    if (!state_) return false;
    isal_deflate_reset(&state_->stream);
    state_->start = State::Start::Undecided;
    return true;
}

bool RawDeflater::set_dictionary(const std::uint8_t* dict, std::size_t size) {
    if (!state_) return false;
    // Only the last window's worth can be referred to.
    const std::size_t used = std::min(size, kDeflateWindowBytes);
    // igzip takes a non-const pointer but only reads the dictionary.
    if (isal_deflate_set_dict(&state_->stream, const_cast<std::uint8_t*>(dict + (size - used)),
                              static_cast<std::uint32_t>(used)) != COMP_OK)
        return false;
    // With history the stream starts in igzip's ordinary path: nothing to prime.
    if (used > 0) state_->start = State::Start::Running;
    return true;
}

bool RawDeflater::compress(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed, std::uint8_t* out,
                           std::size_t capacity, std::size_t* written, FlushMode mode, bool* done) {
    *consumed = 0;
    *done = false;
    if (!state_) return false;
    State& st = *state_;
    if (st.start == State::Start::Undecided) {
        // Up to 16 bytes never reach igzip's body; longer streams at levels 1 and 2 prime their first 16.
        const bool hashed_body = st.stream.level == 1 || st.stream.level == 2;
        st.start = hashed_body && in_size > kPrimedBytes ? State::Start::Priming : State::Start::Running;
        st.primed_left = kPrimedBytes;
    }
    if (st.start == State::Start::Priming) {
        std::size_t taken = 0;
        bool flushed = false;
        if (!feed(st.stream, in, std::min(st.primed_left, in_size), &taken, out, capacity, written, FlushMode::Sync,
                  &flushed))
            return false;
        *consumed = taken;
        st.primed_left -= taken;
        if (!flushed) return true;  // out of room: the caller grows the buffer and calls again with the rest
        st.start = State::Start::Running;
    }
    std::size_t taken = 0;
    const bool ok = feed(st.stream, in + *consumed, in_size - *consumed, &taken, out, capacity, written, mode, done);
    *consumed += taken;
    return ok;
}

struct RawInflater::State {
    inflate_state stream;
};

RawInflater::RawInflater() = default;
RawInflater::~RawInflater() = default;

bool RawInflater::init() {
    try {
        state_ = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return reset();
}

bool RawInflater::reset() {
    if (!state_) return false;
    isal_inflate_init(&state_->stream);
    state_->stream.crc_flag = ISAL_DEFLATE;  // raw data: the gzip reader checks headers and trailers itself
    state_->stream.hist_bits = 0;
    stream_length_ = 0;
    return true;
}

InflateStatus RawInflater::step(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed, std::uint8_t* out,
                                std::size_t out_size, std::size_t* produced) {
    *consumed = 0;
    *produced = 0;
    if (!state_) return InflateStatus::MemoryError;
    inflate_state& s = state_->stream;
    const std::size_t in_step = std::min(in_size, kMaxIsalStep);
    const std::size_t out_step = std::min(out_size, kMaxIsalStep);
    s.next_in = const_cast<std::uint8_t*>(in);
    s.avail_in = static_cast<std::uint32_t>(in_step);
    s.next_out = out;
    s.avail_out = static_cast<std::uint32_t>(out_step);
    const int rc = isal_inflate(&s);
    *consumed = in_step - s.avail_in;
    *produced = out_step - s.avail_out;
    stream_length_ += *consumed;
    if (rc < 0 || rc == ISAL_NEED_DICT) return InflateStatus::DataError;
    if (s.block_state == ISAL_BLOCK_FINISH) {
        // igzip keeps up to 8 bytes read ahead in its bit buffer, possibly taken in earlier steps; the whole
        // bytes among them lie beyond the final block. The partial byte left is the final block's padding.
        stream_length_ -= static_cast<std::uint64_t>(s.read_in_length / 8);
        return InflateStatus::StreamEnd;
    }
    if (s.avail_out == 0) return InflateStatus::Ok;
    return InflateStatus::NeedInput;
}

}  // namespace quarn::compress
