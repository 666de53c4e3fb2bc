/*
 * Exercises the MAPI-style buffer allocator. One MAPIFreeBuffer releases a head buffer along with
 * every MAPIAllocateMore block hung off it or off its children, and new buffers come zeroed and
 * 16-byte aligned. Debug builds count a second free instead of doing it, and a null out pointer is
 * refused.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mapi/host/MapiAlloc.h"

using namespace tsrx::host;

TEST(AllocTest, OneFreeReleasesTheWholeChain)
{
    // Later counts are compared relative to this value, since other tests may leave chains alive.
    size_t before = LiveAllocationChains();
    void* head = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(24, &head), S_OK);
    for (int i = 0; i < 10; ++i) {
        void* more = nullptr;
        ASSERT_EQ(MAPIAllocateMore(100 + i, head, &more), S_OK);
        // A child of a child joins the same chain.
        void* grandChild = nullptr;
        ASSERT_EQ(MAPIAllocateMore(8, more, &grandChild), S_OK);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(grandChild) % 16, 0u);
        std::memset(grandChild, 0xAB, 8);
    }
    // The head and all twenty blocks added under it count as a single chain.
    EXPECT_EQ(LiveAllocationChains(), before + 1);
    MAPIFreeBuffer(head);  // the sanitizer build reports any block left behind
    EXPECT_EQ(LiveAllocationChains(), before);
}

TEST(AllocTest, BuffersAreZeroedAndAligned)
{
    void* p = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(64, &p), S_OK);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(static_cast<unsigned char*>(p)[i], 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    MAPIFreeBuffer(p);
}

#ifndef NDEBUG
TEST(AllocTest, DoubleFreeIsReportedNotExecuted)
{
    void* p = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(8, &p), S_OK);
    size_t bad = BadFrees();
    MAPIFreeBuffer(p);
    MAPIFreeBuffer(p);
    EXPECT_EQ(BadFrees(), bad + 1);
}
#endif

TEST(AllocTest, MissingOutPointerIsRefused)
{
    EXPECT_EQ(MAPIAllocateBuffer(8, nullptr), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(MAPIFreeBuffer(nullptr), 0u);
}
