// Runs in blocks: every run's bytes stored as blocks of at most run_block_bytes, each cut after a
// line end where one falls in it, with an index kept in memory that gives every block's place in
// the storage file, its sizes, an XXH3 checksum of its stored bytes and whether a line begins it,
// so that finding a key in a run reads the index and a block or two, not the run. Runs of text
// that packs well have each block packed on its own with LZ4 (a block that does not shrink is
// stored as it is) and keep the head of the line that begins a block uncompressed in its entry;
// others are stored as written. Reading a block
// back checks its stored size, its checksum and, packed, its unpacked size: a block that fails any
// is a damaged run, never lines. A line longer than a chunk of a locked regular input may instead
// be held by its place there (external/held_lines.h): its entry then stores no bytes, only where
// the line lies in the input and a checksum of it. Nothing prints.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lines/block_writer.h"
#include "platform/input_files.h"
#include "platform/platform.h"

namespace external {

// LZ4 at its default (fastest useful) level, not Zstandard: measured on sorted text at 64 KiB
// blocks on one core, LZ4 packs logs to 0.30 of their size at 890 MB/s and unpacks them at
// 3 GB/s, Zstandard's level 1 to 0.18 at 450 MB/s and 1.2 GB/s; on sorted words 0.69 against
// 0.51. The runs are written and read back with every core busy sorting and merging, where
// LZ4 costs a third of the time, and in the page cache (the common case) the bytes saved are
// worth less than the time; random text gains nothing from LZ4 and is left unpacked, where
// Zstandard would still pack it to 0.83 at a cost the disk rarely repays.
// Blocks of 64 KiB: LZ4 packs logs and sorted words as well at 64 KiB as at 256 KiB, and a small
// block keeps the index dense (a key is found in one small block), the merge's blocks small under
// a small budget, and the work of a slice's first line short. The index costs an entry of 56
// bytes every 64 KiB, under a thousandth of the runs (a packed run's heads besides).
inline constexpr std::uint64_t run_block_bytes = std::uint64_t{64} << 10;

// Stored bytes of one block at most (what LZ4 may take for an incompressible one is never kept).
std::uint64_t stored_block_bound();

// The memory a worker packs in while it writes a packed run.
std::uint64_t packing_scratch_bytes();

// Runs are packed when a sample of the first packs below this share of its size: below it the
// bytes saved on the disk and in the page cache pay for the packing; above it (random text, LZ4
// finds no repeats) they do not.
inline constexpr double packing_pays_below = 0.7;

struct block_entry {
    std::uint64_t offset = 0;  // of its first byte among the run set's bytes
    std::uint64_t place = 0;   // of its stored bytes in the storage file
    std::uint32_t size = 0;    // its bytes
    std::uint32_t stored = 0;  // its stored bytes: `size` when kept as it was
    std::uint64_t check = 0;   // XXH3 of the stored bytes
    std::uint32_t head_length = 0;
    bool line_start = false;  // a line begins the block
    // The block is one line held in the input: `place` is its offset there, `check` the XXH3 of
    // its content as read, `size` and `stored` 0 (its length is what its one-line run holds less
    // the line end), `head` its content up to the run set's head bytes.
    bool held = false;
    char* head = nullptr;  // packed, a line begins the block: its content up to line_head_bytes, NUL-ended
    std::uint64_t unit = 0;  // while a job writes: the unit, and `offset` from the unit's first byte
};

// The input that held lines lie in, for the runs of one input: read again while the merge goes
// on, which is sound only while the input stays locked and as it was read.
struct held_input {
    platform::file file;          // the input's own descriptor (not the run set's to close)
    platform::file_stamp stamp;   // its size and time of change as it was read
    std::uint64_t head_bytes = 0; // read of a held line for the merge: more than any other line of the runs
    unsigned sort_flags = 0;      // the rule of the merge (order/rules.h), which says how much of a head decides
};

struct block_index {
    block_entry* at = nullptr;  // in order of offset once a job has ended
    std::size_t count = 0;
    std::size_t capacity = 0;
};

void release_blocks(block_index& index);

// The head of the line that begins `block` (`size` bytes): its length as a read of the line's
// head from the run would give it (its content up to `head_bytes`), or none (false) when the
// block holds neither the line's end nor more than `head_bytes` bytes of it.
bool line_head(const lines::line_format& format, const char* block, std::uint64_t size, std::uint64_t head_bytes,
               std::uint64_t* length);

// The share of its size that `size` bytes take packed in blocks, for the decision to pack.
double packed_share(const char* bytes, std::uint64_t size);

// Whether a block's stored bytes are what was written: their checksum.
bool stored_intact(const block_entry& entry, const char* stored);

// Whether a block is stored as it was written, its stored bytes its bytes.
inline bool stored_as_written(const block_entry& entry) { return entry.stored == entry.size; }

// A block's stored bytes, unpacked into out[0, entry.size): false when they are not what was
// written (size, checksum or the codec's own checks).
bool unpack_block(const block_entry& entry, const char* stored, char* out);

// Keeps the index of a block job's bytes (lines::block_sink) in `index`. Packed (`pack`), it takes
// the bytes and stores their blocks at the end of `storage`; stored as written, it only cuts and
// sums them beside the job, which writes them where they belong (the runs' layout is then that of
// their bytes). Every worker packs and sums at once; only the entering takes the lock.
struct block_storer {
    platform::file storage;
    bool pack = false;
    std::atomic<std::uint64_t> stored_end{0};  // the storage's end, where packed blocks go
    block_index* index = nullptr;
    std::size_t first_entry = 0;  // the job's entries begin here
    std::uint64_t head_bytes = 0;
    lines::line_format format;  // where its blocks may be cut: after a line end
    std::mutex placing;  // the index
    std::atomic<bool> short_of_memory{false};
    lines::block_sink sink;
};

// Readies `storer` for one job writing into `storage`, whose stored bytes end at `stored_end`,
// packing its blocks when `pack` is set; a packed block's head keeps `head_bytes` content bytes
// (none: no heads, and a search reads the blocks' lines instead); its lines end in `format`.
void begin_storing(block_storer& storer, platform::file storage, std::uint64_t stored_end, block_index* index,
                   std::uint64_t head_bytes, bool pack, const lines::line_format& format);

// After the job: puts its entries in order of offset (storer.stored_end is then the storage's
// end). False when an entry found no memory.
bool end_storing(block_storer& storer);

// Gives the stored space of entries [first, first + count) back to the file system.
void release_stored(platform::file storage, const block_index& index, std::size_t first, std::size_t count);

}  // namespace external
