/*
 * Orders two lines by their keys and, on request, by their whole bytes through collate. One path
 * finds each key's bytes during the comparison; the other takes offsets that find_key_extents
 * stored beforehand, which pays when a line is compared many times. Both stop at the first key
 * that differs, and with no keys both compare the whole line under the global order first.
 */
#include "keys/collated_compare.h"

#include <vector>

#include "keys/key_encoding.h"
#include "keys/key_fields.h"
#include "keys/key_writing.h"

namespace keys {

using namespace writing;

namespace {

// The global key of two lines compared, where the options give no -k.
int compare_global_key(const unsigned char* x, std::size_t la, const unsigned char* y, std::size_t lb,
                       const key_options& options) {
    const std::size_t bx = options.global_skips_blanks ? skip_blanks(x, la, 0, *options.text) : 0;
    const std::size_t by = options.global_skips_blanks ? skip_blanks(y, lb, 0, *options.text) : 0;
    return compare_key(x + bx, la - bx, y + by, lb - by, options.global, options);
}

// Takes the lines whole, including blanks the global key skipped; only the global reverse turns
// the result, never a single key's.
int compare_last_resort(const char* a, std::size_t la, const char* b, std::size_t lb, const key_options& options) {
    const int c = collate(a, la, b, lb);
    return options.global.reverse ? -c : c;
}

}  // namespace

// Writes the pairs in the order of options.keys, the order in which compare_collated_found reads
// them back; with no keys it writes nothing.
void find_key_extents(const char* line, std::size_t length, const key_options& options, std::size_t* extents) {
    // One key goes straight to its fields; several share the line's table of field starts.
    if (options.keys.size() == 1) {
        const extent span = key_extent(reinterpret_cast<const unsigned char*>(line), length, options.keys[0], options);
        extents[0] = span.begin;
        extents[1] = span.end;
        return;
    }
    thread_local std::vector<std::size_t> starts;
    line_fields fields = start_line_fields(reinterpret_cast<const unsigned char*>(line), length, starts);
    for (const key_spec& key : options.keys) {
        const extent span = key_extent(fields, key, options);
        *extents++ = span.begin;
        *extents++ = span.end;
    }
}

// The offsets count from the start of each line, so they hold only for the same bytes and the same
// options. With no keys, ea and eb are not read.
int compare_collated_found(const char* a, std::size_t la, const std::size_t* ea, const char* b, std::size_t lb,
                           const std::size_t* eb, const key_options& options, bool with_last_resort) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    if (options.keys.empty()) {
        const int c = compare_global_key(x, la, y, lb, options);
        if (c != 0) return c;
    }
    for (const key_spec& key : options.keys) {
        const int c = compare_key(x + ea[0], ea[1] - ea[0], y + eb[0], eb[1] - eb[0], key.order, options);
        if (c != 0) return c;
        // On to the next key's pair: the second key's bytes run from the original ea[2] to ea[3].
        ea += 2;
        eb += 2;
    }
    return with_last_resort ? compare_last_resort(a, la, b, lb, options) : 0;
}

int compare_collated(const char* a, std::size_t la, const char* b, std::size_t lb,
                     const key_options& options, bool with_last_resort) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    if (options.keys.empty()) {
        const int c = compare_global_key(x, la, y, lb, options);
        if (c != 0) return c;
    }
    // Both lines' fields are in use at once in the loop below, so each line has its own table.
    thread_local std::vector<std::size_t> starts_x;
    thread_local std::vector<std::size_t> starts_y;
    line_fields fields_x = start_line_fields(x, la, starts_x);
    line_fields fields_y = start_line_fields(y, lb, starts_y);
    for (const key_spec& key : options.keys) {
        // Found only once all earlier keys tie, so a line pair decided by its first key never
        // looks for the later ones.
        const extent sx = key_extent(fields_x, key, options);
        const extent sy = key_extent(fields_y, key, options);
        const int c =
            compare_key(x + sx.begin, sx.end - sx.begin, y + sy.begin, sy.end - sy.begin, key.order, options);
        if (c != 0) return c;
    }
    return with_last_resort ? compare_last_resort(a, la, b, lb, options) : 0;
}

}  // namespace keys
