#include "external/run_blocks.h"

#include <lz4.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lines/line_format.h"
#include "order/sort_engine.h"
#include "platform/growing_arrays.h"
#include "platform/temporary_files.h"

namespace external {

namespace {

// Blocks a worker packs before it writes them out together: large writes, little memory.
constexpr std::size_t blocks_per_write = 8;

// A checksum of stored bytes, a word at a time: each step (xor, multiply by an odd number, fold
// the high bits down) is one-to-one for a given word, so any change of one word changes the sum
// (two blocks of a run agree by chance once in 2^32). LZ4's own checks catch only what breaks
// its format; a flipped literal would otherwise come back as a wrong line.
std::uint32_t checksum(const char* bytes, std::uint64_t size) {
    constexpr std::uint64_t odd = 0x9E3779B97F4A7C15u;
    std::uint64_t sum = size * odd;
    std::uint64_t at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        sum = (sum ^ word) * odd;
        sum ^= sum >> 29;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes + at, static_cast<std::size_t>(size - at));
    sum = (sum ^ tail) * odd;
    sum ^= sum >> 32;
    return static_cast<std::uint32_t>(sum);
}

// Packs `size` bytes (at most packed_block_bytes) into `out` (packed_block_bound() bytes), or
// copies them where packing would not shrink them. The stored size.
std::uint32_t pack(const char* bytes, std::uint64_t size, char* out) {
    const int packed = LZ4_compress_default(bytes, out, static_cast<int>(size), static_cast<int>(packed_block_bound()));
    if (packed > 0 && static_cast<std::uint64_t>(packed) < size) return static_cast<std::uint32_t>(packed);
    std::memcpy(out, bytes, static_cast<std::size_t>(size));
    return static_cast<std::uint32_t>(size);
}

// The head of the line that begins `block` (`size` bytes): as a read of the line's head from the
// run would give it (its content up to `head_bytes`), or none (false) when the block holds
// neither the line's end nor more than `head_bytes` bytes of it.
bool line_head(const char* block, std::uint64_t size, std::uint64_t head_bytes, std::uint64_t* length) {
    const std::uint64_t looked = std::min(size, head_bytes + 1);
    const void* end = std::memchr(block, lines::format.end, static_cast<std::size_t>(looked));
    if (end == nullptr) {
        if (size <= head_bytes) return false;
        *length = head_bytes;
        return true;
    }
    const std::uint64_t line_end = lines::written_line_end(block, 0, static_cast<std::uint64_t>(static_cast<const char*>(end) - block));
    if (line_end == lines::no_line_end) return false;
    *length = std::min(line_end, head_bytes);
    return true;
}

bool add_entry(block_index& index, const block_entry& entry) {
    if (!platform::room_for_one_more(index.at, index.capacity, index.count, 256)) return false;
    index.at[index.count++] = entry;
    return true;
}

// Writes the packed blocks gathered in `scratch` at the storage's end and enters them.
bool place_blocks(block_packer& packer, const char* scratch, std::uint64_t bytes, block_entry* pending, std::size_t count) {
    if (count == 0) return true;
    const std::uint64_t place = packer.stored_end.fetch_add(bytes);
    if (!platform::write_all_at(packer.storage, scratch, bytes, place)) return false;
    const std::lock_guard<std::mutex> one_at_a_time(packer.placing);
    for (std::size_t i = 0; i < count; ++i) {
        pending[i].place += place;
        if (!add_entry(*packer.index, pending[i])) {
            std::free(pending[i].head);
            packer.short_of_memory.store(true);
        }
    }
    return true;
}

bool put_packed(void* context, std::uint64_t unit, std::uint64_t unit_offset, const char* bytes, std::uint64_t size,
                bool line_start) {
    block_packer& packer = *static_cast<block_packer*>(context);
    const std::uint64_t bound = packed_block_bound();
    // Short of memory for several blocks, one at a time.
    std::size_t most_blocks = blocks_per_write;
    char* scratch = static_cast<char*>(std::malloc(static_cast<std::size_t>(most_blocks * bound)));
    if (scratch == nullptr) {
        most_blocks = 1;
        scratch = static_cast<char*>(std::malloc(static_cast<std::size_t>(bound)));
    }
    // With none, every block is stored as it is, from the bytes themselves.
    if (scratch == nullptr) most_blocks = 1;
    block_entry pending[blocks_per_write];
    std::size_t count = 0;
    std::uint64_t used = 0;
    bool written = true;
    for (std::uint64_t at = 0; at < size && written;) {
        std::uint64_t cut = std::min(packed_block_bytes, size - at);
        // After the block's last line end, so that the next block begins a line and has a head.
        bool next_begins_line = cut == size - at;
        if (!next_begins_line) {
            const void* end = memrchr(bytes + at, lines::format.end, static_cast<std::size_t>(cut));
            if (end != nullptr) {
                cut = static_cast<std::uint64_t>(static_cast<const char*>(end) - (bytes + at)) + 1;
                next_begins_line = true;
            }
        }
        block_entry entry;
        entry.unit = unit;
        entry.offset = unit_offset + at;
        entry.size = static_cast<std::uint32_t>(cut);
        entry.place = used;
        entry.stored = scratch != nullptr ? pack(bytes + at, cut, scratch + used) : static_cast<std::uint32_t>(cut);
        entry.check = checksum(scratch != nullptr ? scratch + used : bytes + at, entry.stored);
        std::uint64_t head_length = 0;
        if (line_start && line_head(bytes + at, cut, packer.head_bytes, &head_length)) {
            // Without memory for it, the block has no head: a search reads its lines instead.
            entry.head = static_cast<char*>(std::calloc(static_cast<std::size_t>(head_length + 1 + order::line_read_slack), 1));
            if (entry.head != nullptr) {
                std::memcpy(entry.head, bytes + at, static_cast<std::size_t>(head_length));
                entry.head_length = static_cast<std::uint32_t>(head_length);
            }
        }
        used += entry.stored;
        pending[count++] = entry;
        at += cut;
        line_start = next_begins_line;
        if (count == most_blocks || at == size) {
            written = place_blocks(packer, scratch != nullptr ? scratch : bytes + at - cut, used, pending, count);
            if (!written) {
                for (std::size_t i = 0; i < count; ++i) std::free(pending[i].head);
            }
            count = 0;
            used = 0;
        }
    }
    std::free(scratch);
    return written;
}

void settle_packed(void* context, const std::uint64_t* unit_places, std::uint64_t units) {
    block_packer& packer = *static_cast<block_packer*>(context);
    block_index& index = *packer.index;
    for (std::size_t i = packer.first_entry; i < index.count; ++i) {
        block_entry& entry = index.at[i];
        if (entry.unit < units) entry.offset += unit_places[entry.unit];
    }
}

}  // namespace

std::uint64_t packed_block_bound() { return static_cast<std::uint64_t>(LZ4_compressBound(static_cast<int>(packed_block_bytes))); }

std::uint64_t packing_scratch_bytes() { return blocks_per_write * packed_block_bound(); }

void release_blocks(block_index& index) {
    for (std::size_t i = 0; i < index.count; ++i) std::free(index.at[i].head);
    std::free(index.at);
    index = block_index{};
}

double packed_share(const char* bytes, std::uint64_t size) {
    if (size == 0) return 1.0;
    char* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(packed_block_bound())));
    if (out == nullptr) return 1.0;
    std::uint64_t stored = 0;
    for (std::uint64_t at = 0; at < size; at += packed_block_bytes) {
        stored += pack(bytes + at, std::min(packed_block_bytes, size - at), out);
    }
    std::free(out);
    return static_cast<double>(stored) / static_cast<double>(size);
}

bool unpack_block(const block_entry& entry, const char* stored, char* out) {
    if (entry.stored > packed_block_bound() || entry.size > packed_block_bytes) return false;
    if (checksum(stored, entry.stored) != entry.check) return false;
    if (entry.stored == entry.size) {
        std::memcpy(out, stored, entry.size);
        return true;
    }
    return LZ4_decompress_safe(stored, out, static_cast<int>(entry.stored), static_cast<int>(entry.size)) ==
           static_cast<int>(entry.size);
}

void begin_packing(block_packer& packer, platform::file storage, std::uint64_t stored_end, block_index* index,
                   std::uint64_t head_bytes) {
    packer.storage = storage;
    packer.stored_end.store(stored_end);
    packer.index = index;
    packer.first_entry = index->count;
    packer.head_bytes = head_bytes;
    packer.short_of_memory.store(false);
    packer.sink.put = put_packed;
    packer.sink.settle = settle_packed;
    packer.sink.context = &packer;
}

bool end_packing(block_packer& packer) {
    block_index& index = *packer.index;
    std::sort(index.at + packer.first_entry, index.at + index.count,
              [](const block_entry& a, const block_entry& b) { return a.offset < b.offset; });
    return !packer.short_of_memory.load();
}

void release_stored(platform::file storage, const block_index& index, std::size_t first, std::size_t count) {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    for (std::size_t i = first; i <= first + count; ++i) {
        if (i < first + count && index.at[i].place == to && to > from) {
            to += index.at[i].stored;
            continue;
        }
        if (to > from) (void)platform::release_range(storage, from, to - from);
        if (i < first + count) {
            from = index.at[i].place;
            to = from + index.at[i].stored;
        }
    }
}

}  // namespace external
