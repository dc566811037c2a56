// The route chosen for an output name, and the folder and name it resolves to: the cases where a
// wrong choice would lose the file's links or identity, or write through a link to the wrong place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "output/plan.h"
#include "platform/input_files.h"
#include "platform/platform.h"
#include "program_runner.h"

namespace {

using testing_support::write_file;

// Builds a small folder of files, hard links, symbolic links and a FIFO, then asks
// output::plan_replacement which route it picks for an output name and which folder and last name
// it resolves to. SetUp opens in.txt once, and the tests pass that handle to each call, so a plan
// can tell when the output is the input itself. A plan that was made is handed to release_plan
// after its checks. Nothing here writes through a plan; only the choice is tested.
class OutputPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string made = testing_support::make_temporary_folder();
        ASSERT_FALSE(made.empty());
        char real[4096];
        // The expected folders are compared as text, so the base must already be free of symbolic
        // links; a temporary folder reached through one would otherwise fail to match the resolved
        // names.
        ASSERT_NE(realpath(made.c_str(), real), nullptr);
        folder = real;
        ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
        write_file(path("in.txt"), "b\na\n");
        write_file(path("single.txt"), "x\n");
        write_file(path("linked.txt"), "x\n");
        // Gives one inode two names, so replacing either by a rename would split the pair.
        ASSERT_EQ(link(path("linked.txt").c_str(), path("sub/other-link.txt").c_str()), 0);
        ASSERT_EQ(symlink("../single.txt", path("sub/to-single").c_str()), 0);
        // Collapsing "nowhere/.." as text would give free.txt, but the kernel needs "nowhere" to
        // exist, so this name must be refused.
        ASSERT_EQ(symlink("../nowhere/../free.txt", path("sub/bad-path").c_str()), 0);
        ASSERT_EQ(symlink("../free.txt", path("sub/dangling").c_str()), 0);
        // The target is relative to sub, where the link lies: to-dangling leads to sub/dangling,
        // then to ../free.txt, which is free.txt in the base folder.
        ASSERT_EQ(symlink("dangling", path("sub/to-dangling").c_str()), 0);
        ASSERT_EQ(symlink("loop-b", path("loop-a").c_str()), 0);
        ASSERT_EQ(symlink("loop-a", path("loop-b").c_str()), 0);
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
        platform::input_kind kind = platform::input_kind::stream;
        ASSERT_TRUE(platform::open_any_input(path("in.txt").c_str(), &input, &kind));
    }
    void TearDown() override {
        platform::close_file(input);
        testing_support::remove_tree(folder);
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    platform::file input;
};

TEST_F(OutputPlanTest, EachNameGetsItsRouteAndItsRealFolder) {
    struct plan_case {
        const char* name;
        std::string output;
        bool planned;
        // Compared only when planned is true; the refused rows hold stream just to fill the field.
        output::route way;
        std::string folder;  // "" where unused
        std::string last_name;
    };
    // Built inside the test because the expected paths need the folder that SetUp made.
    const std::vector<plan_case> cases = {
        {"the input itself", path("in.txt"), true, output::route::rename_over, folder, "in.txt"},
        {"another path to it", path("sub/../in.txt"), true, output::route::rename_over, folder, "in.txt"},
        {"a file with a second link", path("sub/other-link.txt"), true, output::route::copy_then_overwrite, folder + "/sub", "other-link.txt"},
        {"a symbolic link to a file", path("sub/to-single"), true, output::route::rename_over, folder, "single.txt"},
        {"a free name", path("sub/new.txt"), true, output::route::new_file, folder + "/sub", "new.txt"},
        {"a dangling link, relative to its folder", path("sub/dangling"), true, output::route::new_file, folder, "free.txt"},
        {"a link to a dangling link", path("sub/to-dangling"), true, output::route::new_file, folder, "free.txt"},
        {"a FIFO", path("fifo"), true, output::route::stream, "", ""},
        {"a folder", path("sub"), false, output::route::stream, "", ""},
        {"a name ending in a slash", path("sub/new/"), false, output::route::stream, "", ""},
        {"a missing folder", path("missing/new.txt"), false, output::route::stream, "", ""},
        {"a dangling link through a missing folder", path("sub/bad-path"), false, output::route::stream, "", ""},
        {"a loop of links", path("loop-a"), false, output::route::stream, "", ""},
        {"an empty name", "", false, output::route::stream, "", ""},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.name);
        output::plan planned;
        // 4 is the length of in.txt, "b\na\n", small enough that space does not decide the route.
        ASSERT_EQ(output::plan_replacement(c.output.c_str(), input, 4, &planned), c.planned);
        if (!c.planned) continue;
        EXPECT_EQ(planned.way, c.way);
        // The stream route is checked by its route alone, as the FIFO row gives no folder or name.
        if (!c.folder.empty()) {
            EXPECT_EQ(std::string(planned.folder), c.folder);
            EXPECT_EQ(std::string(planned.last_name), c.last_name);
        }
        output::release_plan(planned);
    }
    output::plan none;
    EXPECT_FALSE(output::plan_replacement(nullptr, input, 4, &none));
}

// A second copy that cannot fit takes the in-place steps; the copy route counts the file's growth
// as well as the copy.
TEST_F(OutputPlanTest, ACopyThatCannotFitTakesTheInPlaceSteps) {
    output::plan planned;
    // 2^62 bytes is more than the disk can have free, so in.txt, which gets rename_over at 4
    // bytes, falls to overwrite. The 64-bit type matters: shifting a plain int that far is
    // undefined.
    ASSERT_TRUE(output::plan_replacement(path("in.txt").c_str(), input, std::uint64_t{1} << 62, &planned));
    EXPECT_EQ(planned.way, output::route::overwrite);
    output::release_plan(planned);
    // linked.txt shares its inode with sub/other-link.txt, the kind of file that gets
    // copy_then_overwrite when the copy fits.
    ASSERT_TRUE(output::plan_replacement(path("linked.txt").c_str(), input, std::uint64_t{1} << 62, &planned));
    EXPECT_EQ(planned.way, output::route::overwrite);
    output::release_plan(planned);
}

}  // namespace
