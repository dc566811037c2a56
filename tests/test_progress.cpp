// The live progress line: drawn on standard error only when that is a terminal and the run lasts
// more than about a second, erased at the end, and never mixed into standard output, which keeps
// its phase lines and timing line exactly. A FIFO whose writer takes its time makes the run long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::progress_through_sorting;
using testing_support::run_rowsift;

class ProgressLine : public testing_support::folder_test {
protected:
    // Runs rowsift on a FIFO fed over about 1.6 seconds; `terminal` (or -1) becomes its
    // standard error.
    program_result sort_slowly(int terminal) {
        const std::string fifo = path("fifo");
        if (!testing_support::file_exists(fifo)) mkfifo(fifo.c_str(), 0644);
        std::string input;
        for (int i = 0; i < 20000; ++i) input += std::to_string(i * 7919 % 20000) + "\r\n";
        return run_rowsift(
            {"fifo", "out.txt"}, folder,
            [terminal] {
                if (terminal >= 0) dup2(terminal, 2);
            },
            [&](int) {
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

    static bool is_plain_success(const program_result& result) {
        const std::string head = progress_through_sorting("fifo") + "Saving...\n";
        return result.status == 0 && result.output.compare(0, head.size(), head) == 0 &&
               std::regex_match(result.output.substr(head.size()),
                                std::regex("Time to sort 20000 lines was [0-9]+ seconds\n"));
    }
};

TEST_F(ProgressLine, IsDrawnOnATerminalAndErasedAtTheEnd) {
    int master = -1;
    int terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    const program_result result = sort_slowly(terminal);
    close(terminal);
    std::string drawn;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) drawn.append(chunk, static_cast<std::size_t>(n));
    close(master);

    EXPECT_TRUE(is_plain_success(result)) << result.output;
    EXPECT_EQ(result.errors, "");
    // The line names the step and its share done, and the last thing on the terminal erases it.
    EXPECT_TRUE(std::regex_search(drawn, std::regex("\rReading [0-9.]+ [kMG]?B "))) << drawn;
    const std::string erase = "\r\x1b[K";
    ASSERT_GE(drawn.size(), erase.size());
    EXPECT_EQ(drawn.substr(drawn.size() - erase.size()), erase);
}

TEST_F(ProgressLine, IsNeverDrawnWhenStandardErrorIsNoTerminal) {
    const program_result result = sort_slowly(-1);
    EXPECT_TRUE(is_plain_success(result)) << result.output;
    EXPECT_EQ(result.errors, "");
}

}  // namespace
