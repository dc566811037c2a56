// The memory room: the kernel's texts read from fixtures (meminfo and status fields, cgroup value
// files and memory.stat, /proc/self/cgroup, mountinfo), the walk up a cgroup tree laid out in a
// temporary folder, and the live call in a child process under an address-space or data-size
// limit it sets itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/memory_limits.h"
#include "platform/memory_text.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using platform::cgroup_version;
using platform::no_memory_limit;

// These stand in for the enum values in the case tables, and lay_out compares with v2 to choose
// which file names to create.
constexpr cgroup_version v1 = cgroup_version::v1;
constexpr cgroup_version v2 = cgroup_version::v2;

// The 64-bit type matters: 24214844 * kib is about 24.8 billion, past 32 bits, and the int
// literals in the tables are widened by this factor before the product is formed.
constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = kib * 1024;

// --- "Name: N kB" fields ------------------------------------------------------------------------

const char* const meminfo_text =
    "MemTotal:       24680636 kB\n"
    "MemFree:        23933668 kB\n"
    "MemAvailable:   24214844 kB\n"
    "Buffers:           12345 kB\n"
    "HugePages_Total:       0\n"
    "Hugepagesize:       2048 kB\n";

// Before Linux 3.14 there was no MemAvailable.
const char* const old_meminfo_text =
    "MemTotal:       24680636 kB\n"
    "MemFree:        23933668 kB\n"
    "Buffers:           12345 kB\n";

// The values follow a tab and then padding spaces, unlike meminfo's plain spaces. VmSize and
// VmData are the two fields the live test reads from the real file; Umask and Threads carry no
// unit.
const char* const status_text =
    "Name:\trowsift\n"
    "Umask:\t0022\n"
    "VmPeak:\t    4000 kB\n"
    "VmSize:\t    3896 kB\n"
    "VmData:\t     428 kB\n"
    "Threads:\t1\n";

// One lookup of `name` in `text`. When `found` is false, `bytes` is not looked at and the rows put
// 0 there.
struct field_case {
    const char* text;
    const char* name;
    bool found;
    std::uint64_t bytes;
};

// The fixtures by name, short texts as they are.
std::string text_label(const char* text) {
    // These compare pointers, not characters, which works because the rows pass these very
    // constants. A row that repeated a fixture's text as a literal could fall through and be
    // printed in full.
    if (text == meminfo_text) return "meminfo";
    if (text == old_meminfo_text) return "meminfo before 3.14";
    if (text == status_text) return "status";
    return '"' + std::string(text) + '"';
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of the struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const field_case& c, std::ostream* out) { *out << c.name << " in " << text_label(c.text); }

// Holds no state; it only ties the parameter type to TEST_P and to the instantiation, which both
// refer to it by this name.
class KibField : public ::testing::TestWithParam<field_case> {};

TEST_P(KibField, GivesBytesOrNothing) {
    const field_case& c = GetParam();
    // A marker that no row expects as a result. It shows that a failed lookup leaves the output
    // alone, and a successful one that forgot to store its value would fail too, even in the row
    // whose value is 0.
    std::uint64_t bytes = 12345;
    ASSERT_EQ(platform::find_kib_field(c.text, c.name, &bytes), c.found);
    EXPECT_EQ(bytes, c.found ? c.bytes : 12345u);
}

// No name generator is given, so the cases are numbered by position and moving a row renames
// tests. The overflow rows sit on the border: 18014398509481983 is 2^54 - 1, and times 1024 it
// gives 2^64 - 1024, which is UINT64_MAX - 1023 and still fits; one kB more is 2^64 and must be
// refused. The row of twenty nines is already too large before the multiplication. In the
// "xMemAvailable" row the name has to begin its line, so the second line's 7 kB is the answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, KibField,
    ::testing::Values(
        field_case{meminfo_text, "MemAvailable", true, 24214844 * kib},
        field_case{meminfo_text, "MemTotal", true, 24680636 * kib},          // the first line
        field_case{meminfo_text, "Hugepagesize", true, 2048 * kib},          // the last line
        field_case{status_text, "VmSize", true, 3896 * kib},                 // tab after the colon
        field_case{status_text, "VmData", true, 428 * kib},
        field_case{old_meminfo_text, "MemAvailable", false, 0},
        field_case{meminfo_text, "Mem", false, 0},                           // a prefix of names
        field_case{meminfo_text, "MemAvail", false, 0},
        field_case{meminfo_text, "HugePages_Total", false, 0},               // no unit
        field_case{status_text, "Threads", false, 0},
        field_case{"xMemAvailable: 5 kB\nMemAvailable: 7 kB\n", "MemAvailable", true, 7 * kib},
        field_case{"MemAvailable:   0 kB", "MemAvailable", true, 0},          // no line end at the end
        field_case{"MemAvailable: 5 MB\n", "MemAvailable", false, 0},
        field_case{"MemAvailable: kB\n", "MemAvailable", false, 0},
        field_case{"MemAvailable: 5 kB extra\n", "MemAvailable", false, 0},
        field_case{"MemAvailable: 5kB\n", "MemAvailable", false, 0},
        field_case{"MemAvailable: -5 kB\n", "MemAvailable", false, 0},
        field_case{"MemAvailable: 5 kB\r\n", "MemAvailable", false, 0},
        field_case{"MemAvailable 5 kB\n", "MemAvailable", false, 0},
        field_case{"MemAvailable: 18014398509481983 kB\n", "MemAvailable", true, UINT64_MAX - 1023},
        field_case{"MemAvailable: 18014398509481984 kB\n", "MemAvailable", false, 0},  // 2^64 bytes
        field_case{"MemAvailable: 99999999999999999999 kB\n", "MemAvailable", false, 0},
        field_case{"", "MemAvailable", false, 0}));

// --- cgroup value files -------------------------------------------------------------------------

struct value_case {
    // Both readers get this same text, and each has its own expected outcome below because they
    // disagree on some inputs: "max" is a limit but not a usage.
    const char* text;
    bool limit_read;
    std::uint64_t limit;
    bool usage_read;
    // For v1's huge "no limit" numbers this stays the plain number, while `limit` becomes
    // no_memory_limit.
    std::uint64_t usage;
};

// The text goes out as it stands, so a row that ends in a line end has its closing quote printed
// on the next line.
void PrintTo(const value_case& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class CgroupValue : public ::testing::TestWithParam<value_case> {};

TEST_P(CgroupValue, ReadsAsLimitAndAsUsage) {
    const value_case& c = GetParam();
    // No row expects 7 from either reader, so an output still at 7 means that the reader did not
    // write it, which is what a refused text requires.
    std::uint64_t limit = 7;
    std::uint64_t usage = 7;
    ASSERT_EQ(platform::read_cgroup_limit(c.text, &limit), c.limit_read);
    ASSERT_EQ(platform::read_cgroup_usage(c.text, &usage), c.usage_read);
    EXPECT_EQ(limit, c.limit_read ? c.limit : 7u);
    EXPECT_EQ(usage, c.usage_read ? c.usage : 7u);
}

// The two v1 values are 2^63 - 4096 and 2^63 - 65536, the largest multiples of the page size below
// 2^63. 4611686018427387903 is 2^62 - 1 and must still read as a real limit, so the border for "no
// limit" has to lie between that and the 64 KiB value. 2^64 - 1 is accepted by both readers, 2^64
// by neither. The text must be the value and one line end exactly: a space, a sign or a second
// line end refuses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupValue,
    ::testing::Values(
        value_case{"1073741824\n", true, 1073741824, true, 1073741824},
        value_case{"0\n", true, 0, true, 0},
        value_case{"max\n", true, no_memory_limit, false, 0},
        // v1's "no limit" with 4 KiB and with 64 KiB pages.
        value_case{"9223372036854771712\n", true, no_memory_limit, true, 9223372036854771712u},
        value_case{"9223372036854710272\n", true, no_memory_limit, true, 9223372036854710272u},
        value_case{"4611686018427387903\n", true, 4611686018427387903u, true, 4611686018427387903u},
        value_case{"18446744073709551615\n", true, no_memory_limit, true, UINT64_MAX},
        value_case{"18446744073709551616\n", false, 0, false, 0},
        value_case{"1073741824", false, 0, false, 0},  // the kernel always ends the value
        value_case{"max", false, 0, false, 0},
        value_case{"", false, 0, false, 0},
        value_case{"\n", false, 0, false, 0},
        value_case{"Max\n", false, 0, false, 0},
        value_case{"-1\n", false, 0, false, 0},
        value_case{" 5\n", false, 0, false, 0},
        value_case{"5 \n", false, 0, false, 0},
        value_case{"5\n\n", false, 0, false, 0},
        value_case{"0x10\n", false, 0, false, 0}));

// --- memory.stat --------------------------------------------------------------------------------

// v1 gives each counter twice: the cgroup's own, then its subtree's under total_.
const char* const v1_stat_text =
    "cache 331776\n"
    "rss 1654784\n"
    "mapped_file 12288\n"
    "inactive_anon 1523712\n"
    "active_anon 8192\n"
    "inactive_file 16384\n"
    "active_file 303104\n"
    "hierarchical_memory_limit 9223372036854771712\n"
    "total_cache 9331776\n"
    "total_inactive_file 8016384\n"
    "total_active_file 1303104\n";

// No key here starts with total_, so looking up total_inactive_file in it must fail. The v2 walk
// cases accordingly give their cache under plain inactive_file.
const char* const v2_stat_text =
    "anon 21630976\n"
    "file 183549952\n"
    "kernel 5619712\n"
    "file_mapped 38182912\n"
    "anon_thp 0\n"
    "file_thp 0\n"
    "inactive_anon 21598208\n"
    "active_anon 32768\n"
    "inactive_file 160907264\n"
    "active_file 22642688\n"
    "unevictable 0\n"
    "pgfault 1261425\n";

// One lookup of `key` in `text`; `value` is compared only when `found` is true.
struct stat_case {
    const char* text;
    const char* key;
    bool found;
    std::uint64_t value;
};

void PrintTo(const stat_case& c, std::ostream* out) {
    // Pointer comparison again, to name the long fixtures instead of printing them. The short
    // texts are printed without the key because those rows all ask for inactive_file.
    if (c.text == v1_stat_text || c.text == v2_stat_text) {
        *out << c.key << " in " << (c.text == v1_stat_text ? "v1" : "v2") << " memory.stat";
    } else {
        *out << '"' << c.text << '"';
    }
}

class CgroupStat : public ::testing::TestWithParam<stat_case> {};

TEST_P(CgroupStat, GivesTheEntryOrNothing) {
    const stat_case& c = GetParam();
    // As no row expects 7, this shows that a lookup without a result leaves the caller's value
    // untouched.
    std::uint64_t value = 7;
    ASSERT_EQ(platform::find_cgroup_stat(c.text, c.key, &value), c.found);
    EXPECT_EQ(value, c.found ? c.value : 7u);
}

// The form is strict: the whole key, one space, digits, then a line end or the end of the text.
// Two spaces, a tab, a colon, a unit or a CR make the entry unreadable. Unlike the single-value
// files above, a last line without a line end is accepted. The value may reach 2^64 - 1; one more
// is refused instead of wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupStat,
    ::testing::Values(
        stat_case{v2_stat_text, "inactive_file", true, 160907264},
        stat_case{v2_stat_text, "file", true, 183549952},  // before file_mapped, file_thp
        stat_case{v2_stat_text, "pgfault", true, 1261425},  // the last line
        stat_case{v1_stat_text, "inactive_file", true, 16384},
        stat_case{v1_stat_text, "total_inactive_file", true, 8016384},
        stat_case{v2_stat_text, "total_inactive_file", false, 0},
        stat_case{v2_stat_text, "inactive", false, 0},  // a prefix of names
        stat_case{"inactive_filex 1\ninactive_file 5\n", "inactive_file", true, 5},
        stat_case{"inactive_file 5", "inactive_file", true, 5},  // no line end at the end
        stat_case{"inactive_file 18446744073709551615\n", "inactive_file", true, UINT64_MAX},
        stat_case{"inactive_file 18446744073709551616\n", "inactive_file", false, 0},
        stat_case{"inactive_file\n", "inactive_file", false, 0},
        stat_case{"inactive_file \n", "inactive_file", false, 0},
        stat_case{"inactive_file  5\n", "inactive_file", false, 0},
        stat_case{"inactive_file\t5\n", "inactive_file", false, 0},
        stat_case{"inactive_file -5\n", "inactive_file", false, 0},
        stat_case{"inactive_file 5 kB\n", "inactive_file", false, 0},
        stat_case{"inactive_file 5\r\n", "inactive_file", false, 0},
        stat_case{"inactive_file: 5\n", "inactive_file", false, 0},
        stat_case{"", "inactive_file", false, 0}));

// --- /proc/self/cgroup --------------------------------------------------------------------------

// A hybrid host: v1 controllers, the memory one among them, and an empty unified hierarchy.
const char* const hybrid_cgroup_text =
    "9:name=systemd:/\n"
    "4:memory:/process_api/4b5cd085\n"
    "3:cpuset:/\n"
    "1:cpu:/\n"
    "0::/\n";

// The unified hierarchy's line has the number 0 and an empty controller list, so the path follows
// two adjacent colons. With no other line present, a v1 lookup here finds nothing.
const char* const v2_cgroup_text = "0::/user.slice/user-1000.slice/session-2.scope\n";

// `path` serves as both expectations: nullptr means that the lookup must fail, anything else is
// the text it must give.
struct own_cgroup_case {
    const char* label;
    const char* text;
    cgroup_version version;
    const char* path;  // nullptr: not found
};

void PrintTo(const own_cgroup_case& c, std::ostream* out) {
    *out << (c.version == cgroup_version::v1 ? "v1, " : "v2, ") << c.label;
}

class OwnCgroup : public ::testing::TestWithParam<own_cgroup_case> {};

TEST_P(OwnCgroup, FindsThePathOfTheMemoryHierarchy) {
    const own_cgroup_case& c = GetParam();
    std::string_view path;
    ASSERT_EQ(platform::find_own_cgroup(c.text, c.version, &path), c.path != nullptr);
    // The comparison reads c.path as a C string, so a null one must not reach it.
    if (c.path != nullptr) {
        EXPECT_EQ(path, c.path);
    }
}

// For v1 the middle field is a comma-separated list whose names must match whole: "cpu,memory"
// counts, "memoryx" and "name=memory" do not. For v2 the line must start with "0::" and go on with
// a slash, so "0:/", "::/x" and "0::relative" are passed over until "0::/ok". The path is all that
// follows the second colon, which keeps "/a:b" in one piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnCgroup,
    ::testing::Values(
        own_cgroup_case{"hybrid host", hybrid_cgroup_text, v1, "/process_api/4b5cd085"},
        own_cgroup_case{"hybrid host", hybrid_cgroup_text, v2, "/"},
        own_cgroup_case{"v2 host", v2_cgroup_text, v2, "/user.slice/user-1000.slice/session-2.scope"},
        own_cgroup_case{"v2 host", v2_cgroup_text, v1, nullptr},
        own_cgroup_case{"two controllers", "4:cpu,memory:/shared\n", v1, "/shared"},
        own_cgroup_case{"names that hold memory", "4:memoryx:/a\n5:name=memory:/b\n", v1, nullptr},
        own_cgroup_case{"named v1 hierarchy", "1:name=systemd:/x\n", v2, nullptr},
        own_cgroup_case{"colons in the path", "0::/a:b\n", v2, "/a:b"},
        own_cgroup_case{"malformed lines first", "garbage\n0:/\n::/x\n0::relative\n0::/ok\n", v2, "/ok"},
        own_cgroup_case{"no line end", "0::/last", v2, "/last"},
        own_cgroup_case{"empty", "", v2, nullptr}));

// --- /proc/self/mountinfo -----------------------------------------------------------------------

const std::string root_mount = "22 1 259:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n";
// In a mountinfo line the fourth field is the part of the file system that is mounted and the
// fifth is where. The file system type, the source and the super options come after the lone dash.
const std::string v2_mount =
    "27 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// The type is the same "cgroup" as for the memory mount below; only the super options at the end
// tell the two apart. On its own it must therefore give no v1 result.
const std::string v1_cpu_mount =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:14 - cgroup cgroup rw,cpu,cpuacct\n";
const std::string v1_memory_mount =
    "36 32 0:33 / /sys/fs/cgroup/memory rw,nosuid,relatime shared:17 - cgroup cgroup rw,memory\n";
// Namespace-scope strings in one source file are initialized from top to bottom, so this has to
// stay below the ones it joins. The cpu mount comes before the memory one, so taking the first v1
// mount would give the wrong folder.
const std::string hybrid_mounts = root_mount + "32 22 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n" +
                                  v1_cpu_mount + v1_memory_mount +
                                  "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// A container's view of a v1 hierarchy: only its own part of the tree is mounted.
const std::string docker_mount = "800 790 0:33 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n";
// Mounts only the subtree /a/b, so cgroup /a/b/c appears as /mnt/deep/c. It has two optional
// fields before the dash where others have one or none, so the type cannot be found at a fixed
// position.
const std::string deep_mount = "50 22 0:26 /a/b /mnt/deep rw master:3 propagate_from:2 - cgroup2 cgroup2 rw\n";
// The same hierarchy mounted from its root. For /a/b/c it must win over the deep mount, because /a
// and the root are within reach from it and their limits count too.
const std::string top_mount = "51 22 0:26 / /mnt/top rw - cgroup2 cgroup2 rw\n";

// `mountinfo` and `own_path` are the input; `mount_point` and `below_root` are the answer, and
// `below_root` is ignored when `mount_point` is nullptr.
struct mount_case {
    const char* label;
    std::string mountinfo;
    cgroup_version version;
    const char* own_path;
    const char* mount_point;  // nullptr: none found
    // What is left of own_path once the mounted root is taken off: /docker/abc/inner under
    // /docker/abc leaves /inner. If the two are the same, nothing is left, so "/" on a mount of
    // "/" gives an empty string and not "/".
    const char* below_root;
};

void PrintTo(const mount_case& c, std::ostream* out) {
    *out << (c.version == v1 ? "v1 " : "v2 ") << c.own_path << ", " << c.label;
}

class CgroupMount : public ::testing::TestWithParam<mount_case> {};

// The fatal assertion needs a function returning void and leaves only this helper, so a failed
// check here does not stop the calling test from going on to the next way of reading.
void expect_mount(const platform::cgroup_mount& mount, const mount_case& c) {
    ASSERT_EQ(mount.found, c.mount_point != nullptr);
    if (!mount.found) return;
    // The string is built from the stored length, so the check covers that length and does not
    // lean on a terminator.
    EXPECT_EQ(std::string(mount.mount_point, mount.mount_point_length), c.mount_point);
    EXPECT_EQ(mount.below_root, c.below_root);
}

// The file is read in pieces of whole lines: all at once or one line at a time, the same mount wins.
TEST_P(CgroupMount, FindsTheMountShowingTheCgroup) {
    const mount_case& c = GetParam();
    // Starts as "none found" and is updated in place by the call. Rows without a matching mount
    // depend on this default state.
    platform::cgroup_mount whole;
    platform::consider_cgroup_mounts(c.mountinfo, c.version, c.own_path, &whole);
    {
        SCOPED_TRACE("all at once");
        expect_mount(whole, c);
    }
    // Carried from one call to the next, so the best mount so far has to survive lines that do not
    // match and give way only to a better one.
    platform::cgroup_mount by_line;
    for (std::size_t at = 0; at < c.mountinfo.size();) {
        // find gives npos when no line end is left, and the minimum turns that into the last
        // character. For "ab\ncd" the pieces are "ab\n" (end 2) and "cd" (end 4), and then `at` is
        // 5 and the loop stops. An empty text does not enter the loop, so size() - 1 cannot wrap
        // here.
        const std::size_t end = std::min(c.mountinfo.find('\n', at), c.mountinfo.size() - 1);
        platform::consider_cgroup_mounts(std::string_view(c.mountinfo).substr(at, end + 1 - at), c.version, c.own_path,
                                         &by_line);
        at = end + 1;
    }
    SCOPED_TRACE("line by line");
    expect_mount(by_line, c);
}

// A mounted root matches only at a path border: /docker/abc does not cover /docker/abcdef, nor its
// own parent /docker. The kernel writes special characters as a backslash and three octal digits,
// and they must be decoded in the root as well as in the mount point: \040 is a space, \134 a
// backslash. Among the malformed lines, \09 is not octal, \000 would put a NUL into a path and \04
// is cut short.
INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupMount,
    ::testing::Values(
        mount_case{"v2 host", root_mount + v2_mount, v2, "/user.slice/a.scope", "/sys/fs/cgroup",
                   "/user.slice/a.scope"},
        mount_case{"v2 host", root_mount + v2_mount, v2, "/", "/sys/fs/cgroup", ""},
        mount_case{"v2 host", root_mount + v2_mount, v1, "/", nullptr, ""},
        mount_case{"v2 mounted elsewhere", "40 22 0:40 / /run/cg2 rw - cgroup2 none rw\n", v2, "/x", "/run/cg2", "/x"},
        mount_case{"hybrid host", hybrid_mounts, v1, "/process_api/abc", "/sys/fs/cgroup/memory",
                   "/process_api/abc"},
        mount_case{"hybrid host", hybrid_mounts, v2, "/", "/sys/fs/cgroup/unified", ""},
        mount_case{"v1 without memory", root_mount + v1_cpu_mount, v1, "/", nullptr, ""},
        mount_case{"container root", docker_mount, v1, "/docker/abc", "/sys/fs/cgroup/memory", ""},
        mount_case{"container root", docker_mount, v1, "/docker/abc/inner", "/sys/fs/cgroup/memory", "/inner"},
        mount_case{"container root", docker_mount, v1, "/docker/abcdef", nullptr, ""},
        mount_case{"container root", docker_mount, v1, "/docker", nullptr, ""},
        mount_case{"container root", docker_mount, v2, "/docker/abc", nullptr, ""},
        // Of two mounts of one hierarchy, the one that shows more ancestors, whichever comes first.
        mount_case{"deep mount first", deep_mount + top_mount, v2, "/a/b/c", "/mnt/top", "/a/b/c"},
        mount_case{"top mount first", top_mount + deep_mount, v2, "/a/b/c", "/mnt/top", "/a/b/c"},
        mount_case{"deep mount only", deep_mount, v2, "/a/b/c", "/mnt/deep", "/c"},
        mount_case{"escaped mount point", "50 22 0:26 / /mnt/my\\040cgroups\\134x rw - cgroup2 cgroup2 rw\n", v2,
                   "/q", "/mnt/my cgroups\\x", "/q"},
        mount_case{"escaped root", "50 22 0:26 /a\\040b /mnt/c rw - cgroup2 cgroup2 rw\n", v2, "/a b/c", "/mnt/c",
                   "/c"},
        // Malformed lines are passed over; a good one after them still counts.
        mount_case{"malformed lines first", "50 22 0:26 / /mnt/bad\\09 rw - cgroup2 cgroup2 rw\n"
                   "51 22 0:26 / /mnt/nul\\000 rw - cgroup2 cgroup2 rw\n"
                   "52 22 0:26 / /mnt/cut\\04\n"
                   "53 22 0:26 / /mnt/nodash rw cgroup2 cgroup2 rw\n"
                   "54 22 0:26 / /mnt/nosource rw - cgroup2\n"
                   "55 22 0:26 /\n"
                   "\n"
                   "56  0:26 / /mnt/gap rw - cgroup2 cgroup2 rw\n"
                   "57 22 0:26 / /mnt/good rw - cgroup2 cgroup2 rw\n",
                   v2, "/x", "/mnt/good", "/x"},
        mount_case{"empty", "", v2, "/", nullptr, ""}));

// --- The walk up a cgroup tree ------------------------------------------------------------------

struct level_files {
    // The texts of one level's files. A nullptr leaves the file out altogether, which is a
    // different case from a file that is there but malformed.
    const char* limit;  // nullptr: no such file
    const char* usage;
    const char* stat = nullptr;  // memory.stat; stat_folder: a folder of that name
};

// v1 has no word for "no limit" and shows this number instead. A level that holds it must not
// bound the room, whatever its usage.
const char* const v1_unlimited = "9223372036854771712\n";
// Recognized by its address in lay_out, so these characters are not written anywhere. A folder in
// place of the file can be looked up, but reading it as a file fails.
const char* const stat_folder = "(a folder)";
// The level's folder is still created, only with nothing in it; the walk has to pass through it to
// the levels above.
const level_files no_files{nullptr, nullptr};
// In v2 spelling, so the v1 rows use v1_unlimited instead.
const level_files unlimited{"max\n", "4096\n"};

struct walk_case {
    const char* name;
    cgroup_version version;
    const char* below_root;  // under the mount point, at most "/a/b"
    // All three folders are laid out whatever `below_root` says. In "only the mount root" and
    // "middle of the tree", b is tighter than the rest with room for 1 byte, so a walk that
    // started too deep would answer 1 instead of 99 or 5000.
    level_files root, a, b;
    bool counted;
    std::uint64_t room;
};

void PrintTo(const walk_case& c, std::ostream* out) { *out << c.name; }

// GoogleTest builds a new fixture object for each case, and SetUp gives it a folder of its own, so
// files from one row cannot show up in another.
class CgroupWalk : public ::testing::TestWithParam<walk_case> {
protected:
    void SetUp() override { folder = testing_support::make_temporary_folder(); }
    void TearDown() override { testing_support::remove_tree(folder); }

    // mkdir makes one level at a time and fails if the folder exists, so parents must be laid out
    // before children and each path once.
    void lay_out(const std::string& at, const level_files& files, cgroup_version version) {
        ASSERT_EQ(mkdir(at.c_str(), 0755), 0) << at;
        const bool unified = version == v2;
        const std::string limit_file = at + (unified ? "/memory.max" : "/memory.limit_in_bytes");
        const std::string usage_file = at + (unified ? "/memory.current" : "/memory.usage_in_bytes");
        if (files.limit != nullptr) testing_support::write_file(limit_file, files.limit);
        if (files.usage != nullptr) testing_support::write_file(usage_file, files.usage);
        const std::string stat_file = at + "/memory.stat";
        // This check has to come first: the marker is not nullptr either, and the next branch
        // would write it out as an ordinary file.
        if (files.stat == stat_folder) {
            ASSERT_EQ(mkdir(stat_file.c_str(), 0755), 0) << stat_file;
        } else if (files.stat != nullptr) {
            testing_support::write_file(stat_file, files.stat);
        }
    }

    std::string folder;
};

// Files beside the mount point belong to no cgroup of the hierarchy: the tightest limit of all
// there must never be read.
TEST_P(CgroupWalk, TakesTheLeastRoomUpToTheMountRoot) {
    const walk_case& c = GetParam();
    const std::string outside = folder + "/outside";
    const std::string mount = outside + "/mount";
    // Room for 1 byte. One step too many would turn an expected 600000 into 1, and would make the
    // rows without any limit count.
    lay_out(outside, {"1\n", "0\n"}, c.version);
    lay_out(mount, c.root, c.version);
    lay_out(mount + "/a", c.a, c.version);
    lay_out(mount + "/a/b", c.b, c.version);
    // When no level gives a usable limit, the call must report false and leave this 7 as it is.
    std::uint64_t room = 7;
    ASSERT_EQ(platform::cgroup_room(mount, c.below_root, c.version, &room), c.counted);
    EXPECT_EQ(room, c.counted ? c.room : 7u);
}

// A level's room is its limit less its use, the use being lowered by the inactive file cache, and
// the least room on the way up is the answer. "parent tightest" compares 300000 - 250000 = 50000
// with 760000 in the leaf. "v2 inactive cache" gives 1000000 - (900000 - 300000) = 400000. Both
// subtractions stop at 0: a use of 4096 under a limit of 1000 leaves 0, and a cache larger than
// the use leaves the full limit. A level whose limit is malformed or whose usage is missing is
// skipped, not treated as full.
INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupWalk,
    ::testing::Values(
        //        name, version, below_root, root, a, b, counted, room
        walk_case{"leaf tightest", v2, "/a/b", no_files, {"max\n", "5000\n"}, {"1000000\n", "400000\n"}, true, 600000},
        walk_case{"parent tightest", v2, "/a/b", no_files, {"300000\n", "250000\n"}, {"1000000\n", "240000\n"}, true,
                  50000},
        walk_case{"mount root counts", v2, "/a/b", {"200000\n", "150000\n"}, unlimited, unlimited, true, 50000},
        walk_case{"no limit anywhere", v2, "/a/b", unlimited, unlimited, unlimited, false, 0},
        walk_case{"leaf without files", v2, "/a/b", no_files, {"1000\n", "10\n"}, no_files, true, 990},
        walk_case{"limit without usage", v2, "/a/b", no_files, unlimited, {"1000\n", nullptr}, false, 0},
        walk_case{"use past the limit", v2, "/a/b", no_files, {"1000000\n", "1\n"}, {"1000\n", "4096\n"}, true, 0},
        walk_case{"malformed leaf", v2, "/a/b", no_files, {"2000\n", "1000\n"}, {"lots\n", "1\n"}, true, 1000},
        walk_case{"only the mount root", v2, "", {"100\n", "1\n"}, no_files, {"10\n", "9\n"}, true, 99},
        walk_case{"middle of the tree", v2, "/a", {"5000\n", "0\n"}, {"9000\n", "1000\n"}, {"10\n", "9\n"}, true, 5000},
        walk_case{"v1 unlimited around a limit", v1, "/a/b", {v1_unlimited, "999\n"}, {"536870912\n", "62902272\n"},
                  {v1_unlimited, "62902272\n"}, true, 536870912 - 62902272},
        walk_case{"v1 unlimited everywhere", v1, "/a/b", {v1_unlimited, "9\n"}, {v1_unlimited, "9\n"},
                  {v1_unlimited, "9\n"}, false, 0},
        // The inactive file cache is room; a level without a readable entry counts its whole use.
        walk_case{"v2 inactive cache", v2, "/a/b", no_files, unlimited,
                  {"1000000\n", "900000\n", "anon 100\ninactive_file 300000\nactive_file 5000\n"}, true, 400000},
        walk_case{"v2 stat missing", v2, "/a/b", no_files, unlimited, {"1000000\n", "900000\n", nullptr}, true,
                  100000},
        walk_case{"v2 stat a folder", v2, "/a/b", no_files, unlimited, {"1000000\n", "900000\n", stat_folder}, true,
                  100000},
        walk_case{"v2 stat without the entry", v2, "/a/b", no_files, unlimited,
                  {"1000000\n", "900000\n", "anon 100\nactive_file 300000\n"}, true, 100000},
        walk_case{"v2 stat malformed", v2, "/a/b", no_files, unlimited,
                  {"1000000\n", "900000\n", "inactive_file 300000 bytes\n"}, true, 100000},
        walk_case{"inactive cache past the use", v2, "/a/b", no_files, unlimited,
                  {"1000000\n", "200000\n", "inactive_file 300000\n"}, true, 1000000},
        walk_case{"v1 counts the subtree's cache", v1, "/a/b", {v1_unlimited, "999\n"}, {v1_unlimited, "9\n"},
                  {"536870912\n", "62902272\n", v1_stat_text}, true, 536870912 - 62902272 + 8016384},
        walk_case{"v1 stat without the total", v1, "/a/b", {v1_unlimited, "999\n"}, {v1_unlimited, "9\n"},
                  {"536870912\n", "62902272\n", "inactive_file 16384\n"}, true, 536870912 - 62902272},
        walk_case{"v1 inactive cache past the use", v1, "", {"4096000\n", "4096\n", "total_inactive_file 8192\n"},
                  no_files, no_files, true, 4096000},
        // Each level's use less its own cache: with none "a" would leave 10000, with the leaf's 60000.
        walk_case{"each level its own cache", v2, "/a/b", {"2000000\n", "1950000\n", "inactive_file 1000000\n"},
                  {"600000\n", "590000\n", "inactive_file 400000\n"},
                  {"1000000\n", "100000\n", "inactive_file 50000\n"}, true, 410000},
        walk_case{"a parent without stat", v2, "/a/b", no_files, {"500000\n", "450000\n", nullptr},
                  {"1000000\n", "900000\n", "inactive_file 800000\n"}, true, 50000},
        walk_case{"v1 ancestor's cache", v1, "/a/b", no_files,
                  {"300000\n", "290000\n", "inactive_file 1\ntotal_inactive_file 200000\n"},
                  {"1000000\n", "280000\n", "total_inactive_file 10000\n"}, true, 210000}));

// --- The live call ------------------------------------------------------------------------------

struct live_case {
    // One of the RLIMIT_ constants. It must be the limit that the kernel checks `use_field`
    // against, or the room computed by the child would mean nothing.
    int resource;
    const char* use_field;  // what the kernel counts against the limit, in /proc/self/status
    // The limit that memory_room_left must name as the tightest.
    platform::memory_limit source;
};

void PrintTo(const live_case& c, std::ostream* out) { *out << c.use_field; }

// Has to stay well above the 1 MiB of slack that the test allows for the call's own use.
constexpr std::uint64_t room_given = 64 * mib;

// Runs in the child: sets the limit to the current use plus room_given and reports the room.
// Nothing between the reading of the use and the call maps memory, so the room can only shrink.
[[noreturn]] void measure_under_limit(const live_case& c, int report) {
    // The file is read with plain system calls into a stack array, so the reading needs no heap of
    // its own.
    char status[16384];
    const int descriptor = open("/proc/self/status", O_RDONLY);
    // A failed open becomes length -1, so the single check below covers a failed open, a failed
    // read and an empty file. That check also runs before the cast to size_t, which would turn -1
    // into a huge length.
    const ssize_t length = descriptor < 0 ? -1 : read(descriptor, status, sizeof status);
    std::uint64_t used = 0;
    if (length <= 0 || !platform::find_kib_field(std::string_view(status, static_cast<std::size_t>(length)),
                                                 c.use_field, &used)) {
        // _exit and not exit: this is a forked copy of the test program, and a normal exit would
        // run its exit handlers and flush buffered output inherited from the parent a second time.
        // Codes 2 to 5 tell the failed step. The parent prints the raw wait status, in which Linux
        // keeps the code in the second byte, so 2 appears as 512.
        _exit(2);
    }
    close(descriptor);
    struct rlimit limit {};
    // Read first so that the hard limit is passed back unchanged. Lowering the soft limit alone
    // needs no privilege, but a hard limit below the new value makes setrlimit fail, and the child
    // ends with 4.
    if (getrlimit(c.resource, &limit) != 0) _exit(3);
    // With a use of 3896 kB this is 3989504 + 67108864 = 71098368 bytes.
    limit.rlim_cur = static_cast<rlim_t>(used + room_given);
    if (setrlimit(c.resource, &limit) != 0) _exit(4);
    const platform::memory_room room = platform::memory_room_left();
    // Sent as raw memory, which works because parent and child are the same program with the same
    // layout. It requires memory_room to stay a plain struct without pointers to owned data.
    _exit(write(report, &room, sizeof room) == static_cast<ssize_t>(sizeof room) ? 0 : 5);
}

// Under the sanitizers too: the reading of the host's files is the part they should see.
TEST(LiveRoomUnlimited, KnowsAtLeastTheAvailableMemory) {
    const platform::memory_room room = platform::memory_room_left();
    EXPECT_NE(room.tightest, platform::memory_limit::none) << "Linux has had MemAvailable since 3.14";
    EXPECT_NE(room.bytes, no_memory_limit);
}

class LiveRoom : public ::testing::TestWithParam<live_case> {};

TEST_P(LiveRoom, IsTheRoomLeftUnderALimitJustSet) {
#ifdef ROWSIFT_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space; no such limit lets them run";
#endif
    const live_case& c = GetParam();
    // Another bound, such as free memory or a cgroup, could otherwise be tighter than the limit
    // set in the child, and `tightest` would rightly name that one. The factor 4 asks for 256 MiB,
    // which leaves a margin for changes on the host in the meantime.
    if (platform::memory_room_left().bytes < 4 * room_given) {
        GTEST_SKIP() << "too little memory free for the limit set to be the tightest";
    }

    int report[2];
    // Made before the fork so that both processes hold the same pipe.
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // Does not return, so the child cannot fall through into the parent's half or go on to run
        // further tests.
        measure_under_limit(c, report[1]);
    }
    // Must come before the read. While the parent held its own write end open, a child that died
    // without writing would leave the read waiting forever; with it closed, the read ends with 0
    // bytes.
    close(report[1]);
    platform::memory_room room;
    const ssize_t got = read(report[0], &room, sizeof room);
    close(report[0]);
    int status = 0;
    // Reaps the child and gets its status. The status is checked before `got`, so a child that
    // stopped early is reported by its exit code and not just as a short read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof room));
    EXPECT_EQ(room.tightest, c.source);
    // The call's own stack frames may grow the address space by some kilobytes first.
    EXPECT_GE(room.bytes, room_given - mib);
    // Use can only have grown since the child read it, so more than room_given would mean that the
    // room was worked out from the wrong figures. Together with the line above, the answer must
    // lie between 63 and 64 MiB.
    EXPECT_LE(room.bytes, room_given);
}

// Each limit is paired with the status field that counts against it: the whole address space with
// VmSize, the data size with VmData.
INSTANTIATE_TEST_SUITE_P(Limits, LiveRoom,
                         ::testing::Values(live_case{RLIMIT_AS, "VmSize", platform::memory_limit::address_space},
                                           live_case{RLIMIT_DATA, "VmData", platform::memory_limit::data_size}));

}  // namespace
