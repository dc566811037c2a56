// The live progress line: drawn on standard error only when that is a terminal and the run lasts
// more than about a second, erased at the end, and never mixed into standard output, which keeps
// its phase lines and timing line exactly, nor into sorted lines that go to a terminal. A FIFO
// whose writer takes its time makes the run long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::progress_through_sorting;
using testing_support::run_rowsift;

// A pseudo-terminal that keeps every byte written to it, read as it comes so that a writer of
// many lines never waits, and taken as written (no LF turned into CR LF).
class captured_terminal {
public:
    captured_terminal() {
        if (openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) {
            master_ = terminal_ = -1;
            return;
        }
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(terminal_, F_SETFD, FD_CLOEXEC);
        termios settings {};
        tcgetattr(terminal_, &settings);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(terminal_, TCSANOW, &settings);
        // Reads until every holder of the terminal end has closed it.
        reader_ = std::thread([this] {
            char chunk[4096];
            for (ssize_t n; (n = read(master_, chunk, sizeof chunk)) > 0;) bytes_.append(chunk, static_cast<std::size_t>(n));
        });
    }
    ~captured_terminal() { finish(); }
    captured_terminal(const captured_terminal&) = delete;
    captured_terminal& operator=(const captured_terminal&) = delete;

    bool opened() const { return master_ >= 0; }
    // The terminal end, for a child to take as its standard descriptors.
    int terminal() const { return terminal_; }

    // Everything written to the terminal, once the child that used it has ended.
    const std::string& finish() {
        if (reader_.joinable()) {
            close(terminal_);
            reader_.join();
            close(master_);
        }
        return bytes_;
    }

private:
    int master_ = -1;
    int terminal_ = -1;
    std::thread reader_;
    std::string bytes_;
};

class ProgressLine : public testing_support::folder_test {
protected:
    static const std::string& slow_input() {
        static const std::string input = [] {
            std::string lines;
            for (int i = 0; i < 20000; ++i) lines += std::to_string(i * 7919 % 20000) + "\r\n";
            return lines;
        }();
        return input;
    }

    // Runs rowsift from a FIFO fed over about 1.6 seconds into `output_name`, with the child set
    // up by `in_child`.
    program_result sort_slowly(const std::string& output_name, const std::function<void()>& in_child) {
        const std::string fifo = path("fifo");
        if (!testing_support::file_exists(fifo)) mkfifo(fifo.c_str(), 0644);
        const std::string& input = slow_input();
        return run_rowsift({"fifo", output_name}, folder, in_child, [&](int) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            const std::size_t piece = input.size() / 16 + 1;
            for (std::size_t done = 0; done < input.size(); done += piece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const std::size_t size = std::min(piece, input.size() - done);
                if (write(fd, input.data() + done, size) != static_cast<ssize_t>(size)) break;
            }
            close(fd);
        });
    }

    // As above into out.txt, with `terminal` (or -1) as standard error.
    program_result sort_slowly(int terminal) {
        return sort_slowly("out.txt", [terminal] {
            if (terminal >= 0) dup2(terminal, 2);
        });
    }

    // True when `shown` is every phase line, then `sorted`, then the timing line: all a run that
    // writes `sorted` among its messages shows.
    static bool is_plain_run(const std::string& shown, const std::string& sorted = "") {
        const std::string head = progress_through_sorting("fifo") + "Saving...\n" + sorted;
        return shown.compare(0, head.size(), head) == 0 &&
               std::regex_match(shown.substr(head.size()),
                                std::regex("Time to sort 20000 lines was [0-9]+ seconds\n"));
    }

    static bool is_plain_success(const program_result& result) {
        return result.status == 0 && is_plain_run(result.output);
    }
};

TEST_F(ProgressLine, IsDrawnOnATerminalAndErasedAtTheEnd) {
    captured_terminal terminal;
    if (!terminal.opened()) GTEST_SKIP() << "no pseudo-terminal here";
    const program_result result = sort_slowly(terminal.terminal());
    const std::string& drawn = terminal.finish();

    EXPECT_TRUE(is_plain_success(result)) << result.output;
    EXPECT_EQ(result.errors, "");
    // A FIFO's size is unknown: the line names the step, the amount read so far (never nothing,
    // as some has been read before the line first shows) and its pace.
    EXPECT_TRUE(std::regex_search(drawn, std::regex("\rReading (?!0\\.0 )[0-9.]+ [kMG]?B  [0-9.]+ [kMG]?B/s")))
        << drawn;
    // The last thing on the terminal erases it.
    const std::string erase = "\r\x1b[K";
    ASSERT_GE(drawn.size(), erase.size());
    EXPECT_EQ(drawn.substr(drawn.size() - erase.size()), erase);
}

TEST_F(ProgressLine, IsNeverDrawnWhenStandardErrorIsNoTerminal) {
    const program_result result = sort_slowly(-1);
    EXPECT_TRUE(is_plain_success(result)) << result.output;
    EXPECT_EQ(result.errors, "");
}

// Sorted lines that go to the terminal standard error is on hold those lines alone, whichever
// name leads there; lines that go down a pipe leave the live line where it was.
TEST_F(ProgressLine, IsNeverDrawnAmongSortedLinesOnTheTerminal) {
    struct output_case {
        const char* output_name;
        bool standard_output_on_terminal;
        bool controlling_terminal;  // the terminal becomes the run's controlling one, as /dev/tty needs
        bool sorted_on_terminal;
    };
    const output_case cases[] = {
        {"/dev/stdout", true, false, true},
        {"/dev/stderr", false, false, true},
        {"/dev/tty", false, true, true},
        {"/dev/stdout", false, false, false},
    };
    const std::string sorted = testing_support::stable_sorted_output(slow_input());
    for (const output_case& c : cases) {
        SCOPED_TRACE(std::string(c.output_name) + (c.standard_output_on_terminal ? ", standard output on the terminal" : ""));
        captured_terminal terminal;
        if (!terminal.opened()) GTEST_SKIP() << "no pseudo-terminal here";
        const int tty = terminal.terminal();
        const program_result result = sort_slowly(c.output_name, [tty, c] {
            if (c.controlling_terminal && (setsid() < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)) _exit(125);
            dup2(tty, 2);
            if (c.standard_output_on_terminal) dup2(tty, 1);
        });
        const std::string& drawn = terminal.finish();

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.errors, "");
        // Messages go to standard error when the sorted lines go to standard output.
        const bool messages_on_terminal = std::strcmp(c.output_name, "/dev/stdout") == 0;
        if (c.sorted_on_terminal) {
            // Exactly the lines: nothing of the live line (its CR, its erase, its step) among them.
            if (messages_on_terminal) {
                EXPECT_TRUE(is_plain_run(drawn, sorted)) << drawn.substr(0, 2000);
                EXPECT_EQ(result.output, "");
            } else {
                EXPECT_TRUE(drawn == sorted) << drawn.substr(0, 2000);
                EXPECT_TRUE(is_plain_run(result.output)) << result.output;
            }
        } else {
            EXPECT_TRUE(result.output == sorted) << result.output.substr(0, 2000);
            EXPECT_TRUE(std::regex_search(drawn, std::regex("\rReading [0-9.]+ [kMG]?B "))) << drawn;
        }
    }
}

}  // namespace
