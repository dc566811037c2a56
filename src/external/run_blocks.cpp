#include "external/run_blocks.h"

#include <lz4.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "external/block_checksum.h"
#include "lines/line_format.h"
#include "order/sort_engine.h"
#include "platform/growing_arrays.h"
#include "platform/temporary_files.h"

namespace external {

namespace {

// Blocks a worker packs before it writes them out together (large writes, little memory), or
// enters at once when they are stored as written.
constexpr std::size_t blocks_per_write = 8;

// A checksum of stored bytes: XXH3, whose 64 bits leave a changed block unseen once in 2^64 and
// which sums at many GB/s on one core, well below what the merge spends on each byte. LZ4's own
// checks catch only what breaks its format, and a block stored as written has none: a flipped
// byte would otherwise come back as a wrong line.
std::uint64_t checksum(const char* bytes, std::uint64_t size) { return block_checksum(bytes, static_cast<std::size_t>(size)); }

// Packs `size` bytes (at most run_block_bytes) into `out` (stored_block_bound() bytes), or
// copies them where packing would not shrink them. The stored size.
std::uint32_t pack(const char* bytes, std::uint64_t size, char* out) {
    const int packed = LZ4_compress_default(bytes, out, static_cast<int>(size), static_cast<int>(stored_block_bound()));
    if (packed > 0 && static_cast<std::uint64_t>(packed) < size) return static_cast<std::uint32_t>(packed);
    std::memcpy(out, bytes, static_cast<std::size_t>(size));
    return static_cast<std::uint32_t>(size);
}

bool add_entry(block_index& index, const block_entry& entry) {
    if (!platform::room_for_one_more(index.at, index.capacity, index.count, 256)) return false;
    index.at[index.count++] = entry;
    return true;
}

// Enters the blocks gathered. Packed, they are first written at the storage's end from
// `gathered`; stored as written, the job writes them where they belong, their places known
// once it settles.
bool enter_blocks(block_storer& storer, const char* gathered, std::uint64_t bytes, block_entry* pending, std::size_t count) {
    if (count == 0) return true;
    if (storer.pack) {
        const std::uint64_t place = storer.stored_end.fetch_add(bytes);
        if (!platform::write_all_at(storer.storage, gathered, bytes, place)) return false;
        for (std::size_t i = 0; i < count; ++i) pending[i].place += place;
    }
    const std::lock_guard<std::mutex> one_at_a_time(storer.placing);
    for (std::size_t i = 0; i < count; ++i) {
        if (!add_entry(*storer.index, pending[i])) {
            std::free(pending[i].head);
            storer.short_of_memory.store(true);
        }
    }
    return true;
}

bool put_blocks(void* context, std::uint64_t unit, std::uint64_t unit_offset, const char* bytes, std::uint64_t size,
                bool line_start) {
    block_storer& storer = *static_cast<block_storer*>(context);
    const std::uint64_t bound = stored_block_bound();
    // Short of memory for several blocks, one at a time; with none, every block is stored as it
    // is, from the bytes themselves. A run not packed is only looked at: the job writes it.
    std::size_t most_blocks = blocks_per_write;
    char* scratch = nullptr;
    if (storer.pack) {
        scratch = static_cast<char*>(std::malloc(static_cast<std::size_t>(most_blocks * bound)));
        if (scratch == nullptr) {
            most_blocks = 1;
            scratch = static_cast<char*>(std::malloc(static_cast<std::size_t>(bound)));
        }
    }
    block_entry pending[blocks_per_write];
    std::size_t count = 0;
    std::uint64_t used = 0;
    bool written = true;
    for (std::uint64_t at = 0; at < size && written;) {
        std::uint64_t cut = std::min(run_block_bytes, size - at);
        // After the block's last line end, so that the next block begins a line and has a head.
        bool next_begins_line = cut == size - at;
        if (!next_begins_line) {
            const void* end = memrchr(bytes + at, storer.format.end, static_cast<std::size_t>(cut));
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
        // Summed now, while the bytes are still in the cache from their gathering or packing.
        entry.check = checksum(scratch != nullptr ? scratch + used : bytes + at, entry.stored);
        entry.line_start = line_start;
        std::uint64_t head_length = 0;
        if (line_start && storer.head_bytes > 0 && line_head(storer.format, bytes + at, cut, storer.head_bytes, &head_length)) {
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
            // Stored as they are, the gathered blocks are the bytes just cut, one after another.
            written = enter_blocks(storer, scratch != nullptr ? scratch : bytes + at - used, used, pending, count);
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

void settle_blocks(void* context, const std::uint64_t* unit_places, std::uint64_t units) {
    block_storer& storer = *static_cast<block_storer*>(context);
    block_index& index = *storer.index;
    std::uint64_t end = storer.stored_end.load();
    for (std::size_t i = storer.first_entry; i < index.count; ++i) {
        block_entry& entry = index.at[i];
        if (entry.unit < units) entry.offset += unit_places[entry.unit];
        // Written by the job itself, a block lies at its own offset.
        if (!storer.pack) {
            entry.place = entry.offset;
            end = std::max(end, entry.place + entry.stored);
        }
    }
    storer.stored_end.store(end);
}

}  // namespace

bool line_head(const lines::line_format& format, const char* block, std::uint64_t size, std::uint64_t head_bytes,
               std::uint64_t* length) {
    const std::uint64_t looked = std::min(size, head_bytes + 1);
    const void* end = std::memchr(block, format.end, static_cast<std::size_t>(looked));
    if (end == nullptr) {
        if (size <= head_bytes) return false;
        *length = head_bytes;
        return true;
    }
    const std::uint64_t line_end = lines::written_line_end(format, block, 0, static_cast<std::uint64_t>(static_cast<const char*>(end) - block));
    if (line_end == lines::no_line_end) return false;
    *length = std::min(line_end, head_bytes);
    return true;
}

std::uint64_t stored_block_bound() { return static_cast<std::uint64_t>(LZ4_compressBound(static_cast<int>(run_block_bytes))); }

std::uint64_t packing_scratch_bytes() { return blocks_per_write * stored_block_bound(); }

void release_blocks(block_index& index) {
    for (std::size_t i = 0; i < index.count; ++i) std::free(index.at[i].head);
    std::free(index.at);
    index = block_index{};
}

double packed_share(const char* bytes, std::uint64_t size) {
    if (size == 0) return 1.0;
    char* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(stored_block_bound())));
    if (out == nullptr) return 1.0;
    std::uint64_t stored = 0;
    for (std::uint64_t at = 0; at < size; at += run_block_bytes) {
        stored += pack(bytes + at, std::min(run_block_bytes, size - at), out);
    }
    std::free(out);
    return static_cast<double>(stored) / static_cast<double>(size);
}

bool stored_intact(const block_entry& entry, const char* stored) { return checksum(stored, entry.stored) == entry.check; }

bool unpack_block(const block_entry& entry, const char* stored, char* out) {
    if (entry.stored > stored_block_bound() || entry.size > run_block_bytes) return false;
    if (!stored_intact(entry, stored)) return false;
    if (stored_as_written(entry)) {
        std::memcpy(out, stored, entry.size);
        return true;
    }
    return LZ4_decompress_safe(stored, out, static_cast<int>(entry.stored), static_cast<int>(entry.size)) ==
           static_cast<int>(entry.size);
}

void begin_storing(block_storer& storer, platform::file storage, std::uint64_t stored_end, block_index* index,
                   std::uint64_t head_bytes, bool pack, const lines::line_format& format) {
    storer.storage = storage;
    storer.pack = pack;
    storer.format = format;
    storer.stored_end.store(stored_end);
    storer.index = index;
    storer.first_entry = index->count;
    // A packed block would be unpacked for its first line: its head is kept. One stored as
    // written costs only its read, which beats a head's memory (up to a KiB every 64 KiB).
    storer.head_bytes = pack ? head_bytes : 0;
    storer.short_of_memory.store(false);
    storer.sink.put = put_blocks;
    storer.sink.settle = settle_blocks;
    storer.sink.context = &storer;
    storer.sink.beside_file = !pack;
}

bool end_storing(block_storer& storer) {
    block_index& index = *storer.index;
    std::sort(index.at + storer.first_entry, index.at + index.count,
              [](const block_entry& a, const block_entry& b) { return a.offset < b.offset; });
    return !storer.short_of_memory.load();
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
