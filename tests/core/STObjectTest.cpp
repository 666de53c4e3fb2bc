/*
 * Exercises STObject's reference counts, its registry of live objects, autorelease pools and the
 * reports raised on misuse. Most tests hold a ReportCapture and compare exact report texts. They
 * also compare LiveCount before and after, to prove each object left the registry. Probe records
 * destruction order into a vector and exposes the inherited registry links so one test can corrupt
 * them. Object debugging and the registry lock are global switches, so the tests that change them
 * set them back before returning.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ReportCapture.h"
#include "core/STNumber.h"
#include "core/STString.h"

namespace tsrx {
namespace {

using test::ReportCapture;

// Records the order in which objects end, and lets a test damage the
// registry links.
class Probe : public STObject {
public:
    static const STClass kClass;
    Probe(int id, std::vector<int>* ended, STMode mode = STOwned)
        : STObject(mode), id_(id), ended_(ended)
    {
    }
    // Appending the id here turns the order of destruction into a vector that tests compare; a
    // null vector skips recording.
    ~Probe() override
    {
        if (ended_) ended_->push_back(id_);
    }
    const STClass& classIdentity() const override { return kClass; }
    void writeText(std::string& out) const override { out += "probe" + std::to_string(id_); }
    // Both return references to the base object's link fields, so a test can overwrite them in
    // place.
    STObject*& next() { return next_; }
    STObject*& prev() { return prev_; }

private:
    int id_;
    std::vector<int>* ended_;
};
const STClass Probe::kClass{"Probe", &STObject::kClass};

class Unmoded : public STObject {
public:
    // Builds through STObject's default constructor, which MisuseIsReported expects to raise a
    // report; the object still has to be released afterwards.
    Unmoded() = default;  // the constructor that must not be used
};

TEST(CoreObject, CountsAndRegistry)
{
    ReportCapture reports;
    const size_t live = STObject::LiveCount();
    std::vector<int> ended;
    // A new owned object starts at count 1 and adds one to LiveCount; the trace 1, retain 2,
    // release 1, release 0 shows the destructor runs only on the release that reaches zero.
    auto* p = new Probe(1, &ended);
    EXPECT_EQ(p->refCount(), 1u);
    EXPECT_EQ(STObject::LiveCount(), live + 1);
    p->retain();
    EXPECT_EQ(p->refCount(), 2u);
    p->release();
    EXPECT_TRUE(ended.empty());
    p->release();
    EXPECT_EQ(ended, std::vector<int>{1});
    EXPECT_EQ(STObject::LiveCount(), live);
    EXPECT_EQ(reports.count(), 0u);
}

TEST(CoreObject, StaticObjectsAreNeverCounted)
{
    const size_t live = STObject::LiveCount();
    // An STStatic object stays at kStaticRefCount through a retain and an extra release and never
    // enters LiveCount, so only a direct delete ends it.
    auto* s = new STConstantString("fixed", STStatic);
    EXPECT_EQ(s->refCount(), kStaticRefCount);
    s->retain();
    s->release();
    s->release();
    EXPECT_EQ(s->refCount(), kStaticRefCount);
    EXPECT_EQ(STObject::LiveCount(), live);
    delete s;  // only at the end of the process normally
}

TEST(CoreObject, MisuseIsReported)
{
    ReportCapture reports;
    EXPECT_EQ(STObject::Retain(nullptr), nullptr);
    // Releasing null adds nothing: exactly one report, from Retain, is expected.
    STObject::Release(nullptr);
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"STObject: Retaining NIL"});

    auto* bad = new Unmoded();
    EXPECT_TRUE(reports.saw("STObject: Bad constructor called"));
    bad->release();

    auto* leaked = new STNumber(5);
    // With no pool in place autorelease only reports and leaves the count at 1, so the test
    // releases by hand.
    leaked->autorelease();
    EXPECT_TRUE(reports.saw("no pool in place, just leaking"));
    leaked->release();
}

TEST(CoreObject, DestroyingACountedObjectDirectlyIsReported)
{
    ReportCapture reports;
    {
        // Ending an owned object whose count is still 1 at scope exit reports, while DestroyOwned
        // below ends a heap object without a report.
        Probe onStack(1, nullptr);
    }
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"STObject::~STObject: refCount != 0"});
    STObject::DestroyOwned(new Probe(2, nullptr));
    EXPECT_EQ(reports.count(), 1u);
}

TEST(CoreObject, PoolReleasesInReverseOrder)
{
    std::vector<int> ended;
    {
        STAutoreleasePool pool;
        for (int i = 1; i <= 3; ++i)
            new Probe(i, &ended, STAutoreleased);
        // kept is retained to count 2, so the drain lowers it to 1 and it ends only on the later
        // release, after the drain ended 3, 2, 1 in reverse order of autorelease.
        auto* kept = new Probe(4, &ended, STAutoreleased);
        kept->retain();
        EXPECT_EQ(pool.size(), 4u);
        EXPECT_TRUE(ended.empty());
        pool.drain();
        EXPECT_EQ(ended, (std::vector<int>{3, 2, 1}));
        kept->release();
    }
    EXPECT_EQ(ended, (std::vector<int>{3, 2, 1, 4}));
}

TEST(CoreObject, PoppingBelowAnAbandonedPoolReportsAndEndsIt)
{
    ReportCapture reports;
    std::vector<int> ended;
    auto* outer = new STAutoreleasePool();
    new Probe(1, &ended, STAutoreleased);
    auto* inner = new STAutoreleasePool();
    new Probe(2, &ended, STAutoreleased);
    // Deleting outer while inner is still on top abandons inner: it is reported with a dump of its
    // contents and drained first (probe 2 ends), then outer drains probe 1, and no pool is current
    // afterwards.
    delete outer;
    EXPECT_EQ(ended, (std::vector<int>{2, 1}));
    ASSERT_GE(reports.count(), 2u);
    EXPECT_EQ(reports.texts()[0], "SBAutoreleasePool: Abandoned pool");
    EXPECT_EQ(reports.texts()[1], "Pool Dump ---\r\n<Probe probe2>");
    EXPECT_EQ(STAutoreleasePool::Current(), nullptr);
    const size_t before = reports.count();
    delete inner;  // already popped: nothing more happens
    EXPECT_EQ(reports.count(), before);
}

TEST(CoreObject, DebugSwitchCatchesPoolMisuse)
{
    ReportCapture reports;
    SetObjectDebug(true);
    std::vector<int> ended;
    {
        STAutoreleasePool pool;
        auto* p = new Probe(1, &ended, STAutoreleased);
        // With debugging on, a second autorelease is reported and not added again, so the pool
        // still holds one entry.
        p->autorelease();
        EXPECT_EQ(pool.size(), 1u);
        EXPECT_TRUE(reports.saw("STObject::autoreleasing an autoreleased object"));
        p->release();  // the pool still holds it
        EXPECT_TRUE(ended.empty());
        EXPECT_TRUE(reports.saw("releasing an autoreleased object: <Probe probe1>"));
    }
    // The pool's drain at scope end is what ends the object, and it reports the earlier extra
    // release.
    EXPECT_EQ(ended, std::vector<int>{1});
    EXPECT_TRUE(reports.saw("releasing a released object: <Probe probe1>"));
    SetObjectDebug(false);
}

TEST(CoreObject, DumpListsEveryLiveObject)
{
    ReportCapture reports;
    STRef<STNumber> n(new STNumber(42));
    STObject::DumpAll();
    ASSERT_EQ(reports.count(), 1u);
    const std::string dump = reports.texts()[0];
    EXPECT_EQ(dump.rfind("All Objects Dump ---", 0), 0u);
    EXPECT_NE(dump.find("\r\n#42\r\n"), std::string::npos);
    // 27 is the length of the closing "--- end of All Objects Dump" marker, so the dump must end
    // exactly with it; the live number appears on its own line between CR LF pairs.
    EXPECT_EQ(dump.substr(dump.size() - 27), "--- end of All Objects Dump");
}

// Each case damages one link around the middle of three objects before it
// ends; the report names the damage and the registry stays usable.
TEST(CoreObject, DamagedRegistryIsReportedAndRepaired)
{
    // Each damage lambda breaks one link between b and its neighbours; releasing b must report
    // exactly that damage, still unlink b, and leave a and z usable and counted.
    struct Case {
        const char* report;
        void (*damage)(Probe& a, Probe& b, Probe& c);
    };
    const Case cases[] = {
        {"queue 'objects' damaged: wrong 'next'",
         [](Probe& a, Probe&, Probe& c) { a.next() = &c; }},
        {"queue 'objects' damaged: wrong 'prev'",
         [](Probe& a, Probe&, Probe& c) { c.prev() = &a; }},
        {"queue 'objects' damaged: wrong head",
         [](Probe&, Probe& b, Probe&) { b.prev() = nullptr; }},
        {"queue 'objects' damaged: wrong tail",
         [](Probe&, Probe& b, Probe&) { b.next() = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        ReportCapture reports;
        const size_t live = STObject::LiveCount();
        auto* a = new Probe(1, nullptr);
        auto* b = new Probe(2, nullptr);
        auto* z = new Probe(3, nullptr);
        c.damage(*a, *b, *z);
        b->release();
        EXPECT_EQ(reports.texts(), std::vector<std::string>{c.report});
        EXPECT_EQ(STObject::LiveCount(), live + 2);
        // Neither neighbour may still point at the ended object.
        EXPECT_NE(a->next(), static_cast<STObject*>(b));
        EXPECT_NE(z->prev(), static_cast<STObject*>(b));
        a->release();
        z->release();
        EXPECT_EQ(reports.count(), 1u);
        EXPECT_EQ(STObject::LiveCount(), live);
    }
}

// Threads share an object and make their own, with the built-in lock and
// with an installed one.
TEST(CoreObject, RegistryLockKeepsSharedCountsRight)
{
    std::mutex installed;
    // A null pointer selects the built-in lock and the local mutex installs an outside one; both
    // passes run the same workload.
    for (std::mutex* lock : {static_cast<std::mutex*>(nullptr), &installed}) {
        SetObjectRegistryLock(lock);
        const size_t live = STObject::LiveCount();
        auto* shared = new STNumber(1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([shared] {
                for (int i = 0; i < 20000; ++i) {
                    shared->retain();
                    STRef<STNumber> own(new STNumber(i));
                    shared->release();
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(shared->refCount(), 1u);
        EXPECT_EQ(STObject::LiveCount(), live + 1);
        shared->release();
    }
    // Restores the built-in lock so the local mutex is not used after it goes out of scope.
    SetObjectRegistryLock(nullptr);
}

TEST(CoreObject, ClassIdentityAndEquality)
{
    STRef<STConstantString> a(new STConstantString("x"));
    STRef<STMutableString> b(new STMutableString("x"));
    STRef<STNumber> n(new STNumber(1));
    // Both string kinds match STString and a number does not; equality compares text across
    // constant and mutable strings, turns false once b gains "y", and is false against a number.
    EXPECT_TRUE(a->isKindOf(STString::kClass));
    EXPECT_TRUE(b->isKindOf(STString::kClass));
    EXPECT_FALSE(n->isKindOf(STString::kClass));
    EXPECT_TRUE(a->isEqual(b.get()));
    b->append("y");
    EXPECT_FALSE(a->isEqual(b.get()));
    EXPECT_FALSE(a->isEqual(n.get()));
    STRef<STString> d(n->description());
    EXPECT_EQ(d->str(), "#1");
}

}  // namespace
}  // namespace tsrx
