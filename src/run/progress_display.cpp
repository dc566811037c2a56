#include "run/progress_display.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/progress.h"
#include "platform/standard_streams.h"
#include "platform/ticker.h"

namespace run {

namespace {

// Redraws a second: often enough to look alive, seldom enough to cost nothing.
constexpr unsigned redraw_ms = 250;
// A run shorter than this never shows the line.
constexpr auto quiet_for = std::chrono::milliseconds(1000);

using clock = std::chrono::steady_clock;

struct display {
    std::mutex lock;  // one writer of the line at a time: the ticker or the run's own thread
    bool running = false;
    bool drawn = false;
    clock::time_point started;
    clock::time_point step_started;
    const char* step = "";
    bool in_lines = false;
    platform::ticker ticker;
};

display shown;

// "12.3 MB" or "4.5 M lines", into `out`.
void format_amount(char* out, std::size_t room, double amount, bool in_lines) {
    const char* unit = in_lines ? "lines" : "B";
    const char* scale = "";
    if (amount >= 1e9) {
        amount /= 1e9;
        scale = "G";
    } else if (amount >= 1e6) {
        amount /= 1e6;
        scale = "M";
    } else if (amount >= 1e3) {
        amount /= 1e3;
        scale = "k";
    }
    std::snprintf(out, room, in_lines ? "%.1f %s %s" : "%.1f %s%s", amount, scale, unit);
}

// "12.3 MB/s" or "4.5 M lines/s", into `out`.
void format_pace(char* out, std::size_t room, double per_second, bool in_lines) {
    char amount[24];
    format_amount(amount, sizeof amount, per_second, in_lines);
    std::snprintf(out, room, "%s/s", amount);
}

// "under a second left" or "2:05 left" for `remaining` seconds, into `out`; nothing past an hour,
// where a guess from the pace so far says little.
void format_time_left(char* out, std::size_t room, double remaining) {
    if (remaining < 1) {
        std::snprintf(out, room, "under a second left");
    } else if (remaining < 3600) {
        std::snprintf(out, room, "%u:%02u left", static_cast<unsigned>(remaining) / 60,
                      static_cast<unsigned>(remaining) % 60);
    }
}

void erase_locked() {
    if (!shown.drawn) return;
    // Back to the line's start, and clear to its end.
    platform::write_to_standard_error("\r\x1b[K", 4);
    shown.drawn = false;
}

void draw(void*) {
    std::lock_guard<std::mutex> held(shown.lock);
    const clock::time_point now = clock::now();
    if (now - shown.started < quiet_for || *shown.step == '\0') return;
    const std::uint64_t total = platform::progress.total.load(std::memory_order_relaxed);
    std::uint64_t done = platform::progress.done.load(std::memory_order_relaxed);
    // A step of known size may count a little past it; one of unknown size has no bound.
    if (total != 0 && done > total) done = total;
    const double seconds = std::chrono::duration<double>(now - shown.step_started).count();
    char pace[32] = "";
    char left[32] = "";
    // A step counted up to its end has work left that no counter sees (a last write, a cut):
    // it stays below 100%.
    unsigned percent = total == 0 ? 0 : static_cast<unsigned>(done * 100 / total);
    if (percent > 99) percent = 99;
    if (seconds > 0.2 && done > 0) {
        const double per_second = static_cast<double>(done) / seconds;
        format_pace(pace, sizeof pace, per_second, shown.in_lines);
        // Without a total there is no end to count down to.
        if (total != 0) format_time_left(left, sizeof left, static_cast<double>(total - done) / per_second);
    }
    char line[160];
    int length = 0;
    if (total == 0) {
        // A step of unknown size (a pipe being read): how much so far, and how fast.
        char amount[32];
        format_amount(amount, sizeof amount, static_cast<double>(done), shown.in_lines);
        length = std::snprintf(line, sizeof line, "\r%s %s  %s\x1b[K", shown.step, amount, pace);
    } else {
        length = std::snprintf(line, sizeof line, "\r%s %u%%  %s  %s\x1b[K", shown.step, percent, pace, left);
    }
    if (length <= 0) return;
    const std::size_t written = static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length) : sizeof line - 1;
    platform::write_to_standard_error(line, written);
    shown.drawn = true;
}

}  // namespace

void start_progress_display() {
    if (!platform::standard_error_is_terminal()) return;
    shown.started = clock::now();
    shown.step_started = shown.started;
    shown.running = platform::start_ticker(shown.ticker, redraw_ms, draw, nullptr);
}

void enter_step(const char* name, std::uint64_t total, bool in_lines) {
    std::lock_guard<std::mutex> held(shown.lock);
    erase_locked();
    platform::begin_progress(total);
    shown.step = name;
    shown.in_lines = in_lines;
    shown.step_started = clock::now();
}

void print_above_progress(std::FILE* stream, const char* format, std::va_list arguments) {
    std::lock_guard<std::mutex> held(shown.lock);
    erase_locked();
    std::vfprintf(stream, format, arguments);
    std::fflush(stream);
}

void stop_progress_display() {
    if (!shown.running) return;
    platform::stop_ticker(shown.ticker);
    shown.running = false;
    std::lock_guard<std::mutex> held(shown.lock);
    erase_locked();
}

}  // namespace run
