// Runs the built rowsift in a child process and captures what a user would see: its standard
// output, its exit status or the signal that ended it. Tests that need odd conditions (resource
// limits, a CPU mask, dropped privileges, signals ignored) set them up in the child through a hook.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct program_result {
    std::string output;   // standard output, byte for byte
    std::string errors;   // standard error (rowsift itself never writes there)
    int status = -1;      // exit status, or -1 when a signal ended the process
    int signal = 0;       // the signal that ended it, or 0
};

// Runs `program` with `arguments` (argv[1...]) in `directory`. `in_child` runs in the child
// before exec; it must only make async-signal-safe calls. `while_running` runs in the parent
// right after the start (it gets the child's pid), for tests that signal the child.
program_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& directory = ".",
                           const std::function<void()>& in_child = {},
                           const std::function<void(int pid)>& while_running = {});

// The built rowsift.
program_result run_rowsift(const std::vector<std::string>& arguments, const std::string& directory = ".",
                           const std::function<void()>& in_child = {},
                           const std::function<void(int pid)>& while_running = {});

// strace, when it is installed and may trace here (ptrace can be forbidden in containers); ""
// otherwise.
std::string usable_strace();

// Runs strace with `arguments` in `folder`, the callbacks as for run_program. LeakSanitizer
// cannot work under ptrace and would fail a sanitized program at its end, so strace hands the
// tracee leak checks off; other sanitizer settings stay.
program_result run_strace(std::vector<std::string> arguments, const std::string& folder,
                          const std::function<void(int pid)>& while_running = {},
                          const std::function<void()>& in_child = {});

// For a test body that cannot run without strace.
#define SKIP_WITHOUT_STRACE()                                                                      \
    do {                                                                                            \
        if (testing_support::usable_strace().empty()) {                                             \
            GTEST_SKIP() << "needs strace allowed to trace (ptrace); not found or not permitted here"; \
        }                                                                                           \
    } while (false)

// A fresh, empty folder under the system's temporary folder, removed with its content by
// remove_tree.
std::string make_temporary_folder();
void remove_tree(const std::string& path);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// The usage text, as the program prints it.
extern const char* const usage_text;

}  // namespace testing_support
