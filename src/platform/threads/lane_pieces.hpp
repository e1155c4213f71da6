// lane_pieces.hpp - how the lanes of one parallel_for pass share its pieces: a contiguous block of them for each of
// the first lanes (at most kBlockCap), then single pieces from the backs of the other lanes' blocks. (The words are
// those of README.md in this folder.)
//
// Why blocks: the thread running a lane walks through neighbouring pieces, and the memory they read and write, in
// order, as the system's prefetching expects; with one shared counter every thread took every n-th piece.
// docs/ARCHITECTURE.md gives what the blocks gain and how to measure it.
//
// What holds:
//   - every piece of a pass is taken once, whichever lanes come and on how many threads, lanes past the blocks
//     and the one past the last lane included [LanePieces.EveryPieceIsTakenOnceWhicheverLanesCome];
//   - a lane takes its own block's pieces first, from the front and in order, then one piece at a time from the backs
//     of the others' blocks, in turn from the one after its own number; a lane past the blocks (counting round them)
//     takes from the backs alone [LanePieces.ALaneTakesItsBlockInOrderThenTheOthersBacks];
//   - a pass of more pieces than a block's bounds can count shares one counter, whose pieces come in order
//     [LanePieces.TheLanesOfAHugePassShareOneCounter].
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace quarn::parallel_detail {

class LanePieces {
public:
    static constexpr std::size_t kNone = ~std::size_t{0};

    LanePieces(std::size_t pieces, std::size_t lanes) noexcept;
    LanePieces(const LanePieces&) = delete;
    LanePieces& operator=(const LanePieces&) = delete;

    // The next piece for lane `lane` (any lane number; one past the last lane takes only from the backs), or kNone.
    std::size_t next(std::size_t lane) noexcept;

private:
    // Few: their storage is on the stack of every pass that runs in lanes, nested ones and one refused an arena, which
    // runs alone, too. Lanes past the
    // blocks take from the backs alone.
    static constexpr std::size_t kBlockCap = 16;
    static constexpr std::uint64_t kPieceCap = 0xFFFFFFFF;  // a block's bounds fit a half of its word
    // A block's next piece from the front in the low half, one past its last piece in the high half: a block's front
    // and back move under one atomic word, so that no piece is taken from both ends.
    struct alignas(64) Block {
        std::atomic<std::uint64_t> span;
    };

    bool take_front(Block& block, std::size_t& piece) noexcept;
    bool take_back(Block& block, std::size_t& piece) noexcept;
    Block& block(std::size_t b) noexcept { return std::launder(reinterpret_cast<Block*>(storage_))[b]; }

    const std::size_t pieces_;
    std::size_t blocks_ = 0;                     // 0: the shared counter
    std::atomic<std::size_t> shared_next_{0};  // where blocks_ is 0
    // Storage for as many blocks as the cap, of which only those in use are made: a pass touches one cache line per
    // block besides the one of these counts.
    alignas(Block) unsigned char storage_[kBlockCap * sizeof(Block)];
};

}  // namespace quarn::parallel_detail
