// The LZ encoder of the archive writer.
//
// The payload it produces is the type byte 1, then groups of up to 16 items,
// each group led by a big-endian flag word (bit 15 for the first item; 0 a
// literal, 1 a match or run).  Item sizes: a literal 1 byte; a match 2 bytes,
// 12-bit distance 1..4095 and length 3..18; a run 4 bytes, 16..4111 copies of
// one value.  There is no end marker, so the payload's size is
//
//     1 + (item bytes) + 2 * ceil(items / 16),
//
// and an empty block is the type byte alone.
//
// Three parses share one match finder (hash chains over 3-byte prefixes):
//  - Greedy takes the longest item at every position, searching every
//    candidate in the window: the baseline that the other levels are
//    measured against.
//  - Fast searches a few candidates per position and parses lazily: it
//    emits a literal instead of a match when the next position starts a
//    longer one.
//  - Best finds the shortest payload the format allows, by dynamic
//    programming over (position, items so far mod 16): the flag words are
//    exactly the 2 bytes paid by every item whose index is a multiple of 16,
//    so that state makes the cost of every item exact.
#include "writer/lz_encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

namespace zem::writer {
namespace {

constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 18;
constexpr std::size_t kMaxDistance = 4095;
constexpr std::size_t kMinRun = 16;
constexpr std::size_t kMaxRun = 4111;

// Appends items and their flag words to a payload.
class PayloadWriter {
public:
    explicit PayloadWriter(std::size_t expected) {
        out_.reserve(expected + expected / 8 + 8);
        out_.push_back(1);
    }

    void literal(std::uint8_t value) {
        startItem(false);
        out_.push_back(value);
    }
    void match(std::size_t distance, std::size_t length) {
        startItem(true);
        out_.push_back(static_cast<std::uint8_t>(distance >> 4));
        out_.push_back(static_cast<std::uint8_t>(((distance & 0x0F) << 4) | (length - kMinMatch)));
    }
    void run(std::size_t length, std::uint8_t value) {
        startItem(true);
        const std::size_t stored = length - kMinRun;
        out_.push_back(0);
        out_.push_back(static_cast<std::uint8_t>(stored >> 8));
        out_.push_back(static_cast<std::uint8_t>(stored & 0xFF));
        out_.push_back(value);
    }

    std::vector<std::uint8_t> finish() { return std::move(out_); }

private:
    void startItem(bool flagged) {
        if (items_ % 16 == 0) {
            flagAt_ = out_.size();
            out_.push_back(0);
            out_.push_back(0);
        }
        if (flagged) {
            const unsigned bit = 15 - items_ % 16;
            out_[flagAt_ + (bit >= 8 ? 0 : 1)] |= static_cast<std::uint8_t>(1u << (bit & 7));
        }
        ++items_;
    }

    std::vector<std::uint8_t> out_;
    std::size_t flagAt_ = 0;
    std::size_t items_ = 0;
};

// Number of bytes equal to block[pos] from pos on, at most kMaxRun.
std::size_t runLength(std::span<const std::uint8_t> block, std::size_t pos) {
    const std::size_t limit = std::min(block.size(), pos + kMaxRun);
    std::size_t end = pos + 1;
    while (end < limit && block[end] == block[pos]) ++end;
    return end - pos;
}

// Length of the common prefix of a and b, at most limit.
std::size_t commonLength(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    std::size_t length = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (length + 8 <= limit) {
            std::uint64_t x, y;
            std::memcpy(&x, a + length, 8);
            std::memcpy(&y, b + length, 8);
            if (x != y) return length + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
            length += 8;
        }
    }
    while (length < limit && a[length] == b[length]) ++length;
    return length;
}

struct Match {
    std::size_t length = 0;  // 0 when none of kMinMatch bytes or more
    std::size_t distance = 0;
};

// Hash chains over the 3-byte prefix at every position of one block.
// Positions must be inserted in order; find() looks only at positions
// already inserted, so it sees exactly the bytes that precede `pos`.
class MatchFinder {
public:
    MatchFinder(std::span<const std::uint8_t> block, unsigned maxCandidates)
        : block_(block), maxCandidates_(maxCandidates), prev_(block.size()) {
        head_.fill(kNone);
    }

    void insert(std::size_t pos) {
        if (pos + kMinMatch > block_.size()) return;
        const std::size_t h = hash(pos);
        prev_[pos] = head_[h];
        head_[h] = static_cast<std::uint32_t>(pos);
    }

    // Longest match at pos among the first maxCandidates candidates of its
    // chain (nearest first, so ties keep the smaller distance).
    Match find(std::size_t pos) const {
        Match best;
        if (pos + kMinMatch > block_.size()) return best;
        const std::size_t limit = std::min(kMaxMatch, block_.size() - pos);
        const std::uint8_t* here = block_.data() + pos;
        std::uint32_t candidate = head_[hash(pos)];
        for (unsigned tries = maxCandidates_; candidate != kNone && tries != 0; --tries) {
            const std::size_t distance = pos - candidate;
            if (distance > kMaxDistance) break;
            const std::uint8_t* there = block_.data() + candidate;
            // A candidate can only win if it also matches the byte that
            // would make it longer than the best so far (best.length is
            // below limit here: reaching limit ends the search).
            if (there[best.length] == here[best.length]) {
                const std::size_t length = commonLength(there, here, limit);
                if (length > best.length) {
                    best.length = length;
                    best.distance = distance;
                    if (length == limit) break;
                }
            }
            candidate = prev_[candidate];
        }
        if (best.length < kMinMatch) best.length = 0;
        return best;
    }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr unsigned kHashBits = 14;

    std::size_t hash(std::size_t pos) const {
        const std::uint32_t v = (std::uint32_t{block_[pos]} << 16) |
                                (std::uint32_t{block_[pos + 1]} << 8) | block_[pos + 2];
        return (v * 2654435761u) >> (32 - kHashBits);
    }

    std::span<const std::uint8_t> block_;
    unsigned maxCandidates_;
    std::array<std::uint32_t, std::size_t{1} << kHashBits> head_;
    std::vector<std::uint32_t> prev_;  // sized by the block: any length is safe
};

// Every candidate of the window: the longest match there is.
constexpr unsigned kAllCandidates = std::numeric_limits<unsigned>::max();
// Candidates the fast level looks at per position.
constexpr unsigned kFastCandidates = 32;
// From this length on a run beats the matches that could cover it.
constexpr std::size_t kFastRunThreshold = 19;

std::vector<std::uint8_t> encodeGreedy(std::span<const std::uint8_t> block) {
    PayloadWriter writer(block.size());
    auto finder = std::make_unique<MatchFinder>(block, kAllCandidates);
    std::size_t pos = 0;
    while (pos < block.size()) {
        const std::size_t run = runLength(block, pos);
        const Match match = finder->find(pos);
        std::size_t step = 1;
        if (run >= kMinRun && run > match.length) {
            writer.run(run, block[pos]);
            step = run;
        } else if (match.length != 0) {
            writer.match(match.distance, match.length);
            step = match.length;
        } else {
            writer.literal(block[pos]);
        }
        for (std::size_t end = pos + step; pos < end; ++pos) finder->insert(pos);
    }
    return writer.finish();
}

std::vector<std::uint8_t> encodeFast(std::span<const std::uint8_t> block) {
    PayloadWriter writer(block.size());
    auto finder = std::make_unique<MatchFinder>(block, kFastCandidates);
    std::size_t pos = 0;
    bool haveNext = false;
    Match current;
    while (pos < block.size()) {
        const std::size_t run = runLength(block, pos);
        if (run >= kFastRunThreshold) {
            writer.run(run, block[pos]);
            // Long runs: the chains gain nothing from every position of the
            // run, only from its last few bytes.
            const std::size_t end = pos + run;
            for (std::size_t p = std::max(pos, end - std::min(run, kMaxMatch)); p < end; ++p)
                finder->insert(p);
            pos = end;
            haveNext = false;
            continue;
        }
        if (!haveNext) current = finder->find(pos);
        finder->insert(pos);
        haveNext = false;
        if (current.length == 0) {
            writer.literal(block[pos]);
            ++pos;
            continue;
        }
        // Lazy step: a longer match one byte on is worth a literal here.
        if (current.length < kMaxMatch && pos + 1 < block.size()) {
            const Match next = finder->find(pos + 1);
            if (next.length > current.length) {
                writer.literal(block[pos]);
                ++pos;
                current = next;
                haveNext = true;
                continue;
            }
        }
        writer.match(current.distance, current.length);
        const std::size_t end = pos + current.length;
        for (++pos; pos < end; ++pos) finder->insert(pos);
    }
    return writer.finish();
}

// Lowers the 16 states of one position to `offered` where that is cheaper,
// recording `item` as the way there.
void relaxRow(std::uint32_t* cost, std::uint16_t* step, const std::uint32_t* offered,
              std::uint16_t item) {
    for (unsigned k = 0; k < 16; ++k) {
        const bool better = offered[k] < cost[k];
        cost[k] = better ? offered[k] : cost[k];
        step[k] = better ? item : step[k];
    }
}

// The optimal parse.
//
// cost[p][j] is the fewest payload bytes (type byte excluded) that encode
// block[0..p) with a number of items congruent to j mod 16, counting 2 bytes
// for the flag word that every item with index j == 0 opens.  An item of
// size s from state (p, j) reaches (p + length, (j + 1) mod 16) at cost
// s + (j == 0 ? 2 : 0).  Matches cost the same at every length and distance,
// so at each position only the longest match matters (each shorter length
// is a match at the same distance).  Runs reach up to 4096 positions each;
// they are relaxed with a sliding-window minimum per state instead: a run
// ending at q may start anywhere in [max(q - 4111, start of the equal bytes
// that end at q), q - 16], and both ends of that window only move forward.
std::vector<std::uint8_t> encodeBest(std::span<const std::uint8_t> block) {
    const std::size_t size = block.size();
    if (size == 0) return {1};
    constexpr std::uint32_t kInf = std::numeric_limits<std::uint32_t>::max() / 2;
    // The item that reaches each state: the bytes it covers, with kRunBit
    // set for a run; otherwise length 1 is a literal and longer a match.
    constexpr std::uint16_t kRunBit = 0x8000;
    const std::size_t states = (size + 1) * 16;
    std::vector<std::uint32_t> cost(states, kInf);
    std::vector<std::uint16_t> step(states, 0);
    std::vector<std::uint16_t> matchDistance(size, 0);
    cost[0] = 0;

    // Sliding-window minima for runs: per j, a queue of start positions
    // whose costs increase from its head on.
    std::array<std::vector<std::uint32_t>, 16> window;
    std::array<std::size_t, 16> windowHead{};
    for (auto& w : window) w.reserve(size + 1);
    std::size_t equalStart = 0;    // first of the equal bytes that end at q - 1
    std::size_t nextRunStart = 0;  // next start position to enter the queues

    auto finder = std::make_unique<MatchFinder>(block, kAllCandidates);
    for (std::size_t q = 0; q <= size; ++q) {
        // Runs ending at q.  Every start that enters has its final cost: it
        // lies at least 16 bytes back.
        if (q >= 2 && block[q - 1] != block[q - 2]) equalStart = q - 1;
        if (q >= kMinRun) {
            nextRunStart = std::max(nextRunStart, equalStart);
            for (; nextRunStart + kMinRun <= q; ++nextRunStart) {
                for (unsigned j = 0; j < 16; ++j) {
                    const std::uint32_t c = cost[nextRunStart * 16 + j];
                    if (c >= kInf) continue;
                    auto& w = window[j];
                    while (w.size() > windowHead[j] && cost[w.back() * 16 + j] >= c) w.pop_back();
                    w.push_back(static_cast<std::uint32_t>(nextRunStart));
                }
            }
            const std::size_t oldest = std::max(equalStart, q > kMaxRun ? q - kMaxRun : 0);
            for (unsigned j = 0; j < 16; ++j) {
                auto& w = window[j];
                while (w.size() > windowHead[j] && w[windowHead[j]] < oldest) ++windowHead[j];
                if (w.size() == windowHead[j]) continue;
                const std::size_t p = w[windowHead[j]];
                const std::uint32_t c = cost[p * 16 + j] + 4 + (j == 0 ? 2 : 0);
                const std::size_t target = q * 16 + (j + 1) % 16;
                if (c < cost[target]) {
                    cost[target] = c;
                    step[target] = static_cast<std::uint16_t>((q - p) | kRunBit);
                }
            }
        }
        if (q == size) break;

        // Literals and matches starting at q.
        const Match match = finder->find(q);
        finder->insert(q);
        matchDistance[q] = static_cast<std::uint16_t>(match.distance);
        // The cost of one more item from each state, indexed by the state
        // it reaches; written branch-free so that the updates of all 16
        // states go together.
        std::uint32_t literal[16], matchCost[16];
        for (unsigned k = 0; k < 16; ++k) {
            const std::uint32_t from = cost[q * 16 + (k + 15) % 16] + (k == 1 ? 2 : 0);
            literal[k] = from + 1;
            matchCost[k] = from + 2;
        }
        relaxRow(&cost[(q + 1) * 16], &step[(q + 1) * 16], literal, 1);
        for (std::size_t length = kMinMatch; length <= match.length; ++length)
            relaxRow(&cost[(q + length) * 16], &step[(q + length) * 16], matchCost,
                     static_cast<std::uint16_t>(length));
    }

    // Walk back from the cheapest final state.
    unsigned j = 0;
    for (unsigned k = 1; k < 16; ++k)
        if (cost[size * 16 + k] < cost[size * 16 + j]) j = k;
    std::vector<std::uint16_t> items;
    std::vector<std::size_t> starts;
    for (std::size_t p = size; p != 0;) {
        const std::uint16_t item = step[p * 16 + j];
        p -= item & ~kRunBit;
        j = (j + 15) % 16;
        items.push_back(item);
        starts.push_back(p);
    }
    PayloadWriter writer(size);
    for (std::size_t k = items.size(); k-- != 0;) {
        const std::size_t p = starts[k];
        const std::size_t length = items[k] & ~kRunBit;
        if (items[k] & kRunBit)
            writer.run(length, block[p]);
        else if (length == 1)
            writer.literal(block[p]);
        else
            writer.match(matchDistance[p], length);
    }
    return writer.finish();
}

}  // namespace

std::vector<std::uint8_t> encodeLzPayload(std::span<const std::uint8_t> block, LzLevel level) {
    switch (level) {
        case LzLevel::Greedy:
            return encodeGreedy(block);
        case LzLevel::Best:
            return encodeBest(block);
        case LzLevel::Fast:
            break;
    }
    return encodeFast(block);
}

}  // namespace zem::writer
