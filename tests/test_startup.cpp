// What keeps a small run's start short without changing what it does: the run blocks' checksum,
// built into the programs once per vector unit, gives XXH3's values whichever build the processor
// runs; a few lines from a pipe their writer has finished take the small run's fixed room, with
// no look at the cgroup's figures, and a pipe still being written keeps that look; an output name
// without a slash resolves from the current folder's real path, as a name through /proc did; a
// block too small for a mapping of its own, taken from the heap, still grows keeping its bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "external/block_checksum.h"
#include "output/plan.h"
#include "platform/growing_blocks.h"
#include "platform/hardware.h"
#include "platform/platform.h"
#include "platform/vector_units.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

// XXH3's published value for no bytes, with the default secret and seed.
constexpr std::uint64_t xxh3_of_nothing = 0x2D06800538D394C2ULL;

TEST(BlockChecksum, GivesXxh3OfNothing) {
    EXPECT_EQ(external::block_checksum(nullptr, 0), xxh3_of_nothing);
    EXPECT_EQ(external::checksum_builds::portable(nullptr, 0), xxh3_of_nothing);
}

// XXH3 takes a different path below 17, 129 and 241 bytes, per stripe of 64 and per block of
// 1024; every build the processor runs agrees with the portable one on each side of those edges.
TEST(BlockChecksum, EveryBuildAgreesAcrossXxh3Paths) {
    std::vector<unsigned char> bytes((std::size_t{64} << 10) + 100);
    std::mt19937 random(7);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
    const std::size_t sizes[] = {1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 255, 256, 1023, 1024, 1025,
                                 4096, std::size_t{64} << 10, (std::size_t{64} << 10) + 100};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        // Off the start by one byte too: the wide builds load unaligned.
        for (const std::size_t from : {std::size_t{0}, std::size_t{1}}) {
            if (from + size > bytes.size()) continue;
            const unsigned char* start = bytes.data() + from;
            const std::uint64_t expected = external::checksum_builds::portable(start, size);
            EXPECT_EQ(external::block_checksum(start, size), expected);
#if defined(__x86_64__)
            if (platform::avx2_usable()) {
                EXPECT_EQ(external::checksum_builds::avx2(start, size), expected);
            }
            if (platform::avx512f_usable()) {
                EXPECT_EQ(external::checksum_builds::avx512(start, size), expected);
            }
#endif
        }
    }
    // A changed byte changes the sum.
    const std::uint64_t before = external::block_checksum(bytes.data(), 4096);
    bytes[2000] ^= 1;
    EXPECT_NE(external::block_checksum(bytes.data(), 4096), before);
}

}  // namespace

namespace {

// The memory room is read from the process's cgroup file first of all.
bool reads_cgroup(const std::string& trace) { return trace.find("/proc/self/cgroup") != std::string::npos; }

class PipedInputRoomTest : public testing_support::folder_test {};

TEST_F(PipedInputRoomTest, AFinishedPipeOfAFewLinesSkipsTheCgroupAndALiveOneDoesNot) {
    SKIP_WITHOUT_STRACE();
    std::string many_lines;
    for (int i = 0; many_lines.size() < (std::size_t{2} << 20); ++i) many_lines += std::to_string(i % 9973) + "\n";
    struct {
        const char* what;
        bool rowsift;          // rowsift reading /dev/stdin, else rowsort reading "-"
        bool finished;         // every writer has closed the pipe before the program starts
        bool expect_cgroup;
    } const cases[] = {
        {"rowsort, finished pipe", false, true, false},
        {"rowsift, finished pipe by /dev/stdin", true, true, false},
        {"rowsort, pipe still being written", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string trace = path("trace.txt");
        std::vector<std::string> arguments = {"-f", "-e", "trace=openat", "-o", trace};
        if (c.rowsift) {
            arguments.insert(arguments.end(), {ROWSIFT_BINARY, "/dev/stdin", path("out.txt")});
        } else {
            arguments.insert(arguments.end(), {ROWSORT_BINARY, "-o", path("out.txt")});
        }
        testing_support::program_result result;
        if (c.finished) {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            ASSERT_EQ(write(ends[1], "b\na\n", 4), 4);
            close(ends[1]);
            const int read_end = ends[0];
            result = testing_support::run_strace(arguments, folder, {}, [read_end] {
                dup2(read_end, 0);
                close(read_end);
            });
            close(read_end);
            EXPECT_EQ(testing_support::read_file(path("out.txt")), c.rowsift ? "a\r\nb\r\n" : "a\nb\n");
        } else {
            result = testing_support::run_strace(arguments, folder, {}, testing_support::standard_input_from_pipe(many_lines));
            EXPECT_EQ(testing_support::read_file(path("out.txt")).size(), many_lines.size());
        }
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(reads_cgroup(testing_support::read_file(trace)), c.expect_cgroup);
    }
}

}  // namespace

namespace {

// Names without a slash, from a current folder reached through a symbolic link: the plan names
// the folder by its real path, and follows a link in it to its target's folder.
TEST(CurrentFolderNames, ResolveToTheRealFolder) {
    const std::string made = testing_support::make_temporary_folder();
    ASSERT_FALSE(made.empty());
    char real_path[PATH_MAX];
    ASSERT_NE(realpath(made.c_str(), real_path), nullptr);
    const std::string real = real_path;
    ASSERT_EQ(mkdir((real + "/sub").c_str(), 0755), 0);
    testing_support::write_file(real + "/sub/in.txt", "b\na\n");
    ASSERT_EQ(symlink("in.txt", (real + "/sub/link").c_str()), 0);
    ASSERT_EQ(symlink((real + "/sub").c_str(), (real + "/through").c_str()), 0);
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir((real + "/through").c_str()), 0);
    struct {
        const char* name;
        output::route way;
        const char* last_name;
    } const cases[] = {
        {"in.txt", output::route::rename_over, "in.txt"},
        {"new.txt", output::route::new_file, "new.txt"},
        {"link", output::route::rename_over, "in.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        output::plan planned;
        ASSERT_TRUE(output::plan_replacement(c.name, platform::file{}, 4, &planned));
        EXPECT_EQ(planned.way, c.way);
        EXPECT_EQ(std::string(planned.folder), real + "/sub");
        EXPECT_EQ(std::string(planned.last_name), c.last_name);
        output::release_plan(planned);
    }
    output::plan folder_itself;
    EXPECT_FALSE(output::plan_replacement(".", platform::file{}, 4, &folder_itself));
    ASSERT_EQ(chdir(before), 0);
    testing_support::remove_tree(real);
}

}  // namespace

namespace {

// From the heap to the heap, then out of it into a mapping and on: the bytes kept, the new ones zero.
TEST(SmallBlocks, GrowFromTheHeapIntoAMappingKeepingTheirBytes) {
    const std::uint64_t sizes[] = {0, 100, 200, platform::least_mapped_block_bytes - 1, platform::least_mapped_block_bytes,
                                   std::uint64_t{1} << 20};
    auto* block = static_cast<unsigned char*>(platform::allocate_block(sizes[0]));
    ASSERT_NE(block, nullptr);
    std::uint64_t size = 0;
    for (const std::uint64_t next : sizes) {
        SCOPED_TRACE(next);
        block = static_cast<unsigned char*>(platform::grow_block(block, size, next));
        ASSERT_NE(block, nullptr);
        for (std::uint64_t k = 0; k < next; ++k) {
            ASSERT_EQ(block[k], k < size ? static_cast<unsigned char>(k * 7 + 1) : 0) << k;
        }
        for (std::uint64_t k = size; k < next; ++k) block[k] = static_cast<unsigned char>(k * 7 + 1);
        size = next;
    }
    platform::free_block(block, size);
}

}  // namespace
