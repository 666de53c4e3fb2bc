/*
 * Tests the in-memory and temporary-file IStream implementations. ExerciseStream runs the same
 * seek, write, resize and stat sequence on both kinds. TempDirTest points TMPDIR at a fresh
 * directory, so the temp-file stream's backing file can be counted and its deletion on release
 * checked. Other tests cover CopyTo from a mid-stream position, the commit callback of a memory
 * stream, and opening a missing file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "mapi/host/Stream.h"

using namespace tsrx::host;

namespace {

// Wraps a signed offset in the LARGE_INTEGER that Seek takes.
LARGE_INTEGER Offset(int64_t v)
{
    LARGE_INTEGER li;
    li.QuadPart = v;
    return li;
}

// Write, seek, overwrite, extend by seeking past the end, shrink, stat.
void ExerciseStream(IStream* s)
{
    ASSERT_EQ(WriteAll(s, "hello world", 11), S_OK);
    ULARGE_INTEGER pos{};
    // After 11 bytes, -5 from the end is position 6, so "WORLD!" overwrites "world" and extends
    // the stream to 12 bytes.
    ASSERT_EQ(s->Seek(Offset(-5), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 6u);
    ASSERT_EQ(WriteAll(s, "WORLD!", 6), S_OK);
    // From 12, +2 moves to 14; writing "x" there leaves bytes 12 and 13 zero, and the size becomes
    // 15.
    ASSERT_EQ(s->Seek(Offset(2), STREAM_SEEK_CUR, &pos), S_OK);
    ASSERT_EQ(WriteAll(s, "x", 1), S_OK);  // a gap of two zero bytes
    ASSERT_EQ(s->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    std::string all;
    ASSERT_EQ(ReadAll(s, all), S_OK);
    EXPECT_EQ(all, std::string("hello WORLD!\0\0x", 15));
    ULARGE_INTEGER size{};
    size.QuadPart = 5;
    // Truncating to 5 does not move the position, which stays at 15, past the new end; that is why
    // the read below returns 0 bytes.
    ASSERT_EQ(s->SetSize(size), S_OK);
    STATSTG stat{};
    ASSERT_EQ(s->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 5u);
    EXPECT_EQ(stat.type, STGTY_STREAM);
    // Reading at or past the end gives nothing, not an error.
    char buffer[4];
    ULONG got = 99;
    EXPECT_EQ(s->Read(buffer, 4, &got), S_OK);
    EXPECT_EQ(got, 0u);
    // A negative absolute position is a seek error, and origin 7 is none of SET, CUR or END.
    EXPECT_EQ(s->Seek(Offset(-1), STREAM_SEEK_SET, nullptr), STG_E_SEEKERROR);
    EXPECT_EQ(s->Seek(Offset(0), 7, nullptr), STG_E_INVALIDFUNCTION);
}

TEST(StreamTest, MemoryStreamBehavesLikeAFile)
{
    ComPtr<IStream> s;
    ASSERT_EQ(CreateMemoryStream("", nullptr, s.Out()), S_OK);
    ExerciseStream(s.Get());
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tsrx-stream-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place inside the string's buffer, so pattern holds the
        // created directory's name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const char* old = ::getenv("TMPDIR");
        old_ = old ? old : "";
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        // An unset TMPDIR and an empty one are both restored as unset, since old_ cannot tell the
        // two apart.
        if (old_.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", old_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    size_t Files() const
    {
        // Counts the entries in the temporary directory, which is where the temp-file stream's
        // backing file appears.
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
    }
    std::string dir_, old_;
};

TEST_F(TempDirTest, TempFileStreamIsDeletedOnRelease)
{
    ComPtr<IStream> s;
    ASSERT_EQ(CreateTempFileStream(s.Out()), S_OK);
    EXPECT_EQ(Files(), 1u);
    ExerciseStream(s.Get());
    s.Reset();
    EXPECT_EQ(Files(), 0u);
}

TEST_F(TempDirTest, CopyToMovesTheRestOfTheSource)
{
    ComPtr<IStream> from, to;
    // Each byte is i*7 truncated to char, so a shifted or misplaced block would change the
    // comparison.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    ASSERT_EQ(CreateMemoryStream(big, nullptr, from.Out()), S_OK);
    ASSERT_EQ(CreateTempFileStream(to.Out()), S_OK);
    ASSERT_EQ(from->Seek(Offset(10), STREAM_SEEK_SET, nullptr), S_OK);
    ULARGE_INTEGER cb, read, written;
    // All ones asks for everything that remains; starting from position 10, both counts are 200000
    // - 10 = 199990.
    cb.QuadPart = ~0ull;
    ASSERT_EQ(from->CopyTo(to.Get(), cb, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, big.size() - 10);
    EXPECT_EQ(written.QuadPart, big.size() - 10);
    ASSERT_EQ(to->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    std::string copied;
    ASSERT_EQ(ReadAll(to.Get(), copied), S_OK);
    EXPECT_EQ(copied, big.substr(10));
}

TEST(StreamTest, CommitHandsTheContentBack)
{
    std::string committed;
    SharedBytes first;
    int calls = 0;
    {
        ComPtr<IStream> s;
        ASSERT_EQ(CreateMemoryStream(
                      "abc",
                      [&](const SharedBytes& content) {
                          // first keeps the snapshot from the first commit, so the test can check
                          // that later writes leave it untouched.
                          committed = content->View();
                          if (!first) first = content;
                          ++calls;
                          return S_OK;
                      },
                      s.Out()),
                  S_OK);
        // Seeking to the end (3) and writing "def" gives "abcdef", which the explicit Commit hands
        // to the callback.
        ASSERT_EQ(s->Seek(Offset(0), STREAM_SEEK_END, nullptr), S_OK);
        ASSERT_EQ(WriteAll(s.Get(), "def", 3), S_OK);
        ASSERT_EQ(s->Commit(0), S_OK);
        EXPECT_EQ(committed, "abcdef");
        // "g" goes to position 6 (size 7). Truncating to 2 leaves "ab" with the position still at
        // 7, so "h" lands at 7 and bytes 2 to 6 are zero-filled.
        ASSERT_EQ(WriteAll(s.Get(), "g", 1), S_OK);
        ULARGE_INTEGER size{};
        size.QuadPart = 2;
        ASSERT_EQ(s->SetSize(size), S_OK);
        ASSERT_EQ(WriteAll(s.Get(), "h", 1), S_OK);
    }
    // An uncommitted write is committed by the last release; content kept
    // from an earlier commit is not changed by later writes.
    EXPECT_EQ(committed, std::string("ab\0\0\0\0\0h", 8));
    // One call for the explicit Commit and one for the final release.
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->View(), "abcdef");
}

TEST(StreamTest, OpeningAMissingFileFails)
{
    LPSTREAM s = nullptr;
    // The open fails and the output pointer is left null.
    EXPECT_TRUE(FAILED(
        OpenStreamOnFile(nullptr, nullptr, STGM_READ, "/nonexistent/dir/file", nullptr, &s)));
    EXPECT_EQ(s, nullptr);
}

}  // namespace
