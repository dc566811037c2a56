// What keeps a small run's start short without changing what it does: the run blocks' checksum,
// built into the programs once per vector unit, gives XXH3's values whichever build the processor
// runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "external/block_checksum.h"
#include "platform/vector_units.h"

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
