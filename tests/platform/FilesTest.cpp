/*
 * Tests the file helpers: whole-file atomic writes and reads, the random-access CFile, directory
 * creation, and the user interface used when no sink is set. Failures come back as HRESULTs
 * wrapping Win32 error codes, and ErrorText names the path involved.
 */
#include "platform/Files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/ErrorText.h"
#include "platform/UserInterface.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporaryFile)
{
    test::ScopedTempDir dir;
    const std::string path = dir.File("settings");
    ASSERT_EQ(WriteFileAtomic(path, "first"), S_OK);
    ASSERT_EQ(WriteFileAtomic(path, "second, longer"), S_OK);
    std::string read;
    ASSERT_EQ(ReadWholeFile(path, read), S_OK);
    EXPECT_EQ(read, "second, longer");
    unsigned mode = 0;
    ASSERT_EQ(FileMode(path, mode), S_OK);
    EXPECT_EQ(mode, 0600u);
    // After two writes the folder holds one entry, so the replacing write left no temporary file
    // behind; the file is owner-only at 0600.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Files, FailuresCarryWin32CodesAndText)
{
    test::ScopedTempDir dir;
    std::string read;
    EXPECT_EQ(ReadWholeFile(dir.File("missing"), read), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(ErrorText().find("missing"), std::string::npos);
    // A missing parent folder is reported as file-not-found too, not as a different code.
    EXPECT_EQ(WriteFileAtomic(dir.File("no/such/folder/file"), "x"),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    CFile file;
    ASSERT_EQ(file.OpenFile(dir.File("data"), CFile::Open::CreateNew, true), S_OK);
    EXPECT_EQ(CFile().OpenFile(dir.File("data"), CFile::Open::CreateNew, true),
              HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    char buffer[4];
    // Reading 4 bytes from the new, empty file is ERROR_HANDLE_EOF: a read that cannot be filled
    // counts as an error.
    EXPECT_EQ(file.ReadAt(0, buffer, 4), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
}

TEST(Files, RandomAccessReadsWritesAndTruncates)
{
    test::ScopedTempDir dir;
    CFile file;
    ASSERT_EQ(file.OpenFile(dir.File("blocks"), CFile::Open::CreateAlways, true), S_OK);
    // Writing 4 bytes at 8192 grows the file to 8196, and the gap reads as zeros; the buffer
    // starts filled with 1 so zeros prove the read wrote it.
    ASSERT_EQ(file.WriteAt(8192, "tail", 4), S_OK);
    uint64_t size = 0;
    ASSERT_EQ(file.Size(size), S_OK);
    EXPECT_EQ(size, 8196u);
    char buffer[4] = {1, 1, 1, 1};
    ASSERT_EQ(file.ReadAt(100, buffer, 4), S_OK);
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
    ASSERT_EQ(file.Truncate(4096), S_OK);
    ASSERT_EQ(file.Size(size), S_OK);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(file.Flush(), S_OK);
}

TEST(Files, EnsureDirectoryCreatesParentsAndRejectsFiles)
{
    test::ScopedTempDir dir;
    ASSERT_EQ(EnsureDirectory(dir.File("a/b/c")), S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("a/b/c")));
    ASSERT_EQ(WriteFileAtomic(dir.File("plain"), "x"), S_OK);
    // plain is a file, so a folder below it cannot be made; any failing code will do.
    EXPECT_TRUE(FAILED(EnsureDirectory(dir.File("plain/sub"))));
}

TEST(UserInterface, WithoutASinkQuestionsAreCancelled)
{
    // With no sink, an OK box answers IDOK, a yes/no question IDNO, a question with cancel
    // IDCANCEL, and the password prompt reports false.
    SetUserInterface(nullptr);
    IUserInterface& ui = UserInterface();
    EXPECT_EQ(ui.MessageBox("text", "caption", MB_OK), IDOK);
    EXPECT_EQ(ui.MessageBox("text", "caption", MB_YESNO), IDNO);
    EXPECT_EQ(ui.MessageBox("text", "caption", MB_YESNOCANCEL | MB_ICONQUESTION), IDCANCEL);
    std::string user = "u", password;
    EXPECT_FALSE(ui.PromptPassword("prompt", user, password));
}

}  // namespace
