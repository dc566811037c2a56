// rowsort against GNU sort where the inputs are many or faulty: more inputs than the open-file
// limit allows at once (named, listed by --files0-from, or with the output one of them), an input
// missing, a folder or a FIFO among them, standard input twice, too few descriptors for anything,
// and a --files0-from list too long for memory: the same bytes, messages and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

struct run_conditions {
    rlim_t open_files = 0;         // both limits on descriptors, as `ulimit -n` sets them; 0: as they are
    rlim_t address_space_kib = 0;  // as `ulimit -v`; 0: as it is
    const char* fifo_writer = nullptr;  // a FIFO a process of the child's own writes two lines into
    const std::string* input = nullptr;  // standard input's bytes, from a pipe; null: /dev/null
};

// One program (rowsort, or GNU sort started as "sort" from the PATH) in `folder` under `when`,
// killed should it wait on anything for long; rowsort's messages are given GNU sort's name.
program_result run_one(const std::string& folder, const std::string& program, const std::vector<std::string>& arguments,
                       const run_conditions& when) {
    std::vector<std::string> all = {"LC_ALL=C", "PATH=/usr/bin:/bin", "timeout", "20", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const std::function<void()> feed =
        when.input != nullptr ? testing_support::standard_input_from_pipe(*when.input) : std::function<void()>{};
    const std::function<void()> in_child = [&when, &feed] {
        if (feed) {
            feed();
        } else {
            const int null_file = open("/dev/null", O_RDONLY);
            if (null_file < 0 || dup2(null_file, 0) < 0) _exit(125);
        }
        if (when.fifo_writer != nullptr && fork() == 0) {
            alarm(30);  // a run that never opens the FIFO must not leave its writer waiting
            const int fifo = open(when.fifo_writer, O_WRONLY);
            if (fifo >= 0 && write(fifo, "m\nl\n", 4) != 4) _exit(1);
            _exit(0);
        }
        // Descriptors the test process holds open count against the limit too: none reaches the run.
        for (int descriptor = 3; descriptor < 1024; ++descriptor) close(descriptor);
        const auto lower = [](int resource, rlim_t value) {
            const rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) _exit(124);
        };
        if (when.open_files != 0) lower(RLIMIT_NOFILE, when.open_files);
        if (when.address_space_kib != 0) lower(RLIMIT_AS, when.address_space_kib * 1024);
    };
    program_result result = run_program("/usr/bin/env", all, folder, in_child);
    for (std::size_t at = result.errors.find("rowsort: "); at != std::string::npos; at = result.errors.find("rowsort: ", at)) {
        result.errors.erase(at, 3);
    }
    return result;
}

std::string shown(const std::vector<std::string>& arguments) {
    std::string text = "sort";
    for (const std::string& argument : arguments) text += " " + argument;
    return text.size() > 80 ? text.substr(0, 80) + "... (" + std::to_string(arguments.size()) + " arguments)" : text;
}

class ManyInputsTest : public testing_support::folder_test {
protected:
    // Inputs f0 ... f(count-1) of two lines each, out of order across the files, and their list.
    std::vector<std::string> make_inputs(unsigned count) {
        std::vector<std::string> names;
        std::string list;
        for (unsigned f = 0; f < count; ++f) {
            names.push_back(std::string("f").append(std::to_string(f)));
            write_file(path(names.back()), std::to_string((f * 7919) % count) + "\nline " + std::to_string(f));
            list += names.back() + '\0';
        }
        write_file(path("list"), list);
        return names;
    }
    // Both programs on the same arguments from the same files: the same output, messages and
    // status, and the file `written` (if any) left the same by each.
    void expect_same(const std::vector<std::string>& arguments, const run_conditions& when, const char* written = nullptr) {
        SCOPED_TRACE(shown(arguments));
        const std::string before = written != nullptr ? read_file(path(written)) : "";
        const program_result ours = run_one(folder, ROWSORT_BINARY, arguments, when);
        const std::string ours_written = written != nullptr ? read_file(path(written)) : "";
        if (written != nullptr) write_file(path(written), before);
        const program_result theirs = run_one(folder, "sort", arguments, when);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(ours.errors, theirs.errors);
        EXPECT_TRUE(ours.output == theirs.output) << ours.output.size() << " and " << theirs.output.size() << " bytes";
        if (written != nullptr) {
            EXPECT_TRUE(ours_written == read_file(path(written))) << "the file " << written << " differs";
            write_file(path(written), before);
        }
    }
};

// However many inputs there are, they sort within the descriptor limit, also where the output
// replaces the first or the last of them.
TEST_F(ManyInputsTest, MoreInputsThanDescriptorsSortAsGnuSortSortsThem) {
    struct limit_case {
        rlim_t open_files;
        unsigned inputs;
    };
    for (const limit_case c : {limit_case{1024, 1100}, limit_case{64, 200}}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(c.open_files));
        const std::vector<std::string> names = make_inputs(c.inputs);
        run_conditions when;
        when.open_files = c.open_files;
        expect_same(names, when);
        expect_same({"--files0-from=list", "-r"}, when);
        for (const std::string& output : {names.front(), names.back()}) {
            std::vector<std::string> arguments = {"-o", output};
            arguments.insert(arguments.end(), names.begin(), names.end());
            expect_same(arguments, when, output.c_str());
            expect_same({"-o", output, "--files0-from=list"}, when, output.c_str());
        }
    }
}

// A missing input fails the run before any is read (and before a FIFO ahead of it is waited
// on), leaving an existing output as it was; a folder fails where the reading reaches it; a FIFO
// is read when it is reached; standard input named twice is read once.
TEST_F(ManyInputsTest, AFaultyInputAmongSeveralIsReportedAsGnuSortReportsIt) {
    write_file(path("a"), "b\na\n");
    write_file(path("b"), "d\nc");
    write_file(path("out"), "old\n");
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    const std::string fifo = path("fifo");
    const std::string piped = "y\nx\n";
    struct fault_case {
        std::vector<std::string> arguments;
        const char* writer;
        const std::string* input;
    };
    const std::vector<fault_case> cases = {
        {{"a", "missing", "b"}, nullptr, nullptr},
        {{"-o", "out", "a", "missing", "b"}, nullptr, nullptr},
        {{"a", "b", "missing"}, nullptr, nullptr},
        {{"fifo", "missing"}, nullptr, nullptr},  // the FIFO has no writer: nothing may wait on it
        {{"a", "folder", "b"}, nullptr, nullptr},
        {{"-o", "out", "a", "folder", "b"}, nullptr, nullptr},
        {{"a", "fifo", "b"}, fifo.c_str(), nullptr},
        {{"-o", "out", "fifo", "folder"}, fifo.c_str(), nullptr},
        {{"-", "a", "-"}, nullptr, &piped},
        {{"-o", "a", "b", "-", "a", "-"}, nullptr, &piped},
    };
    for (const fault_case& c : cases) {
        run_conditions when;
        when.fifo_writer = c.writer;
        when.input = c.input;
        expect_same(c.arguments, when, c.arguments[0] == "-o" ? c.arguments[1].c_str() : nullptr);
    }
    // Under a tight descriptor limit the input that cannot be opened is the one named.
    std::vector<std::string> arguments = make_inputs(200);
    arguments.emplace_back("missing");
    run_conditions tight;
    tight.open_files = 64;
    expect_same(arguments, tight);
    arguments.back() = "folder";
    expect_same(arguments, tight);
}

// With too few descriptors to join the inputs at all (GNU sort, which reads them one by one
// itself, still sorts), the failure names the input that could not be opened, and why.
TEST_F(ManyInputsTest, TooFewDescriptorsToJoinTheInputsNameTheFirstOne) {
    write_file(path("a"), "b\na\n");
    write_file(path("b"), "c\n");
    for (const rlim_t open_files : {rlim_t{4}, rlim_t{5}}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(open_files));
        run_conditions when;
        when.open_files = open_files;
        const program_result ours = run_one(folder, ROWSORT_BINARY, {"a", "b"}, when);
        EXPECT_EQ(ours.status, 2);
        EXPECT_EQ(ours.errors, "sort: open failed: a: Too many open files\n");
        EXPECT_EQ(ours.output, "");
    }
}

// A --files0-from list without end, or of more names than memory holds, ends the run as GNU
// sort ends it for want of memory, instead of crashing.
TEST_F(ManyInputsTest, AFileListTooLongForMemoryIsReportedAsGnuSortReportsIt) {
#ifdef ROWSIFT_UNDER_SANITIZER
    GTEST_SKIP() << "a sanitizer's reserve leaves no address-space limit to start under";
#else
    std::string names(30'000'000, 'a');
    for (std::size_t at = 1; at < names.size(); at += 2) names[at] = '\0';
    write_file(path("names"), names);
    run_conditions when;
    when.address_space_kib = 200'000;
    for (const char* list : {"--files0-from=/dev/zero", "--files0-from=names"}) {
        expect_same({list}, when);
        const program_result ours = run_one(folder, ROWSORT_BINARY, {list}, when);
        EXPECT_EQ(ours.errors, "memory exhausted\n");
        EXPECT_EQ(ours.status, 2);
    }
#endif
}

}  // namespace
