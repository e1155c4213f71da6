// lane_pieces.cpp - the lanes' blocks of pieces, each taken from the front by its lane and from the back by the others.
#include "platform/threads/lane_pieces.hpp"

#include <algorithm>

namespace quarn::parallel_detail {

// Gives each of up to kBlockCap lanes a contiguous block, never more blocks than pieces; a pass
// too large for 32-bit bounds keeps blocks_ at 0 and shares the counter.
LanePieces::LanePieces(std::size_t pieces, std::size_t lanes) noexcept : pieces_(pieces) {
    if (pieces > kPieceCap) return;
    blocks_ = std::min({lanes, pieces, kBlockCap});
    for (std::size_t b = 0; b < blocks_; ++b) {
        // For 10 pieces in 3 blocks: [0,3), [3,6), [6,10), covering every piece once.
        const std::uint64_t front = pieces * b / blocks_, end = pieces * (b + 1) / blocks_;
        new (storage_ + b * sizeof(Block)) Block{front | end << 32};
    }
}

bool LanePieces::take_front(Block& block, std::size_t& piece) noexcept {
    std::uint64_t span = block.span.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t front = span & kPieceCap, end = span >> 32;
        if (front >= end) return false;
        // Adding 1 moves only the front: front < end keeps the low half from carrying into the
        // end. A failed exchange reloads span and retries.
        if (block.span.compare_exchange_weak(span, span + 1, std::memory_order_relaxed)) {
            piece = static_cast<std::size_t>(front);
            return true;
        }
    }
}

bool LanePieces::take_back(Block& block, std::size_t& piece) noexcept {
    std::uint64_t span = block.span.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t front = span & kPieceCap, end = span >> 32;
        if (front >= end) return false;
        // Both ends live in one word, so front and back takers never get the same piece.
        if (block.span.compare_exchange_weak(span, front | (end - 1) << 32, std::memory_order_relaxed)) {
            piece = static_cast<std::size_t>(end - 1);
            return true;
        }
    }
}

std::size_t LanePieces::next(std::size_t lane) noexcept {
    if (blocks_ == 0) {
        const std::size_t i = shared_next_.fetch_add(1, std::memory_order_relaxed);
        // The counter may pass pieces_; every such value yields kNone.
        return i < pieces_ ? i : kNone;
    }
    std::size_t piece = kNone;
    if (lane < blocks_ && take_front(block(lane), piece)) return piece;
    // k = blocks_ reaches the lane's own block last, from its back.
    for (std::size_t k = 1; k <= blocks_; ++k) {
        if (take_back(block((lane + k) % blocks_), piece)) return piece;
    }
    return kNone;
}

}  // namespace quarn::parallel_detail
