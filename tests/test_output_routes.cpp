// Both programs putting their output under its name along each route, with the host refusing a
// step: the replaced file keeps its owner, group, mode, ACL and attributes also where the new file
// cannot be linked; the kernel follows the output's links under its own rule for sticky folders,
// even for a link put under the name while the run looks at it; a hidden copy that stays on disk
// is named, with a failure status, and a close that can no longer lose a byte fails nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::run_strace;
using testing_support::write_file;

const std::string unsorted = "delta\nalpha\ncharlie\nbravo\n";
const std::string sorted_lf = "alpha\nbravo\ncharlie\ndelta\n";
// rowsift ends every line with CR LF.
const std::string sorted_crlf = testing_support::stable_sorted_output(unsorted);

// One of the two programs, with the arguments that sort `input` into `output`.
struct program {
    const char* name;
    bool rowsort;
};
const program both_programs[] = {{"rowsift", false}, {"rowsort", true}};

std::vector<std::string> command_of(const program& p, const std::string& input, const std::string& output) {
    if (p.rowsort) return {"/usr/bin/env", "LC_ALL=C", ROWSORT_BINARY, "-o", output, input};
    return {ROWSIFT_BINARY, input, output};
}

std::string sorted_by(const program& p) { return p.rowsort ? sorted_lf : sorted_crlf; }

// Runs `command` in `folder`, under strace with each of `injections` (strace -e inject=...) when
// there are any.
program_result run_command(const std::vector<std::string>& command, const std::string& folder,
                           const std::vector<std::string>& injections = {},
                           const std::function<void()>& in_child = {},
                           const std::function<void(int pid)>& while_running = {},
                           const std::vector<std::string>& strace_options = {}) {
    if (injections.empty() && strace_options.empty()) {
        return run_program(command[0], std::vector<std::string>(command.begin() + 1, command.end()), folder, in_child,
                           while_running);
    }
    std::vector<std::string> arguments = {"-f", "-o", "/dev/null"};
    arguments.insert(arguments.end(), strace_options.begin(), strace_options.end());
    for (const std::string& injection : injections) arguments.insert(arguments.end(), {"-e", "inject=" + injection});
    arguments.insert(arguments.end(), command.begin(), command.end());
    return run_strace(arguments, folder, while_running, in_child);
}

// True when the run ended as a success: status 0, and for rowsort not a word said.
bool succeeded(const program& p, const program_result& result) {
    if (p.rowsort) return result.status == 0 && result.errors.empty();
    return result.status == 0 && testing_support::is_success_output(result.output, "in.txt", 4);
}

// What a run said about its failure: rowsort's standard error, or what rowsift printed after its
// "Saving..." line.
std::string failure_words(const program& p, const program_result& result) {
    if (p.rowsort) return result.errors;
    const std::string saving = "Saving...\n";
    const std::size_t at = result.output.find(saving);
    return at == std::string::npos ? result.output : result.output.substr(at + saving.size());
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// The hidden copy a run made beside `name` and left, or "".
std::string hidden_copy(const std::string& folder, const std::string& name) {
    for (const std::string& entry : entries(folder)) {
        if (entry.rfind("." + name + ".rowsift-", 0) == 0) return entry;
    }
    return {};
}

// An extended attribute's raw bytes, or "(none)".
std::string attribute(const std::string& path, const char* name) {
    std::vector<char> value(65536);
    const ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
    return size < 0 ? std::string("(none)") : std::string(value.data(), static_cast<std::size_t>(size));
}

bool run_tool(const char* tool, const std::vector<std::string>& arguments, const std::string& folder) {
    return access(tool, X_OK) == 0 && run_program(tool, arguments, folder).status == 0;
}

struct identity {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0;
    std::string acl;
    std::string user_attribute;
};

identity identity_of(const std::string& path) {
    struct stat status {};
    identity found;
    if (stat(path.c_str(), &status) != 0) return found;
    found.uid = status.st_uid;
    found.gid = status.st_gid;
    found.mode = status.st_mode & 07777;
    found.acl = attribute(path, "system.posix_acl_access");
    found.user_attribute = attribute(path, "user.rowsift");
    return found;
}

void expect_same_identity(const identity& got, const identity& expected) {
    EXPECT_EQ(got.uid, expected.uid);
    EXPECT_EQ(got.gid, expected.gid);
    EXPECT_EQ(got.mode, expected.mode) << std::oct << got.mode << " instead of " << expected.mode;
    EXPECT_EQ(got.acl, expected.acl) << "the ACL";
    EXPECT_EQ(got.user_attribute, expected.user_attribute) << "the user attribute";
}

class OutputRoutesTest : public testing_support::folder_test {};

// --- The identity of the file -----------------------------------------------------------------

// The ways a new file gets its name: linked from its descriptor, or (the kernel refusing that, as
// without /proc and without privilege) written under a hidden name of its own.
struct linking {
    const char* name;
    std::vector<std::string> injections;
};
const std::vector<linking> linkings = {
    {"linked", {}},
    {"linking refused (ENOENT)", {"linkat:error=ENOENT"}},
    {"linking refused (EPERM)", {"linkat:error=EPERM"}},
};

// A file sorted in place is renamed over by a new one that carries its owner, group, mode, ACL
// and user attribute; a new output has the mode a plain create gives it: the same whichever way
// the new file got its name.
TEST_F(OutputRoutesTest, TheOutputHasTheSameIdentityWhicheverWayItsFileIsNamed) {
    write_file(path("probe.txt"), "x\n");
    if (!run_tool("/usr/bin/setfacl", {"-m", "u:65534:r", "probe.txt"}, folder) ||
        !run_tool("/usr/bin/setfattr", {"-n", "user.rowsift", "-v", "kept", "probe.txt"}, folder)) {
        GTEST_SKIP() << "needs setfacl and setfattr (Debian acl, attr) and a file system with ACLs and user attributes";
    }
    unlink(path("probe.txt").c_str());
    const bool root = geteuid() == 0;
    for (const linking& way : linkings) {
        if (!way.injections.empty() && testing_support::usable_strace().empty()) continue;
        for (const program& p : both_programs) {
            SCOPED_TRACE(std::string(p.name) + ", " + way.name);
            write_file(path("in.txt"), unsorted);
            ASSERT_EQ(chmod(path("in.txt").c_str(), 0640), 0);
            if (root) {
                ASSERT_EQ(chown(path("in.txt").c_str(), 1234, 5678), 0);
            }
            ASSERT_TRUE(run_tool("/usr/bin/setfacl", {"-m", "u:65534:r", "in.txt"}, folder));
            ASSERT_TRUE(run_tool("/usr/bin/setfattr", {"-n", "user.rowsift", "-v", "kept", "in.txt"}, folder));
            const identity before = identity_of(path("in.txt"));

            const program_result in_place = run_command(command_of(p, "in.txt", "in.txt"), folder, way.injections);
            EXPECT_TRUE(succeeded(p, in_place)) << in_place.output << in_place.errors;
            EXPECT_EQ(read_file(path("in.txt")), sorted_by(p));
            expect_same_identity(identity_of(path("in.txt")), before);

            unlink(path("new.txt").c_str());
            const program_result fresh =
                run_command(command_of(p, "in.txt", "new.txt"), folder, way.injections, [] { umask(027); });
            EXPECT_TRUE(succeeded(p, fresh)) << fresh.output << fresh.errors;
            EXPECT_EQ(read_file(path("new.txt")), sorted_by(p));
            identity plain;
            plain.uid = geteuid();
            plain.gid = getegid();
            plain.mode = 0640;
            plain.acl = "(none)";
            plain.user_attribute = "(none)";
            expect_same_identity(identity_of(path("new.txt")), plain);
            EXPECT_EQ(entries(folder), (std::vector<std::string>{"in.txt", "new.txt"}));
        }
    }
}

// --- Links the kernel follows -----------------------------------------------------------------

// Sets fs.protected_symlinks for the length of a test and puts back what it was.
class protected_symlinks_setting {
public:
    explicit protected_symlinks_setting(const char* value) {
        old_value_ = current();
        changed_ = !old_value_.empty() && write(value) && current() == value;
    }
    ~protected_symlinks_setting() {
        if (!old_value_.empty()) write(old_value_);
    }
    protected_symlinks_setting(const protected_symlinks_setting&) = delete;
    protected_symlinks_setting& operator=(const protected_symlinks_setting&) = delete;
    bool changed() const { return changed_; }

private:
    // A /proc file tells no size ahead: read as a stream.
    std::string current() const {
        std::ifstream in(file_);
        std::string value;
        std::getline(in, value);
        return value;
    }
    bool write(const std::string& value) const {
        std::FILE* setting = std::fopen(file_, "w");
        if (setting == nullptr) return false;
        const bool written = std::fputs(value.c_str(), setting) >= 0;
        return std::fclose(setting) == 0 && written;
    }
    const char* file_ = "/proc/sys/fs/protected_symlinks";
    std::string old_value_;
    bool changed_ = false;
};

// A sticky world-writable folder holding links that another user owns: one to a file only root
// may read and write, one that leads to a free name.
class StickyFolderTest : public OutputRoutesTest {
protected:
    void SetUp() override {
        OutputRoutesTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root: links of another user, and fs.protected_symlinks";
        ASSERT_EQ(mkdir(path("sticky").c_str(), 0777), 0);
        ASSERT_EQ(chmod(path("sticky").c_str(), 01777), 0);
        write_file(path("in.txt"), unsorted);
        for (const char* link : {"sticky/to-secret", "sticky/to-free"}) {
            const std::string target = std::string(link) == "sticky/to-secret" ? "../secret.txt" : "../free.txt";
            ASSERT_EQ(symlink(target.c_str(), path(link).c_str()), 0);
            ASSERT_EQ(lchown(path(link).c_str(), 65534, 65534), 0);
        }
    }
    void write_secret() {
        write_file(path("secret.txt"), secret);
        ASSERT_EQ(chmod(path("secret.txt").c_str(), 0600), 0);
        unlink(path("free.txt").c_str());
    }

    // The output name is free when the run first looks; while it looks (strace holds that lookup
    // a while), another user puts a link to root's file there. The link is the kernel's to follow
    // or refuse, never followed by hand: root's file stays as it was. fs.protected_symlinks is 1.
    void expect_a_link_put_there_meanwhile_refused() {
        write_secret();
        const std::string output = path("sticky/out");
        // Past the two checks for standard output: the lookup of the name itself, by either call.
        const std::vector<std::string> held = {"newfstatat:delay_exit=1500000:when=3",
                                               "openat:delay_exit=1500000:when=1"};
        const program p{"rowsort", true};
        const program_result result = run_command(command_of(p, "in.txt", output), folder, held, {}, [&](int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (symlink("../secret.txt", output.c_str()) != 0 || lchown(output.c_str(), 65534, 65534) != 0) {
                ADD_FAILURE() << "the link could not be made";
            }
        }, {"-P", output});
        EXPECT_EQ(read_file(path("secret.txt")), secret) << "root's file was replaced through the link";
        EXPECT_EQ(identity_of(path("secret.txt")).mode, 0600u);
        EXPECT_EQ(result.status, 2) << result.errors;
        EXPECT_EQ(result.errors, "rowsort: open failed: " + output + ": Permission denied\n");
    }

    const std::string secret = "only root\nmay read this\n";
};

// With fs.protected_symlinks=1 the kernel follows no link of another user in a sticky
// world-writable folder, and so neither program does: GNU sort's refusal, word for word for
// rowsort, and nothing created or changed; with 0 both links are followed, to the file that is
// replaced and to the free name, which is created. GNU sort is the oracle for each case. A link
// put under a free name while it is looked at is the kernel's to refuse as well. (One test, as
// the setting is the whole system's and tests run at once.)
TEST_F(StickyFolderTest, TheKernelsRuleForLinksInStickyFoldersDecides) {
    struct sticky_case {
        const char* setting;
        const char* output;
    };
    const std::vector<sticky_case> cases = {
        {"1", "sticky/to-secret"}, {"1", "sticky/to-free"}, {"0", "sticky/to-secret"}, {"0", "sticky/to-free"}};
    for (const sticky_case& c : cases) {
        protected_symlinks_setting setting(c.setting);
        if (!setting.changed()) GTEST_SKIP() << "fs.protected_symlinks cannot be written here";
        const bool refused = std::string(c.setting) == "1";
        const bool to_secret = std::string(c.output) == "sticky/to-secret";
        write_secret();
        const program_result gnu = run_program("/usr/bin/env", {"LC_ALL=C", "sort", "-o", c.output, "in.txt"}, folder);
        const std::string gnu_secret = read_file(path("secret.txt"));
        const bool gnu_created = file_exists(path("free.txt"));
        for (const program& p : both_programs) {
            SCOPED_TRACE(std::string(p.name) + ": protected_symlinks=" + c.setting + ", " + c.output);
            write_secret();
            const program_result result = run_command(command_of(p, "in.txt", c.output), folder);
            if (refused) {
                if (p.rowsort) {
                    EXPECT_EQ(result.status, 2);
                    EXPECT_EQ(result.errors,
                              "rowsort: open failed: " + std::string(c.output) + ": Permission denied\n");
                    EXPECT_EQ(result.errors, "row" + gnu.errors) << "GNU sort says otherwise";
                    EXPECT_EQ(result.status, gnu.status);
                } else {
                    EXPECT_EQ(result.status, 1);
                    EXPECT_EQ(result.output, testing_support::progress_through_sorting("in.txt") +
                                                 "Could not open output file!\n" + testing_support::usage_text);
                }
                EXPECT_EQ(read_file(path("secret.txt")), secret);
                EXPECT_FALSE(file_exists(path("free.txt")));
            } else {
                EXPECT_TRUE(succeeded(p, result)) << result.output << result.errors;
                EXPECT_EQ(read_file(path(to_secret ? "secret.txt" : "free.txt")), sorted_by(p));
                if (to_secret) {
                    EXPECT_EQ(identity_of(path("secret.txt")).mode, 0600u);
                }
                EXPECT_EQ(result.status, gnu.status);
            }
            EXPECT_EQ(read_file(path("secret.txt")) == secret, gnu_secret == secret) << "GNU sort did otherwise";
            EXPECT_EQ(file_exists(path("free.txt")), gnu_created) << "GNU sort did otherwise";
            struct stat link_status {};
            ASSERT_EQ(lstat(path(c.output).c_str(), &link_status), 0);
            EXPECT_TRUE(S_ISLNK(link_status.st_mode)) << "the link itself was replaced";
        }
    }
    if (testing_support::usable_strace().empty()) return;
    protected_symlinks_setting setting("1");
    ASSERT_TRUE(setting.changed());
    expect_a_link_put_there_meanwhile_refused();
}

// --- Copies left behind, closes that lose nothing ---------------------------------------------

// The input with a second hard link: sorted in place, it keeps its inode and is overwritten while
// a complete hidden copy stands beside it.
class CopyTest : public OutputRoutesTest {
protected:
    void SetUp() override {
        OutputRoutesTest::SetUp();
        if (testing_support::usable_strace().empty()) GTEST_SKIP() << "needs strace allowed to trace (ptrace)";
    }
    void set_up_input() {
        unlink(path("in.txt").c_str());
        unlink(path("link.txt").c_str());
        write_file(path("in.txt"), unsorted);
        ASSERT_EQ(link(path("in.txt").c_str(), path("link.txt").c_str()), 0);
    }
    // The place, among its thread's closes, of the close of the file the run overwrites: for
    // strace's when=, which counts each thread's calls on their own.
    std::size_t close_of_overwritten_file(const program& p) {
        set_up_input();
        const std::string log = path("strace.log");
        run_command(command_of(p, "in.txt", "in.txt"), folder, {}, {}, {},
                    {"-y", "-e", "trace=openat,close", "-o", log});
        std::ifstream lines(log);
        std::map<std::string, std::size_t> closes;  // by thread
        std::string writer_thread;
        std::string writer_descriptor;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string thread;
            words >> thread;
            const std::size_t call = line.find_first_not_of(' ', thread.size());
            if (call == std::string::npos) continue;
            const std::string rest = line.substr(call);
            if (rest.rfind("openat(", 0) == 0 && rest.find("\"in.txt\", O_WRONLY") != std::string::npos) {
                const std::size_t equals = rest.rfind("= ");
                writer_thread = thread;
                writer_descriptor = rest.substr(equals + 2, rest.find('<', equals) - equals - 2);
            } else if (rest.rfind("close(", 0) == 0) {
                const std::size_t place = ++closes[thread];
                if (thread == writer_thread && rest.rfind("close(" + writer_descriptor + "<", 0) == 0) {
                    unlink(log.c_str());
                    return place;
                }
            }
        }
        unlink(log.c_str());
        return 0;
    }
};

// The file is whole and new under its name, but its hidden copy cannot be removed: the run says
// which file it left, by its path, and fails, since it left something on disk. The copy holds the
// sorted text.
TEST_F(CopyTest, ACopyThatCannotBeRemovedIsNamedAndFailsTheRun) {
    for (const program& p : both_programs) {
        SCOPED_TRACE(p.name);
        set_up_input();
        const program_result result =
            run_command(command_of(p, "in.txt", "in.txt"), folder, {"unlinkat:error=EACCES"});
        EXPECT_EQ(read_file(path("in.txt")), sorted_by(p));
        EXPECT_EQ(read_file(path("link.txt")), sorted_by(p));
        const std::string copy = hidden_copy(folder, "in.txt");
        ASSERT_NE(copy, "") << "no copy was left";
        EXPECT_EQ(read_file(path(copy)), sorted_by(p));
        if (p.rowsort) {
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.errors, "rowsort: cannot remove '" + path(copy) + "': Permission denied\n");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(failure_words(p, result), "Could not remove the copy " + path(copy) + "!\n");
        }
        unlink(path(copy).c_str());
    }
}

// A failed run whose new file keeps a hidden name it cannot lose (written under a hidden name, as
// where it cannot be linked; the rename refused; the removal refused): the failure, then the file
// left, by its path.
TEST_F(CopyTest, ACopyLeftByAFailedRunIsNamedAfterTheFailure) {
    const std::vector<std::string> refused = {"linkat:error=EPERM", "renameat:error=EXDEV", "unlinkat:error=EACCES"};
    for (const program& p : both_programs) {
        SCOPED_TRACE(p.name);
        write_file(path("in.txt"), unsorted);
        const program_result result = run_command(command_of(p, "in.txt", "out.txt"), folder, refused);
        EXPECT_FALSE(file_exists(path("out.txt")));
        const std::string copy = hidden_copy(folder, "out.txt");
        ASSERT_NE(copy, "") << "no copy was left";
        if (p.rowsort) {
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.errors, "rowsort: write failed: out.txt: Invalid cross-device link\n"
                                     "rowsort: cannot remove '" + path(copy) + "': Permission denied\n");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(failure_words(p, result),
                      "Failed to write output file!\nCould not remove the copy " + path(copy) + "!\n");
        }
        unlink(path(copy).c_str());
    }
}

// The overwritten file's bytes are put on storage before its copy goes: a close that fails after
// that can lose nothing, and the run succeeds with no copy left; where putting them on storage
// fails, the file may not hold them, so the run fails and keeps the copy, which it names.
TEST_F(CopyTest, TheCopyGoesOnlyOnceTheFileIsKnownWhole) {
    for (const program& p : both_programs) {
        SCOPED_TRACE(p.name);
        const std::size_t close_place = close_of_overwritten_file(p);
        ASSERT_NE(close_place, 0u) << "the close of the overwritten file was not seen";

        set_up_input();
        const program_result closed = run_command(command_of(p, "in.txt", "in.txt"), folder,
                                                  {"close:error=EIO:when=" + std::to_string(close_place)});
        EXPECT_TRUE(succeeded(p, closed)) << closed.output << closed.errors;
        EXPECT_EQ(read_file(path("in.txt")), sorted_by(p));
        EXPECT_EQ(read_file(path("link.txt")), sorted_by(p));
        EXPECT_EQ(entries(folder), (std::vector<std::string>{"in.txt", "link.txt"}));

        set_up_input();
        const program_result unsynced =
            run_command(command_of(p, "in.txt", "in.txt"), folder, {"fdatasync:error=EIO"});
        const std::string copy = hidden_copy(folder, "in.txt");
        ASSERT_NE(copy, "") << "the only copy known whole was dropped";
        EXPECT_EQ(read_file(path(copy)), sorted_by(p));
        if (p.rowsort) {
            EXPECT_EQ(unsynced.status, 2);
            EXPECT_EQ(unsynced.errors, "rowsort: write failed: in.txt: Input/output error\n"
                                       "rowsort: the sorted lines are kept in '" + path(copy) + "'\n");
        } else {
            EXPECT_EQ(unsynced.status, 1);
            EXPECT_EQ(failure_words(p, unsynced),
                      "Failed to write output file!\nThe sorted lines are kept in " + path(copy) + "!\n");
        }
        unlink(path(copy).c_str());
    }
}

}  // namespace
