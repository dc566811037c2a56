// A file in stripes reads, writes, frees ranges and sizes as one file would, whatever the
// stripes its writes cross; tiny stripes make every boundary and every part show in a few bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/striped_files.h"
#include "platform/temporary_files.h"
#include "test_support.h"

namespace {

class StripedFileTest : public testing_support::folder_test {
protected:
    platform::file open_striped(unsigned parts, std::uint64_t stripe_bytes) {
        platform::file made;
        const char* in = folder.c_str();
        unsigned failed = 0;
        EXPECT_TRUE(platform::create_striped_file(&in, 1, parts, stripe_bytes, &made, &failed));
        return made;
    }
};

std::string read_back(platform::file f, std::uint64_t offset, std::uint64_t size) {
    std::string bytes(size, '?');
    std::uint64_t got = 0;
    EXPECT_TRUE(platform::read_at(f, bytes.data(), size, offset, &got));
    bytes.resize(got);
    return bytes;
}

std::string pattern(std::size_t size, char first) {
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + static_cast<char>(i % 23));
    return bytes;
}

// Writes of every length and place against the same writes into a plain string.
TEST_F(StripedFileTest, ReadsBackWhatWasWrittenAcrossEveryStripe) {
    struct shape {
        unsigned parts;
        std::uint64_t stripe;
    };
    for (const shape s : {shape{1, 7}, shape{3, 5}, shape{4, 1}, shape{5, 64}}) {
        SCOPED_TRACE("parts " + std::to_string(s.parts) + ", stripe " + std::to_string(s.stripe));
        platform::file f = open_striped(s.parts, s.stripe);
        std::string expected;
        struct write {
            std::uint64_t offset;
            std::size_t size;
        };
        for (const write w : {write{0, 3}, write{3, 40}, write{43, 1}, write{44, 200}, write{10, 17}}) {
            const std::string bytes = pattern(w.size, static_cast<char>('A' + w.offset % 7));
            ASSERT_TRUE(platform::write_all_at(f, bytes.data(), bytes.size(), w.offset));
            if (expected.size() < w.offset + w.size) expected.resize(w.offset + w.size, '\0');
            expected.replace(w.offset, w.size, bytes);
        }
        EXPECT_EQ(read_back(f, 0, expected.size()), expected);
        EXPECT_EQ(read_back(f, 11, 50), expected.substr(11, 50));
        // Past the end a read comes back short, as a plain file's does.
        EXPECT_EQ(read_back(f, expected.size() - 5, 100), expected.substr(expected.size() - 5));
        std::uint64_t size = 0;
        ASSERT_TRUE(platform::query_size(f, &size));
        EXPECT_EQ(size, expected.size());
        EXPECT_TRUE(platform::close_file(f));
    }
}

// Where the last byte written lies decides the size, whichever part holds it.
TEST_F(StripedFileTest, ItsSizeEndsAtTheLastByteWrittenInAnyPart) {
    for (std::uint64_t end = 1; end <= 40; ++end) {
        SCOPED_TRACE("end " + std::to_string(end));
        platform::file f = open_striped(3, 4);
        ASSERT_TRUE(platform::write_all_at(f, "x", 1, end - 1));
        std::uint64_t size = 0;
        ASSERT_TRUE(platform::query_size(f, &size));
        EXPECT_EQ(size, end);
        // What lies before it was never written: zeros, up to the byte and no further.
        EXPECT_EQ(read_back(f, 0, end + 10), std::string(end - 1, '\0') + "x");
        platform::close_file(f);
    }
}

// A range given back reads as zeros; the bytes on either side of it, in the same stripes and
// the same parts, stay.
TEST_F(StripedFileTest, ARangeGivenBackTakesNoByteBesideIt) {
    // Stripes of a page and more, so that whole blocks are freed where the file system can.
    const std::uint64_t stripe = 8192;
    platform::file f = open_striped(3, stripe);
    const std::string bytes = pattern(10 * stripe, 'a');
    ASSERT_TRUE(platform::write_all_at(f, bytes.data(), bytes.size(), 0));
    struct range {
        std::uint64_t offset;
        std::uint64_t size;
    };
    std::string expected = bytes;
    for (const range r : {range{100, 50}, range{stripe - 10, 3 * stripe + 20}, range{6 * stripe, 2 * stripe}}) {
        EXPECT_TRUE(platform::release_range(f, r.offset, r.size));
        expected.replace(r.offset, r.size, std::string(r.size, '\0'));
    }
    EXPECT_TRUE(read_back(f, 0, bytes.size()) == expected);
    platform::close_file(f);
}

// Every worker writes its own places at once, more of them than a part lets in together.
TEST_F(StripedFileTest, WritesFromManyThreadsAtOnceAllLand) {
    platform::file f = open_striped(4, 1000);
    const std::size_t piece = 3001;
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < 12; ++t) {
        writers.emplace_back([&, t] {
            const std::string bytes = pattern(piece, static_cast<char>('a' + t));
            for (unsigned round = 0; round < 20; ++round) {
                EXPECT_TRUE(platform::write_all_at(f, bytes.data(), piece, (round * 12 + t) * piece));
            }
        });
    }
    for (std::thread& w : writers) w.join();
    for (unsigned k = 0; k < 240; ++k) {
        ASSERT_EQ(read_back(f, k * piece, piece), pattern(piece, static_cast<char>('a' + k % 12))) << "piece " << k;
    }
    platform::close_file(f);
}

// The storage needs no more than one part to work: a folder it cannot write gives none at all.
TEST_F(StripedFileTest, AFolderThatTakesNoFileGivesNoStripedFile) {
    platform::file f;
    const std::string missing = folder + "/missing";
    const char* in = missing.c_str();
    unsigned failed = 7;
    EXPECT_FALSE(platform::create_striped_file(&in, 1, 4, 16, &f, &failed));
    EXPECT_EQ(f.stripes, nullptr);
    EXPECT_EQ(failed, 0u);
}

}  // namespace
