// A file about to be replaced gives its cached pages back early only when that writes nothing:
// a file whose bytes are all on storage loses its cache, one with unwritten changes keeps every
// page as it was, none of them sent to storage.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cache_release.h"
#include "platform/file_replacement.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

constexpr std::uint64_t file_bytes = std::uint64_t{8} << 20;

class CacheReleaseTest : public testing_support::folder_test {
protected:
    // A file of file_bytes, its pages in the cache, dirty unless `on_storage`.
    void write_file(bool on_storage) {
        platform::folder in;
        ASSERT_TRUE(platform::open_folder(folder.c_str(), &in));
        char hidden[platform::longest_path];
        const bool created = platform::create_hidden_file(in, "old", 0600, &opened, hidden);
        platform::close_folder(in);
        ASSERT_TRUE(created);
        const std::vector<char> bytes(file_bytes, 'x');
        ASSERT_TRUE(platform::write_all(opened, bytes.data(), bytes.size()));
        if (on_storage && platform::flush_to_storage(opened) != platform::flush_result::on_storage) {
            GTEST_SKIP() << "the folder's file system cannot put a file on storage";
        }
        if (!platform::query_cached_pages(opened, &before)) GTEST_SKIP() << "the kernel reports no cached pages";
        ASSERT_GT(before.cached, 0u);
    }
    void TearDown() override {
        platform::close_file(opened);
        folder_test::TearDown();
    }
    platform::cached_pages released() {
        platform::cache_release release;
        platform::start_cache_release(release, opened);
        platform::finish_cache_release(release);
        platform::cached_pages after;
        EXPECT_TRUE(platform::query_cached_pages(opened, &after));
        return after;
    }
    platform::file opened;
    platform::cached_pages before;
};

TEST_F(CacheReleaseTest, AFileWhoseBytesAreOnStorageGivesItsCacheBack) {
    write_file(true);
    if (IsSkipped()) return;
    ASSERT_EQ(before.dirty, 0u);
    const platform::cached_pages after = released();
    EXPECT_LT(after.cached, before.cached / 4);
    std::string text(16, '\0');
    std::uint64_t got = 0;
    ASSERT_TRUE(platform::read_at(opened, text.data(), text.size(), file_bytes - text.size(), &got));
    EXPECT_EQ(text, std::string(16, 'x'));
}

TEST_F(CacheReleaseTest, AFileWithUnwrittenChangesKeepsItsPagesAndWritesNothing) {
    write_file(false);
    if (IsSkipped()) return;
    if (before.dirty == 0) GTEST_SKIP() << "the kernel wrote the file back already";
    const platform::cached_pages after = released();
    EXPECT_EQ(after.cached, before.cached);
    EXPECT_EQ(after.dirty, before.dirty);
    EXPECT_EQ(after.written_back, 0u);
}

}  // namespace
