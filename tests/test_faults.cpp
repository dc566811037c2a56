// The built program under faults provoked for real: failing writes and closes, a full file system,
// size and address-space limits, stop signals, odd inputs and files it may not write. Whatever
// goes wrong, the run must say so with status 1 and leave a file it was asked to replace whole;
// it must never crash. Tests that need strace, root or an unsanitized build say why they skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "line_oracle.h"
#include "platform/file_replacement.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::folder_listing;
using testing_support::is_success_output;
using testing_support::standard_input_from_pipe;
using testing_support::progress_through_sorting;
using testing_support::read_file;
using testing_support::program_result;
using testing_support::run_program;
using testing_support::run_rowsift;
using testing_support::run_strace;
using testing_support::usable_strace;
using testing_support::usage_text;
using testing_support::write_file;

// --- What the program prints ------------------------------------------------------------------

std::string write_failure(const std::string& input_name) {
    return progress_through_sorting(input_name) + "Saving...\nFailed to write output file!\n";
}

// --- Lines and their order --------------------------------------------------------------------

using testing_support::lines_of;

// What rowsift without options must write for `input`.
std::string sorted_output(const std::string& input) { return testing_support::stable_sorted_output(input); }

// Lines of lowercase letters, LF-only or CR LF, totalling about `bytes`, from `seed`.
// Long lines keep the sort cheap where a test only needs many bytes.
std::string random_lines(std::size_t bytes, std::uint64_t seed, bool crlf, std::size_t shortest,
                         std::size_t longest) {
    static const std::string filler = [] {
        std::string letters;
        while (letters.size() < 4096) letters += "abcdefghijklmnopqrstuvwxyz";
        return letters;
    }();
    std::mt19937_64 random(seed);
    std::string text;
    text.reserve(bytes + longest + 2);
    while (text.size() < bytes) {
        const std::size_t length = shortest + static_cast<std::size_t>(random() % (longest - shortest + 1));
        // A random head makes the lines differ; the rest is filler, cheap to make.
        for (std::size_t i = 0; i < length && i < 16; ++i) text += static_cast<char>('a' + random() % 26);
        for (std::size_t done = 16; done < length; done += filler.size()) {
            text.append(filler, 0, std::min(filler.size(), length - done));
        }
        text += crlf ? "\r\n" : "\n";
    }
    return text;
}

// --- The child and the host -------------------------------------------------------------------

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// /proc files of a process that may vanish at any moment: read with plain calls, "" when gone.
std::string proc_text(int pid, const std::string& entry) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/" + entry).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// True when the main thread of `pid` blocks `sig` (its SigBlk mask in /proc), that is when a stop
// signal sent now waits instead of ending the process.
bool blocks_signal(int pid, int sig) {
    const std::string status = proc_text(pid, "status");
    const std::size_t at = status.find("SigBlk:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (sig - 1) & 1) != 0;
}

// The process state letter from /proc (R, S, D, Z, ...), or 0 when the process is gone.
char process_state(int pid) {
    const std::string stat = proc_text(pid, "stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

bool has_ended(int pid) {
    const char state = process_state(pid);
    return state == '\0' || state == 'Z' || state == 'X';
}

enum class access_kind { reading, writing };

// True when `pid` holds a descriptor on `path` opened for reading only, or for writing.
bool holds_descriptor(int pid, const std::string& path, access_kind kind) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(folder.c_str());
    if (fds == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[PATH_MAX];
        const ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path) continue;
        std::istringstream info(proc_text(pid, std::string("fdinfo/") + entry->d_name));
        std::string key;
        unsigned flags = 0;
        while (info >> key) {
            if (key == "flags:") {
                info >> std::oct >> flags;
                break;
            }
        }
        const bool writes = (flags & O_ACCMODE) != O_RDONLY;
        if (writes == (kind == access_kind::writing)) found = true;
    }
    closedir(fds);
    return found;
}

// Polls `condition` until it holds, the process ends, or half a minute passes.
template <class Condition>
bool wait_until(int pid, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        if (has_ended(pid)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// A child of `pid` (strace's tracee), or 0.
int child_of(int pid) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    int child = 0;
    while (dirent* entry = readdir(processes)) {
        const int candidate = std::atoi(entry->d_name);
        if (candidate <= 0) continue;
        // The parent's pid is the fourth field, after the state that follows the ")".
        const std::string stat = proc_text(candidate, "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (parent == pid) {
            child = candidate;
            break;
        }
    }
    closedir(processes);
    return child;
}

// For while_running: waits for the run to end by itself; after `seconds` kills it, so that a
// hang fails the test instead of stopping the suite. True when it had to kill.
bool kill_if_still_running_after(int pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!has_ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// In the child: the stop signals at their default action and not blocked, whatever the test
// runner left them at (a shell starts background jobs with SIGINT ignored), and no core dumps.
void default_stop_signals() {
    struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Moves the test process into a mount namespace of its own, where a mount is seen by it and its
// children only and goes away with it even if the test dies. "" when done, else why it cannot be.
std::string enter_private_mount_namespace() {
    if (geteuid() != 0) return "mounting needs root";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("no private mount namespace here: ") + std::strerror(errno);
    }
    return "";
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = real_path(testing_support::make_temporary_folder());
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        testing_support::remove_tree(folder);
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }
    // A tmpfs of `size` (as mount takes it, "1m") on the folder `at`, taken down at the end.
    void mount_small_tmpfs(const std::string& at, const char* size) {
        const std::string options = std::string("size=") + size;
        ASSERT_EQ(mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
        mounted = at;
    }

    // A file the run is to replace: the input itself, the input with a second hard link (the copy
    // route), another existing file, or a new name.
    struct replaced_file {
        const char* name;
        std::string output;
        bool hard_link;
    };
    // Puts the test's files back as they were before a run: the input, another file's old content,
    // the hard link where the case has one, and no output under a new name.
    void set_up_replaced(const replaced_file& c, const std::string& input, const std::string& other_old) const {
        unlink(path("link.txt").c_str());
        unlink(path("out.txt").c_str());
        write_file(path("in.txt"), input);
        write_file(path("old.txt"), other_old);
        if (c.hard_link) {
            ASSERT_EQ(link(path("in.txt").c_str(), path("link.txt").c_str()), 0);
        }
    }
    // The test's own files, which a run may leave in the folder.
    static std::vector<std::string> own_files(const replaced_file& c) {
        std::vector<std::string> files = {"in.txt", "old.txt"};
        if (c.hard_link) files.push_back("link.txt");
        return files;
    }

    // Every kind of existing file replaced.
    static const std::vector<replaced_file>& existing_replaced_files() {
        static const std::vector<replaced_file> cases = {
            {"the input", "in.txt", false},
            {"the input with a hard link", "in.txt", true},
            {"another file", "old.txt", false},
        };
        return cases;
    }

    std::string folder;
    std::string mounted;
};

// --- Write and close errors -------------------------------------------------------------------

const char* const write_calls = "write,pwrite64,writev,pwritev,pwritev2";

// The output goes into files in the test's folder whose names the test cannot know beforehand (a
// new copy without a name, or under a random hidden one), so a dry run with strace decoding each
// descriptor's path finds the calls that write there. strace's injection counts each syscall of
// each thread on its own, so "the Nth write" is the Nth call of the busiest write syscall on the
// busiest thread; injecting into that syscall alone, at single moments, leaves other writes (a
// rollback's) to succeed.
struct output_calls {
    std::string write_call;
    std::vector<std::size_t> writes;  // 1-based places among that thread's calls of write_call
    std::size_t first_close_after = 0;  // place among its closes of the first close of an output
};

output_calls calls_into_folder(const std::string& folder, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& strace_options = {},
                               const std::function<void()>& in_child = {}) {
    const std::string log = folder + "/strace.log";
    std::vector<std::string> strace_arguments = {"-f", "-y", "-o", log, "-e", std::string("trace=close,") + write_calls};
    strace_arguments.insert(strace_arguments.end(), strace_options.begin(), strace_options.end());
    strace_arguments.push_back(ROWSIFT_BINARY);
    strace_arguments.insert(strace_arguments.end(), arguments.begin(), arguments.end());
    run_strace(strace_arguments, folder, {}, in_child);
    std::map<std::pair<std::string, std::string>, std::size_t> counts;  // (thread, call): calls so far
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> into_folder;
    std::map<std::string, std::size_t> output_close;  // thread: place of its first close of an output
    const std::string inside = folder + "/";
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        // "PID  call(fd</path>, ...) = result"; the PID is padded, resumed calls start with "<".
        const std::size_t space = line.find(' ');
        const std::size_t call = line.find_first_not_of(' ', space);
        const std::size_t paren = line.find('(', call);
        if (call == std::string::npos || paren == std::string::npos || line[call] == '<') continue;
        const std::string thread = line.substr(0, space);
        const std::string name = line.substr(call, paren - call);
        const std::size_t place = ++counts[{thread, name}];
        const std::size_t open_angle = line.find('<', paren);
        const std::size_t close_angle = line.find('>', open_angle);
        if (open_angle == std::string::npos || close_angle == std::string::npos) continue;
        const std::string target = line.substr(open_angle + 1, close_angle - open_angle - 1);
        if (target.rfind(inside, 0) != 0 || target == inside + "strace.log") continue;
        if (name == "close") {
            if (!into_folder.empty() && output_close.count(thread) == 0) output_close[thread] = place;
        } else {
            into_folder[{thread, name}].push_back(place);
        }
    }
    unlink(log.c_str());
    output_calls most;
    for (const auto& seen : into_folder) {
        if (seen.second.size() <= most.writes.size()) continue;
        most.write_call = seen.first.second;
        most.writes = seen.second;
        most.first_close_after = output_close.count(seen.first.first) ? output_close[seen.first.first] : 0;
    }
    return most;
}

struct injected_fault {
    const char* name;
    std::string inject;  // strace -e inject=...
};

// The first, a middle and the last write of the output fail with ENOSPC or EIO, or the first close
// of an output file fails with EIO (as NFS reports a lost write).
std::vector<injected_fault> output_faults(const output_calls& seen) {
    const std::string failing = seen.write_call + ":error=";
    const std::vector<std::size_t>& writes = seen.writes;
    const std::string first = std::to_string(writes.front());
    const std::string middle = std::to_string(writes[(writes.size() - 1) / 2]);
    const std::string last = std::to_string(writes.back());
    return {
        {"first write ENOSPC", failing + "ENOSPC:when=" + first},
        {"middle write ENOSPC", failing + "ENOSPC:when=" + middle},
        {"middle write EIO", failing + "EIO:when=" + middle},
        {"last write ENOSPC", failing + "ENOSPC:when=" + last},
        {"close EIO", "close:error=EIO:when=" + std::to_string(seen.first_close_after)},
    };
}

// Runs rowsift under strace with `inject`, counting the calls of every path, or of `traced_path`
// alone when it is given.
program_result run_under_strace(const std::string& folder, const std::string& traced_path,
                                const std::string& inject, const std::vector<std::string>& arguments) {
    const std::string call = inject.substr(0, inject.find(':'));
    std::vector<std::string> strace_arguments = {"-f", "-o", "/dev/null"};
    if (!traced_path.empty()) strace_arguments.insert(strace_arguments.end(), {"-P", traced_path});
    strace_arguments.insert(strace_arguments.end(), {"-e", "trace=" + call, "-e", "inject=" + inject, ROWSIFT_BINARY});
    strace_arguments.insert(strace_arguments.end(), arguments.begin(), arguments.end());
    return run_strace(strace_arguments, folder);
}

// The folder's entries other than the test's own files: what a run left behind.
std::vector<std::string> entries_left(const std::string& folder, const std::vector<std::string>& expected) {
    std::vector<std::string> left;
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) return left;
    while (dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::find(expected.begin(), expected.end(), name) != expected.end()) continue;
        left.push_back(name);
    }
    closedir(entries);
    std::sort(left.begin(), left.end());
    return left;
}

// A file size limit of the output's exact size is not reached; a file of three output blocks and
// a bit, so that first, middle and last write differ.
const std::size_t multi_block_bytes = std::size_t{9} << 20;

// A new output appears under its name only once it is complete: after any failure there is none.
TEST_F(FaultTest, AFailedWriteOrCloseOfANewOutputIsReportedAndLeavesNoFile) {
    SKIP_WITHOUT_STRACE();
    const std::string input = random_lines(multi_block_bytes, 11, true, 20, 60);
    write_file(path("in.txt"), input);
    const output_calls seen = calls_into_folder(folder, {"in.txt", "out.txt"});
    ASSERT_GE(seen.writes.size(), 1u) << "no write of the output was seen";
    ASSERT_GE(seen.first_close_after, 1u) << "no close of the output was seen";
    for (const injected_fault& fault : output_faults(seen)) {
        SCOPED_TRACE(fault.name);
        unlink(path("out.txt").c_str());
        const program_result result = run_under_strace(folder, "", fault.inject, {"in.txt", "out.txt"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, write_failure("in.txt"));
        EXPECT_EQ(read_file(path("in.txt")), input);
        EXPECT_EQ(entries_left(folder, {"in.txt"}), std::vector<std::string>{});
    }
}

// The promise for a file being replaced, the input itself, the input with a second hard link (the
// copy route) or another existing file: after any failure it holds its old content or, when only
// a close failed, the complete new one; never a mix, never padding, and no copy is left behind.
// The input is LF-only, so the rewrite grows it and a reservation that is not undone shows too.
TEST_F(FaultTest, AFailedRewriteLeavesTheOldOrTheNewContentWhole) {
    SKIP_WITHOUT_STRACE();
    const std::string input = random_lines(multi_block_bytes, 12, false, 20, 60);
    const std::string expected = sorted_output(input);
    const std::string other_old = random_lines(std::size_t{1} << 20, 15, true, 10, 30);
    for (const replaced_file& c : existing_replaced_files()) {
        auto set_up = [&] { set_up_replaced(c, input, other_old); };
        set_up();
        const output_calls seen = calls_into_folder(folder, {"in.txt", c.output});
        ASSERT_GE(seen.writes.size(), 1u) << "no write of the output was seen";
        ASSERT_GE(seen.first_close_after, 1u) << "no close of the output was seen";
        for (const injected_fault& fault : output_faults(seen)) {
            SCOPED_TRACE(std::string(c.name) + ": " + fault.name);
            set_up();
            const program_result result = run_under_strace(folder, "", fault.inject, {"in.txt", c.output});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, write_failure("in.txt"));
            const std::string after = read_file(path(c.output));
            if (c.output == "in.txt") {
                EXPECT_TRUE(after == input || after == expected)
                    << "the file is neither old nor new: " << after.size() << " bytes, was " << input.size();
            } else {
                EXPECT_TRUE(after == other_old || after == expected) << after.size() << " bytes";
                EXPECT_EQ(read_file(path("in.txt")), input);
            }
            if (c.hard_link) {
                EXPECT_TRUE(read_file(path("link.txt")) == after) << "the hard link was broken";
            }
            EXPECT_EQ(entries_left(folder, own_files(c)), std::vector<std::string>{});
        }
    }
}

// A read error is reported with the usage text, and nothing is written.
TEST_F(FaultTest, AReadErrorIsReportedAndTheFileLeftAlone) {
    SKIP_WITHOUT_STRACE();
    const std::string input = random_lines(100000, 13, false, 5, 30);
    write_file(path("in.txt"), input);
    const program_result result = run_under_strace(folder, path("in.txt"), "pread64,read,readv,preadv,preadv2:error=EIO:when=1",
                                                   {"in.txt", "in.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "Reading in.txt...\nFailed to read input file!\n" + std::string(usage_text));
    EXPECT_EQ(read_file(path("in.txt")), input);
}

// The file really changes size between the size query and the read: strace holds the first read
// back for a second while the test cuts or extends the file.
TEST_F(FaultTest, AFileThatShrinksOrGrowsWhileReadIsSortedAsRead) {
    SKIP_WITHOUT_STRACE();
    const std::string input = random_lines(200000, 14, false, 5, 30);
    const std::size_t half = input.size() / 2 + 3;  // mid-line: the cut gives a last line without LF
    const std::string shrunk = input.substr(0, half);
    struct change_case {
        const char* name;
        void (*change)(const std::string&, std::size_t);
        std::string expected;
    };
    const std::vector<change_case> cases = {
        {"shrinks",
         [](const std::string& file, std::size_t to) {
             if (truncate(file.c_str(), static_cast<off_t>(to)) != 0) std::abort();
         },
         sorted_output(shrunk)},
        {"grows",
         [](const std::string& file, std::size_t) {
             std::ofstream(file, std::ios::binary | std::ios::app) << "zzz appended\nyyy appended\n";
         },
         sorted_output(input)},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in.txt"), input);
        unlink(path("out.txt").c_str());
        bool changed = false;
        const program_result result = run_strace(
            {"-f", "-o", "/dev/null", "-P", path("in.txt"), "-e", "trace=pread64,read", "-e",
             "inject=pread64,read:delay_enter=1000000:when=1", ROWSIFT_BINARY, "in.txt", "out.txt"},
            folder, [&](int strace_pid) {
                // Opened means sized: the size query follows the open at once, and the read is
                // held back a whole second. (strace may start short-lived children of its own.)
                const bool opened = wait_until(strace_pid, [&] {
                    const int child = child_of(strace_pid);
                    return child != 0 && holds_descriptor(child, path("in.txt"), access_kind::reading);
                });
                if (!opened) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                c.change(path("in.txt"), half);
                changed = true;
            });
        ASSERT_TRUE(changed) << "the run was not caught while reading";
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(read_file(path("out.txt")), c.expected);
    }
}

// --- A full file system -----------------------------------------------------------------------

// Fills the file system holding `folder` to its last byte.
void fill_to_the_brim(const std::string& folder) {
    const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    static const char chunk[65536] = {};
    for (std::size_t size : {sizeof chunk, std::size_t{4096}, std::size_t{1}}) {
        while (write(fd, chunk, size) > 0) {
        }
    }
    close(fd);
    struct statvfs space {};
    ASSERT_EQ(statvfs(folder.c_str(), &space), 0);
    ASSERT_EQ(space.f_bavail, 0u) << "the file system is not full";
}

// On a full file system there is no room for a second copy: a CR LF file keeps its size and is
// sorted in place, keeping its inode; an LF-only file grows by a byte a line, so its rewrite must
// fail before a byte of it is overwritten; a new output cannot be reserved and leaves no file.
TEST_F(FaultTest, OnAFullFileSystemOnlyARewriteThatNeedsNoSpaceGoesAhead) {
    const std::string cannot_mount = enter_private_mount_namespace();
    if (!cannot_mount.empty()) GTEST_SKIP() << cannot_mount;
    const std::string small = path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(mount_small_tmpfs(small, "1m"));

    const std::string crlf = random_lines(200000, 21, true, 5, 40);
    const std::string lf = random_lines(200000, 22, false, 5, 40);
    write_file(small + "/crlf.txt", crlf);
    write_file(small + "/lf.txt", lf);
    fill_to_the_brim(small);
    struct stat before {};
    ASSERT_EQ(stat((small + "/crlf.txt").c_str(), &before), 0);

    const program_result same_size = run_rowsift({"crlf.txt", "crlf.txt"}, small);
    EXPECT_TRUE(is_success_output(same_size.output, "crlf.txt", lines_of(crlf).size())) << same_size.output;
    EXPECT_EQ(read_file(small + "/crlf.txt"), sorted_output(crlf));
    struct stat after {};
    ASSERT_EQ(stat((small + "/crlf.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not sorted in place";

    const program_result growing = run_rowsift({"lf.txt", "lf.txt"}, small);
    EXPECT_EQ(growing.status, 1);
    EXPECT_EQ(growing.output, write_failure("lf.txt"));
    EXPECT_EQ(read_file(small + "/lf.txt"), lf);

    const program_result fresh = run_rowsift({"lf.txt", "new.txt"}, small);
    EXPECT_EQ(fresh.status, 1);
    EXPECT_EQ(fresh.output, write_failure("lf.txt"));
    EXPECT_EQ(entries_left(small, {"crlf.txt", "lf.txt", "filler"}), std::vector<std::string>{});
}

// --- A file-size limit ------------------------------------------------------------------------

// The limit is checked against the whole output before a byte is written, at its exact edge, for
// a file that grows past it and for a new file; with SIGXFSZ ignored the run fails, at its default
// the limit kills the process. The small cases live with the program's own tests; these are the
// edges.
TEST_F(FaultTest, AFileSizeLimitAtTheEdgeOfTheOutput) {
    const std::string lf = random_lines(3 * 4096, 31, false, 5, 40);
    const std::string sorted = sorted_output(lf);
    const auto grown = static_cast<rlim_t>(sorted.size());
    struct limit_case {
        const char* name;
        std::string output_name;
        rlim_t limit;
        bool ignore_sigxfsz;
        bool succeeds;
    };
    // The input's own size is below each failing limit: only the growth crosses it.
    const std::vector<limit_case> cases = {
        {"limit is the output size", "in.txt", grown, true, true},
        {"one byte short, in place, ignored", "in.txt", grown - 1, true, false},
        {"one byte short, in place, default", "in.txt", grown - 1, false, false},
        {"one byte short, new file, ignored", "new.txt", grown - 1, true, false},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in.txt"), lf);
        unlink(path("new.txt").c_str());
        const rlim_t limit = c.limit;
        const bool ignore = c.ignore_sigxfsz;
        const program_result result = run_rowsift({"in.txt", c.output_name}, folder, [limit, ignore] {
            signal(SIGXFSZ, ignore ? SIG_IGN : SIG_DFL);
            struct rlimit size_limit {limit, limit};
            setrlimit(RLIMIT_FSIZE, &size_limit);
        });
        if (c.succeeds) {
            EXPECT_TRUE(is_success_output(result.output, "in.txt", lines_of(lf).size())) << result.output;
            EXPECT_EQ(read_file(path(c.output_name)), sorted);
            continue;
        }
        if (c.ignore_sigxfsz) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, write_failure("in.txt"));
        } else {
            EXPECT_EQ(result.signal, SIGXFSZ);
        }
        EXPECT_EQ(read_file(path("in.txt")), lf);
        EXPECT_EQ(entries_left(folder, {"in.txt"}), std::vector<std::string>{});
    }
}

// --- Stop signals -----------------------------------------------------------------------------

// Big enough that reading and rewriting take a while to catch; long lines keep the sort short.
const std::size_t signal_test_bytes = std::size_t{64} << 20;

// A stop signal once the output is open waits until the file is whole, then ends the process;
// one that comes while the input is still being read ends it at once, and no file is touched.
// Whenever the signal lands, the file is wholly old or wholly sorted, and "Saving..." tells which.
TEST_F(FaultTest, AStopSignalNeverLeavesAFileHalfRewritten) {
    const std::string input = random_lines(signal_test_bytes, 41, false, 200, 1200);
    const std::string expected = sorted_output(input);
    const std::string file = path("in.txt");
    int caught_while_reading = 0;
    int caught_while_writing = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (access_kind moment : {access_kind::reading, access_kind::writing}) {
            SCOPED_TRACE(testing::Message() << strsignal(sig) << (moment == access_kind::reading ? " while reading" : " while writing"));
            write_file(file, input);
            bool still_writing_after_kill = false;
            bool sent = false;
            const program_result result = run_rowsift({"in.txt", "in.txt"}, folder, default_stop_signals, [&](int pid) {
                // While reading: the input is open and the output not yet.
                const bool caught = wait_until(pid, [&] {
                    return holds_descriptor(pid, file, moment) &&
                           (moment == access_kind::writing || !holds_descriptor(pid, file, access_kind::writing));
                });
                if (!caught) return;
                // Held for sure only when the signal is blocked as it is sent: the output may be
                // open a moment before the stop signals are held.
                const bool held = blocks_signal(pid, sig);
                kill(pid, sig);
                sent = true;
                still_writing_after_kill = held && holds_descriptor(pid, file, access_kind::writing);
            });
            const std::string after = read_file(file);
            const bool saved = result.output.find("Saving...\n") != std::string::npos;
            EXPECT_TRUE(after == (saved ? expected : input)) << "the file is not wholly " << (saved ? "sorted" : "old");
            if (!sent) {
                EXPECT_EQ(result.status, 0);
                continue;
            }
            if (moment == access_kind::reading && !saved) ++caught_while_reading;
            if (still_writing_after_kill) {
                // The signal was surely held: it must end the process once the file is whole,
                // before the timing report.
                ++caught_while_writing;
                EXPECT_EQ(result.signal, sig);
                EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Saving...\n");
            } else {
                EXPECT_TRUE(result.signal == sig || result.status == 0) << result.output;
            }
        }
    }
    // Each moment is hit nearly always; all four tries at one missing it means nothing was tested.
    EXPECT_GT(caught_while_reading, 0) << "no signal landed before the output was opened";
    EXPECT_GT(caught_while_writing, 0) << "no signal landed during a rewrite";
}

// Holding the signals protects a file's old content; a FIFO has none, and while rowsift waits
// for its reader a stop signal must still end the run.
TEST_F(FaultTest, AStopSignalEndsAWaitForAFifoReader) {
    write_file(path("in.txt"), "b\na\n");
    ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);
    bool waiting = false;
    bool ended_by_itself = false;
    const program_result result = run_rowsift({"in.txt", "out.fifo"}, folder, default_stop_signals, [&](int pid) {
        // In the open that waits for a reader, twice in a row so it is not the input's open.
        const std::string openat = std::to_string(SYS_openat) + " ";
        int seen = 0;
        waiting = wait_until(pid, [&] {
            seen = proc_text(pid, "syscall").rfind(openat, 0) == 0 ? seen + 1 : 0;
            if (seen > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return seen >= 2;
        });
        kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!has_ended(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ended_by_itself = has_ended(pid);
        if (ended_by_itself) return;
        // Still waiting: be the reader, so that the run can finish and the test end.
        const int fd = open(path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
        char sink[4096];
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fd >= 0 && std::chrono::steady_clock::now() < give_up) {
            const ssize_t n = read(fd, sink, sizeof sink);
            if (n == 0 && has_ended(pid)) break;
            if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd >= 0) close(fd);
    });
    EXPECT_TRUE(waiting) << "the run was never seen waiting in the open of the FIFO";
    EXPECT_TRUE(ended_by_itself) << "SIGTERM was held while waiting for a reader";
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.output, progress_through_sorting("in.txt"));
}

// --- Kills and runs at the same time ---------------------------------------------------------

// Bytes the process has handed to write calls so far (progress lines included), from /proc.
std::uint64_t bytes_written(int pid) {
    std::istringstream io(proc_text(pid, "io"));
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    return 0;
}

// True when `pid` holds a descriptor open for writing on a file in `folder` (the output, whatever
// its name or lack of one).
bool writes_into(int pid, const std::string& folder) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = opendir(fds.c_str());
    if (entries == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).rfind(folder + "/", 0) != 0) continue;
        std::istringstream info(proc_text(pid, std::string("fdinfo/") + entry->d_name));
        std::string key;
        unsigned flags = 0;
        while (info >> key) {
            if (key == "flags:") {
                info >> std::oct >> flags;
                break;
            }
        }
        found = found || (flags & O_ACCMODE) != O_RDONLY;
    }
    closedir(entries);
    return found;
}

// What a kill may leave besides the named files: only a complete copy under a hidden name (the
// copy route keeps one while it overwrites the file; the rename route has one for the moment
// between naming its copy and renaming it). Removes it, so the next run starts clean.
void expect_at_most_a_complete_hidden_copy(const std::string& folder, const std::vector<std::string>& files,
                                           const std::string& for_name, const std::string& sorted, bool* kept) {
    const std::vector<std::string> left = entries_left(folder, files);
    EXPECT_LE(left.size(), 1u) << "more than one file left";
    *kept = false;
    for (const std::string& name : left) {
        EXPECT_EQ(name.rfind("." + for_name + ".rowsift-", 0), 0u) << "a stray file: " << name;
        EXPECT_TRUE(read_file(folder + "/" + name) == sorted) << "the hidden copy " << name << " is not complete";
        *kept = true;
        unlink((folder + "/" + name).c_str());
    }
}

struct kill_moment {
    std::string name;
    std::function<bool(int pid)> reached;
};

// Kills at moments taken from the child's descriptors and its count of written bytes: while it
// reads, as its output opens, at shares of the output written (for the copy route both the copy
// and the overwrite), and once the copy route's copy has its name.
std::vector<kill_moment> kill_moments(const std::string& folder, const std::string& input_path,
                                      std::uint64_t output_bytes, bool two_writes) {
    std::vector<kill_moment> moments = {
        {"while reading",
         [=](int pid) { return holds_descriptor(pid, input_path, access_kind::reading) && !writes_into(pid, folder); }},
        {"as the output opens", [=](int pid) { return writes_into(pid, folder); }},
    };
    const std::vector<double> shares = two_writes ? std::vector<double>{0.3, 0.7, 1.0, 1.3, 1.7, 1.95}
                                                  : std::vector<double>{0.3, 0.7, 0.95};
    for (double share : shares) {
        const auto threshold = static_cast<std::uint64_t>(share * static_cast<double>(output_bytes));
        moments.push_back({"after " + std::to_string(static_cast<int>(share * 100)) + "% of the output is written",
                           [=](int pid) { return bytes_written(pid) >= threshold; }});
    }
    if (two_writes) {
        moments.push_back({"once the copy has a name", [=](int) { return !entries_left(folder, {"in.txt", "link.txt"}).empty(); }});
    }
    return moments;
}

// SIGKILL cannot be held. Whenever it lands in an in-place run, the name holds exactly the old
// lines or exactly the sorted ones; on the copy route (a file with a second hard link) the file
// may be half overwritten, but then a complete hidden copy holds the sorted lines. Nothing else is
// left in the folder.
TEST_F(FaultTest, ASigkillAtAnyMomentLeavesTheOldOrTheSortedLinesWhole) {
    const std::string input = random_lines(signal_test_bytes, 43, false, 200, 1200);
    const std::string expected = sorted_output(input);
    for (bool hard_link : {false, true}) {
        int landed_while_writing = 0;
        const std::vector<kill_moment> moments = kill_moments(folder, path("in.txt"), expected.size(), hard_link);
        for (const kill_moment& moment : moments) {
            SCOPED_TRACE((hard_link ? "copy route, " : "rename route, ") + moment.name);
            write_file(path("in.txt"), input);
            unlink(path("link.txt").c_str());
            if (hard_link) {
                ASSERT_EQ(link(path("in.txt").c_str(), path("link.txt").c_str()), 0);
            }
            bool writing_when_killed = false;
            const program_result result = run_rowsift({"in.txt", "in.txt"}, folder, {}, [&](int pid) {
                if (!wait_until(pid, [&] { return moment.reached(pid); })) return;
                writing_when_killed = writes_into(pid, folder);
                kill(pid, SIGKILL);
            });
            landed_while_writing += writing_when_killed ? 1 : 0;
            const std::string after = read_file(path("in.txt"));
            bool copy_kept = false;
            expect_at_most_a_complete_hidden_copy(folder, {"in.txt", "link.txt"}, "in.txt", expected, &copy_kept);
            if (after != input && after != expected) {
                EXPECT_TRUE(hard_link && copy_kept) << "the file is neither old nor sorted, and no copy holds the sorted lines";
            }
            if (hard_link) {
                EXPECT_TRUE(read_file(path("link.txt")) == after) << "the hard link was broken";
            }
            if (result.signal != SIGKILL) {
                EXPECT_EQ(result.status, 0);
                EXPECT_TRUE(after == expected);
            }
        }
        // Most moments fall while the output is open; if none did, nothing was tested.
        EXPECT_GE(landed_while_writing, 2) << "too few kills landed while the output was being written";
    }
}

// A new output appears under its name only once complete: a kill before that leaves no file.
TEST_F(FaultTest, ASigkilledRunIntoANewNameLeavesNoFileUnderIt) {
    const std::string input = random_lines(signal_test_bytes, 44, false, 200, 1200);
    const std::string expected = sorted_output(input);
    write_file(path("in.txt"), input);
    int landed_while_writing = 0;
    std::vector<kill_moment> moments = kill_moments(folder, path("in.txt"), expected.size(), false);
    for (const kill_moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        unlink(path("new.txt").c_str());
        bool writing_when_killed = false;
        run_rowsift({"in.txt", "new.txt"}, folder, {}, [&](int pid) {
            if (!wait_until(pid, [&] { return moment.reached(pid); })) return;
            writing_when_killed = writes_into(pid, folder);
            kill(pid, SIGKILL);
        });
        landed_while_writing += writing_when_killed ? 1 : 0;
        if (writing_when_killed) {
            EXPECT_FALSE(file_exists(path("new.txt")) && read_file(path("new.txt")) != expected)
                << "a killed run left an incomplete file under the new name";
        }
        bool copy_kept = false;
        expect_at_most_a_complete_hidden_copy(folder, {"in.txt", "new.txt"}, "new.txt", expected, &copy_kept);
        EXPECT_EQ(read_file(path("in.txt")), input);
    }
    EXPECT_GE(landed_while_writing, 2) << "too few kills landed while the output was being written";
}

// Reads a file whole under a shared lock, as rowsift reads its input.
std::string read_locked(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    flock(fd, LOCK_SH);
    std::string bytes;
    char chunk[1 << 16];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

// A handful of runs started a moment apart on one name, in place on one file or each from its own
// input into one output, on the rename route and on the copy route (a second hard link). Each
// rename is whole and each overwrite is made under the lock, so a reader that locks as rowsift
// does always finds one complete version, and at the end the name holds one run's whole output.
TEST_F(FaultTest, RunsAtTheSameTimeOnOneNameLeaveOneRunsWholeOutput) {
    constexpr int runs = 6;
    const std::string input = random_lines(std::size_t{8} << 20, 45, false, 20, 200);
    const std::string expected = sorted_output(input);
    std::vector<std::string> sorted_inputs;
    for (int k = 0; k < runs; ++k) {
        const std::string own = random_lines((std::size_t{2} << 20) + static_cast<std::size_t>(k) * 100000, 46 + static_cast<std::uint64_t>(k), false, 20, 200);
        write_file(path("in" + std::to_string(k) + ".txt"), own);
        sorted_inputs.push_back(sorted_output(own));
    }
    const std::string old_output = "old output\r\n";
    for (bool hard_link : {false, true}) {
        for (bool in_place : {true, false}) {
            SCOPED_TRACE(std::string(hard_link ? "copy route, " : "rename route, ") + (in_place ? "in place" : "different inputs"));
            const std::string name = in_place ? "in.txt" : "out.txt";
            std::vector<std::string> versions = in_place ? std::vector<std::string>{input, expected} : sorted_inputs;
            if (!in_place) versions.push_back(old_output);
            write_file(path(name), in_place ? input : old_output);
            unlink(path("link.txt").c_str());
            if (hard_link) {
                ASSERT_EQ(link(path(name).c_str(), path("link.txt").c_str()), 0);
            }
            std::atomic<bool> done{false};
            int torn = 0;
            int samples = 0;
            std::thread reader([&] {
                while (!done.load()) {
                    const std::string now = read_locked(path(name));
                    ++samples;
                    if (std::find(versions.begin(), versions.end(), now) == versions.end()) ++torn;
                }
            });
            std::vector<program_result> results(runs);
            std::vector<std::thread> starters;
            for (int k = 0; k < runs; ++k) {
                starters.emplace_back([&, k] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5 * k));
                    results[static_cast<std::size_t>(k)] =
                        run_rowsift({in_place ? "in.txt" : "in" + std::to_string(k) + ".txt", name}, folder);
                });
            }
            for (std::thread& starter : starters) starter.join();
            done.store(true);
            reader.join();
            for (const program_result& result : results) EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_EQ(torn, 0) << "of " << samples << " reads, " << torn << " found no complete version";
            const std::string final_content = read_file(path(name));
            if (in_place) {
                EXPECT_TRUE(final_content == expected);
            } else {
                EXPECT_NE(std::find(sorted_inputs.begin(), sorted_inputs.end(), final_content), sorted_inputs.end())
                    << "the output is no run's whole output";
            }
            if (hard_link) {
                EXPECT_TRUE(read_file(path("link.txt")) == final_content);
            }
            std::vector<std::string> files = {"in.txt", "out.txt", "link.txt"};
            for (int k = 0; k < runs; ++k) files.push_back("in" + std::to_string(k) + ".txt");
            EXPECT_EQ(entries_left(folder, files), std::vector<std::string>{});
        }
    }
}

// The copy the copy route keeps beside a file with other links, made by the kernel: larger than
// the buffer the other way uses, so that way loops too when the next test makes the kernel refuse.
// A source shorter than asked for fails.
TEST_F(FaultTest, ANamedFileIsCopiedWhole) {
    const std::string source = random_lines(200000, 91, true, 5, 40);
    write_file(path("source"), source);
    write_file(path("target"), std::string(source.size() + 10, 'x'));
    platform::folder in;
    ASSERT_TRUE(platform::open_folder(folder.c_str(), &in));
    platform::file into;
    ASSERT_TRUE(platform::open_existing_for_writing(in, "target", &into));
    EXPECT_TRUE(platform::copy_named_file_into(in, "source", into, source.size()));
    EXPECT_FALSE(platform::copy_named_file_into(in, "source", into, source.size() + 1));
    EXPECT_TRUE(platform::close_file(into));
    platform::close_folder(in);
    EXPECT_EQ(read_file(path("target")).substr(0, source.size()), source);
}

// Where the kernel cannot copy (across file systems, or one without copy_file_range), the copy
// goes through a buffer: the test above, run again with every copy_file_range refused as EXDEV.
TEST_F(FaultTest, ANamedFileIsCopiedWholeWhereTheKernelCannotCopyIt) {
    SKIP_WITHOUT_STRACE();
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const program_result result =
        run_strace({"-f", "-o", path("trace"), "-e", "trace=copy_file_range", "-e", "inject=copy_file_range:error=EXDEV",
                    self, "--gtest_filter=FaultTest.ANamedFileIsCopiedWhole"},
                   folder);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    EXPECT_NE(read_file(path("trace")).find("EXDEV"), std::string::npos) << "copy_file_range was never refused";
}

// A file that is a mount point of its own (a bind mount) cannot be renamed over (EBUSY): it is
// overwritten in place behind a hidden copy, keeping its inode, and the copy is removed.
TEST_F(FaultTest, ABindMountedFileIsOverwrittenInPlace) {
    const std::string cannot_mount = enter_private_mount_namespace();
    if (!cannot_mount.empty()) GTEST_SKIP() << cannot_mount;
    const std::string input = random_lines(100000, 47, false, 5, 40);
    write_file(path("source.txt"), input);
    write_file(path("in.txt"), "the mount point\n");
    ASSERT_EQ(mount(path("source.txt").c_str(), path("in.txt").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted = path("in.txt");
    struct stat before {};
    ASSERT_EQ(stat(path("in.txt").c_str(), &before), 0);
    const program_result result = run_rowsift({"in.txt", "in.txt"}, folder);
    EXPECT_TRUE(is_success_output(result.output, "in.txt", lines_of(input).size())) << result.output;
    EXPECT_EQ(read_file(path("source.txt")), sorted_output(input));
    struct stat after {};
    ASSERT_EQ(stat(path("in.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(entries_left(folder, {"in.txt", "source.txt"}), std::vector<std::string>{});
}

// --- Memory limits ----------------------------------------------------------------------------

// Every address-space limit, from the least under which the program starts at all to well past
// the most it could use, ends either in a correct sort (in memory, or in chunks through temporary
// files when the file does not fit) or in a clean failure for want of memory with the file byte
// for byte what it was: never an abort, a std::bad_alloc or a signal. Threads are optional: once
// a limit has let a run sort, every larger one must too.
TEST_F(FaultTest, EveryAddressSpaceLimitEndsInACleanFailureOrACorrectSort) {
#ifdef ROWSIFT_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space; no limit lets the program start";
#endif
    // Above the sizes at which counting, indexing and sorting take threads; and lines of 2 MiB
    // among short ones, which every chunk and every merged run must hold whole.
    std::string long_lines = random_lines(std::size_t{4} << 20, 52, false, 16, 40);
    for (int k = 0; k < 6; ++k) {
        const std::size_t at = long_lines.find('\n', long_lines.size() / 7 * static_cast<std::size_t>(k + 1)) + 1;
        long_lines.insert(at, std::string(std::size_t{2} << 20, static_cast<char>('c' + k)) + "\n");
    }
    const std::string inputs[] = {random_lines(std::size_t{9} << 19, 51, false, 16, 40), long_lines};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(testing::Message() << input.size() << " bytes of input");
        const std::string expected = sorted_output(input);
        const std::uint64_t lines = lines_of(input).size();
        const std::string load_failure = "Failed to allocate enough memory to load file!\n" + std::string(usage_text);
        // Short of memory for the merge's blocks, before the output or after "Saving...".
        const std::string merge_failure = progress_through_sorting("in.txt") + "Failed to allocate enough memory to load file!\n";
        const std::string final_merge_failure =
            progress_through_sorting("in.txt") + "Saving...\nFailed to allocate enough memory to load file!\n";

        bool hung = false;
        auto run_with_limit = [&](rlim_t limit, const std::vector<std::string>& arguments) {
            return run_rowsift(
                arguments, folder,
                [limit] {
                    struct rlimit address_space {limit, limit};
                    setrlimit(RLIMIT_AS, &address_space);
                },
                [&hung](int pid) { hung = kill_if_still_running_after(pid, 20) || hung; });
        };
        // The least limit, in steps of 512 KiB, under which the bare program prints its usage.
        const rlim_t step = 512 << 10;
        rlim_t low = 1;
        rlim_t high = 128;
        while (low < high) {
            const rlim_t middle = (low + high) / 2;
            const program_result bare = run_with_limit(middle * step, {});
            if (bare.status == 0 && bare.output == usage_text) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        ASSERT_LT(low, 128u) << "the program does not start under 64 MiB of address space";
        const rlim_t floor = low * step;

        // Fine steps across the file, the table and an output block; coarse ones across the stacks
        // of the worker threads.
        std::vector<rlim_t> limits;
        const rlim_t fine_end = floor + static_cast<rlim_t>(input.size() + lines * sizeof(char*)) + (rlim_t{8} << 20);
        for (rlim_t limit = floor; limit < fine_end; limit += step) limits.push_back(limit);
        for (rlim_t limit = fine_end; limit < fine_end + (rlim_t{64} << 20); limit += rlim_t{4} << 20) limits.push_back(limit);

        rlim_t first_success = 0;
        std::string on_disk;
        for (rlim_t limit : limits) {
            SCOPED_TRACE(testing::Message() << "RLIMIT_AS " << (limit >> 10) << " KiB (" << ((limit - floor) >> 10)
                                            << " KiB above the least)");
            if (on_disk != input) write_file(path("in.txt"), input);
            program_result result = run_with_limit(limit, {"in.txt", "in.txt"});
            // The loader may, rarely, fail to map a library (status 127, before any rowsift code
            // runs); that says nothing about rowsift, so try such a limit again.
            for (int retry = 0; retry < 3 && result.status == 127; ++retry) {
                result = run_with_limit(limit, {"in.txt", "in.txt"});
            }
            on_disk = read_file(path("in.txt"));
            ASSERT_FALSE(hung) << "the run hung: " << result.output;
            ASSERT_EQ(result.signal, 0) << result.output;
            ASSERT_EQ(result.errors, "");
            if (result.status == 0) {
                ASSERT_TRUE(is_success_output(result.output, "in.txt", lines)) << result.output;
                ASSERT_TRUE(on_disk == expected);
                if (first_success == 0) first_success = limit;
                continue;
            }
            ASSERT_EQ(result.status, 1) << result.output << result.errors;
            ASSERT_TRUE(result.output == load_failure || result.output == merge_failure ||
                        result.output == final_merge_failure || result.output == write_failure("in.txt"))
                << result.output;
            ASSERT_TRUE(on_disk == input) << "the file changed: " << on_disk.size() << " bytes, was " << input.size();
            ASSERT_EQ(first_success, 0u) << "a larger limit failed after " << (first_success >> 10)
                                         << " KiB had sorted: " << result.output;
        }
        // Below the room for the whole file in memory, the file is sorted in chunks.
        EXPECT_LT(first_success, floor + static_cast<rlim_t>(input.size())) << "only limits that hold the whole file let it sort";
        EXPECT_NE(first_success, 0u) << "no limit let the run sort";
    }
}

// Threads are optional everywhere: with none to be had (a process limit as an unprivileged user;
// root is exempt from it) or only a few, a file big enough for every parallel path still sorts.
TEST_F(FaultTest, AFileSortsWhenThreadsCannotBeStarted) {
    if (geteuid() != 0) GTEST_SKIP() << "limiting threads needs a user of their own: run as root, which drops to 65534";
    // Past the sizes for parallel reading and writing (16 MiB) and sorting (128 Ki lines).
    const std::string input = random_lines(std::size_t{17} << 20, 52, false, 60, 140);
    const std::string expected = sorted_output(input);
    for (rlim_t processes : {rlim_t{1}, rlim_t{2}, rlim_t{4}}) {
        SCOPED_TRACE(testing::Message() << "RLIMIT_NPROC " << processes);
        write_file(path("in.txt"), input);
        chmod(path("in.txt").c_str(), 0666);
        bool hung = false;
        const program_result result = run_rowsift(
            {"in.txt", "in.txt"}, folder,
            [processes] {
                struct rlimit limit {processes, processes};
                if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                    setrlimit(RLIMIT_NPROC, &limit) != 0 || setresuid(65534, 65534, 65534) != 0) {
                    _exit(125);
                }
            },
            [&hung](int pid) { hung = kill_if_still_running_after(pid, 60); });
        if (result.status == 125) GTEST_SKIP() << "cannot switch to uid 65534";
        if (result.output.rfind("Failed to open input file!", 0) == 0) {
            GTEST_SKIP() << "the temporary folder " << folder << " is not readable by uid 65534";
        }
        ASSERT_FALSE(hung) << "the run hung: " << result.output;
        EXPECT_TRUE(is_success_output(result.output, "in.txt", lines_of(input).size())) << result.output;
        EXPECT_TRUE(read_file(path("in.txt")) == expected);
    }
}

// --- Odd inputs -------------------------------------------------------------------------------

// A socket has no lines to give: it fails at the open, reached directly or through a link, and
// nothing is created. (A folder is among the program's own failure tests; FIFOs, pipes and devices
// are read to their end, see test_external.cpp.)
TEST_F(FaultTest, ASocketFailsAtTheOpen) {
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = path("socket");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(symlink(socket_path.c_str(), path("link-to-socket").c_str()), 0);

    for (const std::string& input : {socket_path, path("link-to-socket")}) {
        SCOPED_TRACE(input);
        const program_result result = run_rowsift({input, "out.txt"}, folder);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, "Failed to open input file!\n" + std::string(usage_text));
        EXPECT_FALSE(file_exists(path("out.txt")));
    }
    close(sock);
}

std::string every_byte_lines() {
    std::string text;
    for (int value = 0; value < 256; ++value) text += std::string(1, static_cast<char>(value)) + "\r\n";
    std::mt19937_64 random(61);
    for (int i = 0; i < 5000; ++i) {
        std::string line(random() % 40, ' ');
        for (char& c : line) c = static_cast<char>(random() % 256);
        text += line + (random() % 2 ? "\n" : "\r\n");
    }
    return text;
}

// Content at the edges of the line format; the output holds exactly the input's lines, in order.
TEST_F(FaultTest, OddContentKeepsExactlyItsLines) {
    std::string one_long_line(20u << 20, 'q');  // five output blocks in one line
    struct content_case {
        const char* name;
        std::string input;
    };
    const std::vector<content_case> cases = {
        {"a 20 MB line among short ones", "m\r\n" + one_long_line + "\r\na\nz"},
        {"a 20 MB line without a line end", one_long_line},
        {"only LFs", std::string(100000, '\n')},
        {"only CR LFs", [] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += "\r\n";
             return s;
         }()},
        {"only line ends, mixed, CR CR LF", "\n\r\n\r\r\n\n\r\r\r\n\r"},
        {"CRs but no LF", std::string(1000, '\r')},
        {"invalid UTF-8",
         "\xc3\x28\n\xa0\xa1\r\n\xe2\x28\xa1\n\xf0\x28\x8c\xbc\n\xc0\xaf\n\xed\xa0\x80\n\xff\xfe\xfd\n"
         "\xef\xbb\xbf" "bom\n\x80\n\xf8\x88\x80\x80\x80\n"},
        {"every byte value", every_byte_lines()},
        {"NUL bytes", std::string("\0\n\0\0\r\n\0a\n\0\0\0", 12)},
    };
    for (const content_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in.txt"), c.input);
        const program_result result = run_rowsift({"in.txt", "out.txt"}, folder);
        EXPECT_TRUE(is_success_output(result.output, "in.txt", lines_of(c.input).size())) << result.output.substr(0, 500);
        EXPECT_TRUE(testing_support::same_bytes(read_file(path("out.txt")), sorted_output(c.input)));
    }
}

// --- Permissions ------------------------------------------------------------------------------

// Runs as the unprivileged user when the tests run as root, who could write anything.
void drop_privileges_if_root() {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
        _exit(125);
    }
}

// Where a rename could not keep what the file is, the file keeps its inode: a writable file in a
// folder that may not be written takes the in-place steps, and another user's writable file (whose
// owner a new file cannot be given) is overwritten behind a hidden copy. Either way it ends sorted,
// with its owner and mode, and nothing is left beside it.
TEST_F(FaultTest, AFileWhoseRenameCannotKeepItIsSortedInPlaceByAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
    const std::string input = "pear\napple\nfig\n";
    ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("shared").c_str(), 0777), 0);
    struct owner_case {
        const char* name;
        std::string file;
        uid_t owner;
    };
    const std::vector<owner_case> cases = {
        {"a writable file in a folder that may not be written", "locked/own.txt", 65534},
        {"another user's writable file", "shared/roots.txt", 0},
    };
    for (const owner_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.file), input);
        ASSERT_EQ(chown(path(c.file).c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(path(c.file).c_str(), 0666), 0);
        struct stat before {};
        ASSERT_EQ(stat(path(c.file).c_str(), &before), 0);
        const program_result result = run_rowsift({c.file, c.file}, folder, drop_privileges_if_root);
        if (result.status == 125) GTEST_SKIP() << "cannot switch to uid 65534";
        if (result.output.rfind("Failed to open input file!", 0) == 0) {
            GTEST_SKIP() << "the temporary folder " << folder << " is not readable by uid 65534";
        }
        EXPECT_TRUE(is_success_output(result.output, c.file, 3)) << result.output;
        EXPECT_EQ(read_file(path(c.file)), "apple\r\nfig\r\npear\r\n");
        struct stat after {};
        ASSERT_EQ(stat(path(c.file).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_mode & 07777, 0666u);
        const std::string in_folder = path(c.file.substr(0, c.file.find('/')));
        EXPECT_EQ(entries_left(in_folder, {c.file.substr(c.file.find('/') + 1)}), std::vector<std::string>{});
    }
}

TEST_F(FaultTest, AnOutputThatMayNotBeWrittenIsRefusedAndTheInputKept) {
    const std::string input = "pear\napple\nfig\n";
    const std::string old_output = "old content\r\n";
    write_file(path("in.txt"), input);
    chmod(path("in.txt").c_str(), 0444);
    ASSERT_EQ(mkdir(path("locked").c_str(), 0555), 0);
    const program_result probe = run_rowsift({"in.txt"}, folder, drop_privileges_if_root);
    if (probe.status == 125) GTEST_SKIP() << "cannot switch to uid 65534";
    if (probe.output.rfind("Reading", 0) != 0) {
        GTEST_SKIP() << "the temporary folder " << folder << " is not readable by uid 65534";
    }
    struct denied_case {
        const char* name;
        std::string output_name;
    };
    const std::vector<denied_case> cases = {
        {"the input itself, read-only", "in.txt"},
        {"an existing read-only file", "out.txt"},
        {"a new file in a read-only folder", "locked/new.txt"},
    };
    for (const denied_case& c : cases) {
        SCOPED_TRACE(c.name);
        chmod(path("out.txt").c_str(), 0644);
        write_file(path("out.txt"), old_output);
        chmod(path("out.txt").c_str(), 0444);
        const program_result result = run_rowsift({"in.txt", c.output_name}, folder, drop_privileges_if_root);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Could not open output file!\n" + usage_text);
        EXPECT_EQ(read_file(path("in.txt")), input);
        EXPECT_EQ(read_file(path("out.txt")), old_output);
        EXPECT_FALSE(file_exists(path("locked/new.txt")));
    }
}

// --- The external sort: temporary files and the merge --------------------------------------------

// Small enough that a few megabytes make dozens of runs and more than one merge pass.
const char* const tiny_budget = "ROWSIFT_MEMORY=256K";

// True when `pid` holds a temporary file of `folder` open. Having no name, it shows as "folder/#N
// (deleted)", or under the name it had when the folder takes no unnamed files; a file that still
// has its name is not one (a sanitizer runtime puts one of its own there for a moment at start).
bool holds_temporary_file(int pid, const std::string& folder) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(fds.c_str());
    if (listing == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(listing)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        const std::string path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::string unnamed = " (deleted)";
        if (path.rfind(folder + "/", 0) == 0 && path.size() > unnamed.size() &&
            path.compare(path.size() - unnamed.size(), unnamed.size(), unnamed) == 0) {
            found = true;
        }
    }
    closedir(listing);
    return found;
}

// The temporary files go in a folder of their own, apart from the output's, so that a write into
// the output's folder is a write of the output.
class ExternalFaultTest : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        spill = real_path(testing_support::make_temporary_folder());
        ASSERT_FALSE(spill.empty());
    }
    void TearDown() override {
        FaultTest::TearDown();
        testing_support::remove_tree(spill);
    }
    std::string spill;
};

// A temporary folder too small for the runs: the run stops before the first of them is written,
// names the folder, and touches no output: a new one is not created, an old one and the input
// itself keep their content. Nothing is left in the folder.
TEST_F(ExternalFaultTest, AFullTemporaryFolderStopsTheRunBeforeTheOutput) {
    const std::string cannot_mount = enter_private_mount_namespace();
    if (!cannot_mount.empty()) GTEST_SKIP() << cannot_mount;
    ASSERT_NO_FATAL_FAILURE(mount_small_tmpfs(spill, "1m"));
    const std::string input = random_lines(std::size_t{3} << 20, 71, false, 5, 60);
    const std::string old_content = "old content\r\n";
    for (const std::string output : {"new.txt", "old.txt", "in.txt"}) {
        SCOPED_TRACE(output);
        write_file(path("in.txt"), input);
        write_file(path("old.txt"), old_content);
        const program_result result =
            run_program("/usr/bin/env", {tiny_budget, "TMPDIR=" + spill, ROWSIFT_BINARY, "in.txt", output}, folder);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Not enough free space for temporary files in " + spill + "!\n");
        EXPECT_FALSE(file_exists(path("new.txt")));
        EXPECT_EQ(read_file(path("old.txt")), old_content);
        EXPECT_EQ(read_file(path("in.txt")), input);
        EXPECT_EQ(folder_listing(spill), "");
    }
}

// The input is to be replaced, but its file system has no room for a complete copy beside it:
// with the runs the only other copy of its lines, it is not overwritten. The run says so and
// leaves the file as it was.
TEST_F(ExternalFaultTest, AnInputWithNoRoomForACopyIsNotOverwritten) {
    const std::string cannot_mount = enter_private_mount_namespace();
    if (!cannot_mount.empty()) GTEST_SKIP() << cannot_mount;
    const std::string small = path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(mount_small_tmpfs(small, "5m"));
    const std::string input = random_lines(std::size_t{3} << 20, 76, false, 5, 60);
    write_file(small + "/in.txt", input);
    const program_result result =
        run_program("/usr/bin/env", {tiny_budget, "TMPDIR=" + spill, ROWSIFT_BINARY, "in.txt", "in.txt"}, small);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Not enough free space for a copy of in.txt; it is left as it was!\n");
    EXPECT_TRUE(read_file(small + "/in.txt") == input);
    EXPECT_EQ(folder_listing(small), "in.txt ");
    EXPECT_EQ(folder_listing(spill), "");
}

// The main thread's calls of `call` in an strace log up to and including the first whose line
// holds `marker`: the index for an inject's when=, which counts each thread on its own. 0 when
// none does.
std::size_t main_thread_call_index(const std::string& log, const std::string& call, const std::string& marker) {
    std::istringstream lines(read_file(log));
    std::string main_thread;
    std::size_t seen = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        // The first call is the main thread's; a thread's exit shows as a line without one.
        if (main_thread.empty() && line.find(call + "(") != std::string::npos) main_thread = thread;
        if (thread != main_thread || line.find(call + "(") == std::string::npos) continue;
        ++seen;
        if (line.find(marker) != std::string::npos) return seen;
    }
    return 0;
}

// ENOSPC and EIO on the runs' writes and reads: the message, status 1, no new output left
// (before the final merge it is not begun; during it, it has no name yet), and no temporary file
// left.
// Runs packed (lines of shared filler) and runs stored as written (random bytes) alike.
TEST_F(ExternalFaultTest, AFailingTemporaryFileIsReportedAndLeavesNothing) {
    SKIP_WITHOUT_STRACE();
    for (const std::string& input : {random_lines(std::size_t{3} << 20, 72, false, 40, 120), testing_support::noise_lines(std::size_t{3} << 20, 72)}) {
    SCOPED_TRACE(input.size());
    struct temporary_fault {
        const char* name;
        std::string inject;
        std::string message;
    };
    // The loader reads the libraries with pread64 too: count the main thread's reads up to its
    // first of a temporary file in a dry run.
    const std::string log = path("strace.log");
    run_strace({"-f", "-y", "-o", log, "-E", tiny_budget, "-E", "TMPDIR=" + spill, "-e", "trace=pread64", ROWSIFT_BINARY,
                "/dev/stdin", "out.txt"},
               folder, {}, standard_input_from_pipe(input));
    const std::size_t first_read_back = main_thread_call_index(log, "pread64", spill + "/");
    unlink(log.c_str());
    ASSERT_GT(first_read_back, 0u) << "no read of a temporary file was seen";
    const std::vector<temporary_fault> faults = {
        {"first run write EIO", "pwrite64:error=EIO:when=1", "Failed to write temporary file in " + spill + "!\n"},
        {"third run write ENOSPC", "pwrite64:error=ENOSPC:when=3", "Failed to write temporary file in " + spill + "!\n"},
        {"first read back EIO", "pread64:error=EIO:when=" + std::to_string(first_read_back),
         "Failed to read temporary file in " + spill + "!\n"},
        {"a later read back EIO", "pread64:error=EIO:when=" + std::to_string(first_read_back + 40),
         "Failed to read temporary file in " + spill + "!\n"},
    };
    for (const temporary_fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        unlink(path("out.txt").c_str());
        const std::string call = fault.inject.substr(0, fault.inject.find(':'));
        const program_result result = run_strace(
            {"-f", "-o", "/dev/null", "-E", tiny_budget, "-E", "TMPDIR=" + spill, "-e", "trace=" + call, "-e",
             "inject=" + fault.inject, ROWSIFT_BINARY, "/dev/stdin", "out.txt"},
            folder, {}, standard_input_from_pipe(input));
        EXPECT_EQ(result.status, 1) << result.output;
        const std::string message = fault.message;
        ASSERT_GE(result.output.size(), message.size());
        EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message) << result.output;
        EXPECT_EQ(result.output.rfind(progress_through_sorting("/dev/stdin"), 0), 0u) << result.output;
        EXPECT_FALSE(file_exists(path("out.txt")));
        EXPECT_EQ(folder_listing(spill), "");
    }
    }
}

// In the child: one CPU, the first the test may use, so that every call is the main thread's and
// "the Nth write" means the same write in every run.
std::function<void()> on_one_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int first = 0;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    }
    return [first] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        sched_setaffinity(0, sizeof one, &one);
    };
}

// The name of the complete copy a replacement keeps beside `name` while it overwrites the file,
// or "" when there is none.
std::string kept_copy(const std::vector<std::string>& left, const std::string& name) {
    for (const std::string& entry : left) {
        if (entry.rfind("." + name + ".rowsift-", 0) == 0) return entry;
    }
    return {};
}

// The final merge's writes into the output fail, along each route a file is replaced by: a new
// output never appears; the input itself (which the runs alone hold by then) and another file are
// left wholly old or wholly new: a hard-linked input whose overwrite fails is written again from
// its complete sorted copy beside it, which stays should that fail too; a hard link stays one; no
// temporary file is left anywhere.
TEST_F(ExternalFaultTest, AFailedFinalMergeLosesNoLine) {
    SKIP_WITHOUT_STRACE();
    const std::string input = random_lines(std::size_t{3} << 20, 73, false, 5, 60);
    const std::string expected = sorted_output(input);
    const std::string other_old = random_lines(std::size_t{1} << 18, 74, true, 10, 30);
    const std::vector<std::string> budget = {"-E", tiny_budget, "-E", "TMPDIR=" + spill};
    const std::function<void()> one_cpu = on_one_cpu();
    std::vector<replaced_file> cases = {{"a new file", "out.txt", false}};
    cases.insert(cases.end(), existing_replaced_files().begin(), existing_replaced_files().end());
    for (const replaced_file& c : cases) {
        auto set_up = [&] { set_up_replaced(c, input, other_old); };
        set_up();
        const output_calls seen = calls_into_folder(folder, {"in.txt", c.output}, budget, one_cpu);
        ASSERT_GE(seen.writes.size(), 1u) << "no write of the output was seen";
        for (const injected_fault& fault : output_faults(seen)) {
            if (fault.inject.rfind("close", 0) == 0 && seen.first_close_after == 0) continue;
            SCOPED_TRACE(std::string(c.name) + ": " + fault.name);
            set_up();
            std::vector<std::string> arguments = {"-f", "-o", "/dev/null"};
            arguments.insert(arguments.end(), budget.begin(), budget.end());
            const std::string call = fault.inject.substr(0, fault.inject.find(':'));
            arguments.insert(arguments.end(), {"-e", "trace=" + call, "-e", "inject=" + fault.inject, ROWSIFT_BINARY,
                                               "in.txt", c.output});
            const program_result result = run_strace(arguments, folder, {}, one_cpu);
            std::vector<std::string> left = entries_left(folder, own_files(c));
            if (c.hard_link && result.status == 0) {
                // A fault in overwriting the linked input is mended from the complete copy beside
                // it (no old content is at hand to put back): the file ends wholly new.
                EXPECT_TRUE(is_success_output(result.output, "in.txt", testing_support::lines_of(input).size()))
                    << result.output;
                EXPECT_TRUE(read_file(path("in.txt")) == expected);
                EXPECT_TRUE(read_file(path("link.txt")) == expected);
                EXPECT_EQ(left, std::vector<std::string>{});
                EXPECT_EQ(folder_listing(spill), "");
                continue;
            }
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, write_failure("in.txt"));
            if (c.output == "out.txt") {
                EXPECT_EQ(read_file(path("in.txt")), input);
            } else {
                const std::string after = read_file(path(c.output));
                const std::string old_content = c.output == "in.txt" ? input : other_old;
                const std::string copy = kept_copy(left, c.output);
                if (!copy.empty()) {
                    EXPECT_TRUE(c.hard_link) << "a copy was kept where none was needed";
                    EXPECT_TRUE(read_file(path(copy)) == expected) << "the kept copy is not the sorted text";
                    left.erase(std::find(left.begin(), left.end(), copy));
                    unlink(path(copy).c_str());
                } else {
                    EXPECT_TRUE(after == old_content || after == expected)
                        << "the file is neither old nor new: " << after.size() << " bytes";
                }
                if (c.hard_link) {
                    EXPECT_TRUE(read_file(path("link.txt")) == after) << "the hard link was broken";
                }
            }
            EXPECT_EQ(left, std::vector<std::string>{});
            EXPECT_EQ(folder_listing(spill), "");
        }
    }
}

// A stop signal while the runs are written ends the run at once: no output, no temporary file.
// One during the final merge into a regular file is held until the output is whole, then ends
// the run before the timing report.
TEST_F(ExternalFaultTest, AStopSignalLeavesNoTemporaryFileAndNoHalfWrittenOutput) {
    const std::string input = random_lines(std::size_t{32} << 20, 75, false, 20, 200);
    const std::string expected = sorted_output(input);
    write_file(path("in.txt"), input);
    int caught_in_runs = 0;
    int caught_in_merge = 0;
    for (int sig : {SIGINT, SIGTERM}) {
        for (bool during_merge : {false, true}) {
            SCOPED_TRACE(testing::Message() << strsignal(sig) << (during_merge ? " during the final merge" : " while runs are written"));
            unlink(path("out.txt").c_str());
            bool writing_when_sent = false;
            bool sent = false;
            const program_result result = run_program(
                "/usr/bin/env", {"ROWSIFT_MEMORY=4M", "TMPDIR=" + spill, ROWSIFT_BINARY, "in.txt", "out.txt"}, folder,
                default_stop_signals, [&](int pid) {
                    const bool caught = wait_until(pid, [&] {
                        return during_merge ? writes_into(pid, folder) : holds_temporary_file(pid, spill);
                    });
                    if (!caught) return;
                    kill(pid, sig);
                    sent = true;
                    writing_when_sent = writes_into(pid, folder);
                });
            EXPECT_EQ(folder_listing(spill), "");
            if (!sent) continue;
            const bool saved = result.output.find("Saving...\n") != std::string::npos;
            if (writing_when_sent) {
                ++caught_in_merge;
                EXPECT_EQ(result.signal, sig);
                EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Saving...\n");
                EXPECT_TRUE(read_file(path("out.txt")) == expected) << "the output is not whole";
            } else if (!saved) {
                ++caught_in_runs;
                EXPECT_EQ(result.signal, sig);
                EXPECT_FALSE(file_exists(path("out.txt")));
            }
        }
    }
    EXPECT_GT(caught_in_runs, 0) << "no signal landed while runs were written";
    EXPECT_GT(caught_in_merge, 0) << "no signal landed during the final merge";
}

// --- Where the in-memory and the chunked paths meet the output ----------------------------------

// The copy of an input to be replaced from merged runs cannot have its space, though the file
// system says there is room (fragmented free space, a quota): the runs, which go with the
// process, are the only other copy of the lines, so the input is not overwritten in its place.
TEST_F(ExternalFaultTest, ARefusedReservationForTheCopyLeavesTheInputAsItWas) {
    SKIP_WITHOUT_STRACE();
    const std::string input = random_lines(std::size_t{3} << 20, 81, false, 5, 60);
    write_file(path("in.txt"), input);
    const std::string log = path("strace.log");
    const std::vector<std::string> run = {"-E", tiny_budget, "-E", "TMPDIR=" + spill, ROWSIFT_BINARY, "in.txt", "in.txt"};
    std::vector<std::string> dry = {"-f", "-o", log, "-e", "trace=fallocate"};
    dry.insert(dry.end(), run.begin(), run.end());
    ASSERT_EQ(run_strace(dry, folder).status, 0);
    // The reservation is the one call that asks for space at offset 0 with no flags.
    const std::size_t reservation = main_thread_call_index(log, "fallocate", ", 0, 0, ");
    unlink(log.c_str());
    ASSERT_GT(reservation, 0u) << "the copy's space was never reserved";
    write_file(path("in.txt"), input);
    std::vector<std::string> refused = {"-f", "-o", "/dev/null", "-e", "trace=fallocate", "-e",
                                        "inject=fallocate:error=ENOSPC:when=" + std::to_string(reservation)};
    refused.insert(refused.end(), run.begin(), run.end());
    const program_result result = run_strace(refused, folder);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Not enough free space for a copy of in.txt; it is left as it was!\n");
    EXPECT_TRUE(read_file(path("in.txt")) == input) << "the input was changed";
    EXPECT_EQ(folder_listing(folder), "in.txt ");
    EXPECT_EQ(folder_listing(spill), "");
}

// A temporary folder with room for the runs, though perhaps not for what a merge pass writes
// beside them: the run goes ahead. Where the passes fit (their groups cut evenly, none much
// larger than the rest) the lines come out sorted; where a pass fills the folder, the run fails
// as a write into a full folder does, before the output is begun. (Random bytes, whose runs are
// not packed.)
TEST_F(ExternalFaultTest, RunsThatFitGoAheadAndAPassThatFillsTheFolderFailsBeforeTheOutput) {
    const std::string cannot_mount = enter_private_mount_namespace();
    if (!cannot_mount.empty()) GTEST_SKIP() << cannot_mount;
    ASSERT_NO_FATAL_FAILURE(mount_small_tmpfs(spill, "8m"));
    const std::string fitting = testing_support::noise_lines(4000000, 82);
    write_file(path("in.txt"), fitting);
    const program_result sorted =
        run_program("/usr/bin/env", {tiny_budget, "TMPDIR=" + spill, ROWSIFT_BINARY, "in.txt", "out.txt"}, folder);
    EXPECT_TRUE(is_success_output(sorted.output, "in.txt", lines_of(fitting).size())) << sorted.output;
    EXPECT_TRUE(read_file(path("out.txt")) == sorted_output(fitting));
    EXPECT_EQ(folder_listing(spill), "");
    unlink(path("out.txt").c_str());
    write_file(path("in.txt"), testing_support::noise_lines(7000000, 82));
    const program_result filled =
        run_program("/usr/bin/env", {tiny_budget, "TMPDIR=" + spill, ROWSIFT_BINARY, "in.txt", "out.txt"}, folder);
    EXPECT_EQ(filled.status, 1);
    EXPECT_EQ(filled.output, progress_through_sorting("in.txt") + "Failed to write temporary file in " + spill + "!\n");
    EXPECT_FALSE(file_exists(path("out.txt")));
    EXPECT_EQ(folder_listing(spill), "");
}

// Runs that pack are counted at their packed size: the same folder that refuses the runs of
// random bytes takes those of a larger input that packs, and the lines come out sorted; one far
// larger still is refused before its first run, as unpacked runs are.
TEST_F(ExternalFaultTest, TheFreeSpaceCheckCountsPackedRunsAtTheirPackedSize) {
    const std::string cannot_mount = enter_private_mount_namespace();
    if (!cannot_mount.empty()) GTEST_SKIP() << cannot_mount;
    ASSERT_NO_FATAL_FAILURE(mount_small_tmpfs(spill, "8m"));
    const std::string input = random_lines(8000000, 84, false, 60, 200);
    write_file(path("in.txt"), input);
    const program_result sorted =
        run_program("/usr/bin/env", {tiny_budget, "TMPDIR=" + spill, ROWSIFT_BINARY, "in.txt", "out.txt"}, folder);
    EXPECT_TRUE(is_success_output(sorted.output, "in.txt", lines_of(input).size())) << sorted.output;
    EXPECT_TRUE(read_file(path("out.txt")) == sorted_output(input));
    EXPECT_EQ(folder_listing(spill), "");
    unlink(path("out.txt").c_str());
    write_file(path("in.txt"), random_lines(60000000, 85, false, 60, 200));
    const program_result refused =
        run_program("/usr/bin/env", {tiny_budget, "TMPDIR=" + spill, ROWSIFT_BINARY, "in.txt", "out.txt"}, folder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, progress_through_sorting("in.txt") + "Not enough free space for temporary files in " + spill + "!\n");
    EXPECT_FALSE(file_exists(path("out.txt")));
    EXPECT_EQ(folder_listing(spill), "");
}

// One line far longer than a chunk among many short ones: finding where each worker's share of
// the merge begins reads a little around each probe, not the long line it lands on again and
// again.
TEST_F(ExternalFaultTest, AHugeLineInChunksIsReadBackAFewTimesOnly) {
    SKIP_WITHOUT_STRACE();
    std::string input = random_lines(std::size_t{4} << 20, 83, false, 5, 40);
    input.insert(input.find('\n', input.size() / 2) + 1, std::string(std::size_t{6} << 20, 'q') + "\n");
    write_file(path("in.txt"), input);
    const std::string log = path("strace.log");
    const program_result result =
        run_strace({"-f", "-o", log, "-e", "trace=pread64", "-E", tiny_budget, "-E", "TMPDIR=" + spill, ROWSIFT_BINARY,
                    "in.txt", "out.txt"},
                   folder);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(read_file(path("out.txt")) == sorted_output(input));
    std::istringstream lines(read_file(log));
    std::uint64_t bytes_read = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.rfind("= ");
        if (line.find("pread64(") != std::string::npos && equals != std::string::npos) {
            bytes_read += std::strtoull(line.c_str() + equals + 2, nullptr, 10);
        }
    }
    // Each merge pass reads every run once; a tiny budget takes several passes.
    EXPECT_LT(bytes_read, 20 * input.size()) << bytes_read << " bytes read for " << input.size() << " of input";
}

// An output folder that does not exist is the same failure whether the lines were sorted in
// memory or in chunks, whose runs would go beside the output: the output cannot be opened.
TEST_F(FaultTest, AMissingOutputFolderGivesOneMessageOnBothPaths) {
    const std::string input = random_lines(std::size_t{1} << 20, 84, false, 5, 60);
    write_file(path("in.txt"), input);
    for (const char* memory : {"ROWSIFT_MEMORY=1G", tiny_budget}) {
        SCOPED_TRACE(memory);
        const program_result result =
            run_program("/usr/bin/env", {"-u", "TMPDIR", memory, ROWSIFT_BINARY, "in.txt", "missing/out.txt"}, folder);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Could not open output file!\n" + usage_text);
        EXPECT_EQ(folder_listing(folder), "in.txt ");
    }
}

// A new output where a file can be made without a name but not given one afterwards (no /proc to
// link it by, no privilege to link it from its descriptor): it is written under a hidden name
// and renamed, and nothing else is left.
TEST_F(FaultTest, ANewOutputThatCannotBeLinkedIsWrittenUnderAHiddenNameFirst) {
    SKIP_WITHOUT_STRACE();
    const std::string input = random_lines(std::size_t{1} << 20, 85, false, 5, 60);
    write_file(path("in.txt"), input);
    const program_result result =
        run_strace({"-f", "-o", "/dev/null", "-e", "trace=linkat", "-e", "inject=linkat:error=ENOENT", ROWSIFT_BINARY,
                    "in.txt", "out.txt"},
                   folder);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(read_file(path("out.txt")) == sorted_output(input));
    EXPECT_EQ(folder_listing(folder), "in.txt out.txt ");
}

// A parent that blocks SIGTERM and has one pending hands both to rowsift: holding the stop
// signals while the output is put in place, and letting them go, leaves that mask as it was, so
// the pending signal stays pending and the run ends as it would have.
TEST_F(FaultTest, AnInheritedBlockedSignalStaysBlocked) {
    const std::string input = random_lines(std::size_t{1} << 20, 86, false, 5, 60);
    for (const char* output : {"out.txt", "in.txt"}) {
        SCOPED_TRACE(output);
        write_file(path("in.txt"), input);
        const program_result result = run_rowsift({"in.txt", output}, folder, [] {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGTERM);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
            raise(SIGTERM);
        });
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(is_success_output(result.output, "in.txt", lines_of(input).size())) << result.output;
        EXPECT_TRUE(read_file(path(output)) == sorted_output(input));
    }
}

// A closed standard input is no input: "/dev/stdin" then names whatever the next open took,
// never a file to read, and the output is not touched.
TEST_F(FaultTest, AClosedStandardInputIsNoInput) {
    write_file(path("out.txt"), "old output\r\n");
    const program_result result = run_rowsift({"/dev/stdin", "out.txt"}, folder, [] { close(0); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "Failed to open input file!\n" + std::string(usage_text));
    EXPECT_EQ(read_file(path("out.txt")), "old output\r\n");
}

// The rename route cannot replace a bind-mounted file, so the file is overwritten where it is,
// after an exclusive lock that another reader holds. A stop signal during that wait ends the run
// at once, the file as it was: the lock is taken before the stop signals are held.
TEST_F(FaultTest, AStopSignalEndsAWaitForTheLockOfAFileToOverwrite) {
    const std::string cannot_mount = enter_private_mount_namespace();
    if (!cannot_mount.empty()) GTEST_SKIP() << cannot_mount;
    const std::string input = random_lines(std::size_t{1} << 20, 87, false, 5, 60);
    write_file(path("source.txt"), input);
    write_file(path("in.txt"), "the mount point\n");
    ASSERT_EQ(mount(path("source.txt").c_str(), path("in.txt").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted = path("in.txt");
    const int reader = open(path("source.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    bool ended_while_locked = false;
    const program_result result = run_rowsift({"in.txt", "in.txt"}, folder, default_stop_signals, [&](int pid) {
        const std::string wait_channel = "/proc/" + std::to_string(pid) + "/wchan";
        const bool waiting = wait_until(pid, [&] {
            std::ifstream channel(wait_channel);
            std::string name;
            return std::getline(channel, name) && name.find("lock") != std::string::npos;
        });
        kill(pid, SIGTERM);
        ended_while_locked = waiting && !kill_if_still_running_after(pid, 5);
        kill(pid, SIGKILL);
    });
    close(reader);
    EXPECT_TRUE(ended_while_locked) << "the run went on waiting for the lock after SIGTERM";
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_TRUE(read_file(path("source.txt")) == input);
    EXPECT_EQ(entries_left(folder, {"in.txt", "source.txt"}), std::vector<std::string>{});
}

}  // namespace
