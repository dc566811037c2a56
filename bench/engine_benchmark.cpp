// The sort engine alone: lines in memory, every rule, on one thread and on all usable CPUs.
// By default the lines are made in memory (random printable lines, log-like lines with long shared
// heads, and few distinct lines). With ROWSIFT_ENGINE_FILE set, that file is loaded through the line
// store instead and sorted under every rule; ROWSIFT_FIRST_COLUMN and ROWSIFT_KEY_LENGTH set the
// key settings (defaults 4 and 16), ROWSIFT_ENGINE_LIMITS the engine's thresholds. Prints raw
// times; the verdict is the reader's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lines/input.h"
#include "lines/line_store.h"
#include "order/engine_tunables.h"
#include "order/rules.h"
#include "order/sort_engine.h"
#include "platform/platform.h"

namespace {

struct line_source {
    std::vector<char> text;       // synthetic lines, NUL-terminated back to back
    std::vector<char*> original;  // the table in file order, copied before every sort
    std::vector<char*> table;
};

enum kind { random_kind, logs_kind, dups_kind, file_kind };
const char* const kind_names[] = {"random", "logs", "dups", "file"};

void add_line(line_source& source, const std::string& line) {
    source.text.insert(source.text.end(), line.begin(), line.end());
    source.text.push_back('\0');
}

std::string random_text(std::mt19937& random, std::size_t length) {
    std::uniform_int_distribution<int> printable(0x20, 0x7E);
    std::string text(length, ' ');
    for (char& c : text) c = static_cast<char>(printable(random));
    return text;
}

line_source make_lines(kind which, std::size_t count) {
    line_source source;
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> length(1, 100);
    std::vector<std::string> distinct;
    for (int i = 0; i < 1000; ++i) distinct.push_back(random_text(random, length(random)));
    std::uniform_int_distribution<std::size_t> pick(0, distinct.size() - 1);
    std::uniform_int_distribution<int> second(0, 3599);
    std::uniform_int_distribution<int> host(0, 63);
    for (std::size_t i = 0; i < count; ++i) {
        if (which == random_kind) {
            add_line(source, random_text(random, length(random)));
        } else if (which == dups_kind) {
            add_line(source, distinct[pick(random)]);
        } else {
            const int s = second(random);
            add_line(source, "2024-05-17T1" + std::to_string(s / 600) + ":" + std::to_string(s % 60 + 10) + " host" +
                                 std::to_string(host(random)) + " /srv/app/handler.cc: request " +
                                 random_text(random, length(random) / 3));
        }
    }
    std::size_t at = 0;
    while (at < source.text.size()) {
        source.original.push_back(source.text.data() + at);
        at += std::strlen(source.text.data() + at) + 1;
    }
    // The engine may read a few bytes past the last line's end.
    source.text.resize(source.text.size() + order::line_read_slack);
    return source;
}

// The file named by ROWSIFT_ENGINE_FILE, loaded and cut exactly as the program does it. Kept for
// the whole run: loading a large file once is the point.
line_source* file_lines() {
    static line_source* loaded = []() -> line_source* {
        const char* name = std::getenv("ROWSIFT_ENGINE_FILE");
        if (name == nullptr) return nullptr;
        static lines::line_store store;
        static platform::worker_pool workers;
        platform::open_workers(workers, platform::usable_cpu_count());
        store.workers = &workers;
        lines::input in;
        if (lines::open_input(name, &in) != lines::open_result::ok) return nullptr;
        std::uint64_t got = 0;
        if (!lines::allocate_text(store, lines::text_buffer_bytes(in.size))) return nullptr;
        if (!lines::read_text(in, store, in.size, &got)) return nullptr;
        lines::take_lines(store, store.held);
        if (!lines::allocate_line_table(store, lines::count_line_ends(store))) return nullptr;
        lines::index_lines(store);
        auto* source = new line_source;
        source->original.assign(store.line_table, store.line_table + store.line_count);
        return source;
    }();
    return loaded;
}

line_source& lines_of(kind which) {
    if (which == file_kind) return *file_lines();
    // Made on first use, so that a filtered run pays only for the kinds it sorts.
    static line_source made[3];
    if (made[which].original.empty()) made[which] = make_lines(which, 2000000);
    return made[which];
}

// ROWSIFT_ENGINE_LIMITS="cached,single,floor,stripe,chunk,tasks" overrides the engine's thresholds, for
// trying other values without a rebuild.
order::engine_limits engine_limits = order::default_limits;

void set_engine_limits() {
    const char* text = std::getenv("ROWSIFT_ENGINE_LIMITS");
    if (text == nullptr) return;
    order::engine_limits& l = engine_limits;
    std::size_t* values[6] = {&l.most_cached_sort,  &l.single_thread_below, &l.parallel_range_floor,
                              &l.min_stripe_length, &l.scan_chunk_length,   &l.task_list_length};
    char* end = nullptr;
    for (std::size_t* value : values) {
        *value = std::strtoull(text, &end, 10);
        if (*end != ',') break;
        text = end + 1;
    }
}

void set_key_settings() {
    const char* column = std::getenv("ROWSIFT_FIRST_COLUMN");
    const char* length = std::getenv("ROWSIFT_KEY_LENGTH");
    order::first_column = static_cast<std::uint32_t>(column ? std::strtoul(column, nullptr, 10) : 4);
    order::key_length = static_cast<std::uint32_t>(length ? std::strtoul(length, nullptr, 10) : 16);
}

// Arguments: kind, sort_flags, threads (0 = every usable CPU).
void sort_engine(benchmark::State& state) {
    const auto which = static_cast<kind>(state.range(0));
    const auto sort_flags = static_cast<unsigned>(state.range(1));
    const unsigned threads = state.range(2) == 0 ? platform::usable_cpu_count() : static_cast<unsigned>(state.range(2));
    set_key_settings();
    line_source& source = lines_of(which);
    source.table.resize(source.original.size());
    platform::worker_pool workers;
    platform::open_workers(workers, threads);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(source.table.data(), source.original.data(), source.original.size() * sizeof(char*));
        state.ResumeTiming();
        order::sort_lines(source.table.data(), source.table.size(), sort_flags, workers, false, engine_limits);
        benchmark::DoNotOptimize(source.table.data());
    }
    platform::close_workers(workers);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(source.table.size()));
    state.SetLabel(std::string(kind_names[which]) + " flags " + std::to_string(sort_flags) + " threads " +
                   std::to_string(threads));
}

void register_all() {
    const bool with_file = file_lines() != nullptr;
    for (int which = with_file ? file_kind : random_kind; which <= (with_file ? file_kind : dups_kind); ++which) {
        for (int flags = 0; flags < 8; ++flags) {
            for (int threads : {1, 0}) {
                benchmark::RegisterBenchmark("sort_engine", sort_engine)
                    ->Args({which, flags, threads})
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->MeasureProcessCPUTime();
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    set_engine_limits();
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
