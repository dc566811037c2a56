// Fuzzes the line store and the sort on whole files. The first three bytes pick the rule and the
// threads, the first column, the key length and whether the output is the input itself; the rest
// is the file. The file goes through open, read, count, allocate, index, sort and write as in a
// run; the output must hold exactly the file's lines (an LF ends a line, a CR before it belongs to
// the line end, bytes after the last LF are a last line), each followed by CR LF, in rule order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "lines/input.h"
#include "lines/line_writer.h"
#include "lines/line_store.h"
#include "order/rules.h"
#include "order/sort_engine.h"
#include "../tests/line_oracle.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

std::string folder;

using testing_support::lines_of;

void write_whole(const std::string& path, const char* bytes, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr);
    check(std::fwrite(bytes, 1, size, file) == size);
    check(std::fclose(file) == 0);
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void remove_folder() {
    unlink((folder + "/in").c_str());
    unlink((folder + "/out").c_str());
    rmdir(folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rowsift-fuzz-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const unsigned sort_flags = data[0] & 7;
    const unsigned threads = 1 + (data[0] >> 3 & 3);
    const bool in_place = (data[0] & 0x20) != 0;
    order::first_column = data[1] & 0x0F;
    order::key_length = data[2];
    const std::string content(reinterpret_cast<const char*>(data) + 3, size - 3);

    const std::string input_name = folder + "/in";
    const std::string output_name = in_place ? input_name : folder + "/out";
    write_whole(input_name, content.data(), content.size());

    platform::worker_pool workers;
    platform::open_workers(workers, threads);
    lines::line_store store;
    store.workers = &workers;
    lines::input in;
    check(lines::open_input(input_name.c_str(), &in) == lines::open_result::ok);
    check(lines::allocate_text(store, lines::text_buffer_bytes(in.size)));
    std::uint64_t read = 0;
    check(lines::read_text(in, store, in.size, &read));
    lines::close_input(in);
    lines::take_lines(store, store.held);
    check(store.file_size == content.size());
    const std::uint64_t count = lines::count_line_ends(store);
    check(lines::allocate_line_table(store, count));
    lines::index_lines(store);
    const std::vector<std::string> expected_lines = lines_of(content);
    check(store.line_count == expected_lines.size());
    order::sort_lines(store.line_table, store.line_count, sort_flags, workers, store.has_nul_bytes);
    const std::uint64_t expected_size = lines::output_size(store);
    platform::file output;
    check(platform::open_for_rewrite(output_name.c_str(), &output));
    check(platform::reserve_size(output, expected_size));
    check(lines::write_lines(store, output, true));
    check(platform::cut_to_size(output, expected_size));
    check(platform::close_file(output));
    lines::release_line_store(store);
    platform::close_workers(workers);

    const std::string written = read_whole(output_name);
    check(written.size() == expected_size);
    for (std::size_t at = written.find('\n'); at != std::string::npos; at = written.find('\n', at + 1)) {
        check(at > 0 && written[at - 1] == '\r');
    }
    check(written.empty() || written.back() == '\n');
    std::vector<std::string> got = lines_of(written);
    check(read == content.size());
    const order::comparison_rule rule = order::comparison_rules[sort_flags];
    for (std::size_t k = 1; k < got.size(); ++k) {
        // The rules read a line up to its first NUL, as the sort saw it.
        const char* before = got[k - 1].c_str();
        const char* after = got[k].c_str();
        check(rule(&before, &after) <= 0);
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> sorted_expected = expected_lines;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    check(got == sorted_expected);
    return 0;
}
