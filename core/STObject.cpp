/*
 * Runs the lifetime of all shared objects. Each object joins one of two process-wide registries
 * when constructed and leaves it when destroyed. Its reference count moves with retain and
 * release, and release deletes it on reaching zero; static objects carry a sentinel count that
 * retain, release and autorelease skip. Registry and count changes take one mutex, installed by
 * the program or built in. Autorelease pools form a per-thread stack that drains by releasing, and
 * problems go to a replaceable report sink that defaults to stderr.
 */
#include "core/STObject.h"

#include <atomic>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "core/STString.h"

namespace tsrx {

namespace {

void StderrSink(int severity, const std::string& text)
{
    std::fprintf(stderr, "tsrx core [%d]: %s\n", severity, text.c_str());
}

// Atomic so the sink can be swapped while other threads report; SetReportSink(nullptr) brings back
// stderr.
std::atomic<STReportSink> g_sink{&StderrSink};
std::atomic<bool> g_debug{false};
std::atomic<std::mutex*> g_lock{nullptr};

// Converters run on several threads at once, so the registry is never left
// unguarded: without an installed lock a built-in one serves. It is never
// destroyed, as static objects are unlinked at exit.
std::mutex& BuiltInLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Locks the installed registry lock, if any.
class STRegistryGuard {
public:
    STRegistryGuard() : lock_(g_lock.load(std::memory_order_acquire))
    {
        // Falls back to the built-in lock, so every guard locks something.
        if (!lock_) lock_ = &BuiltInLock();
        lock_->lock();
    }
    ~STRegistryGuard() { lock_->unlock(); }
    STRegistryGuard(const STRegistryGuard&) = delete;
    STRegistryGuard& operator=(const STRegistryGuard&) = delete;

private:
    std::mutex* lock_;
};

// Top of this thread's pool stack; each pool links to the one below it.
thread_local STAutoreleasePool* t_topPool = nullptr;

}  // namespace

// A doubly linked list of objects; its pointers are plain so that the
// registries are ready before any static object is constructed.
struct STQueue {
    const char* name;
    STObject* head;
    STObject* tail;
    size_t count;
    bool damaged;

    void enqueueInTail(STObject* object)
    {
        // An object whose next_ is set is taken as already linked and is refused.
        if (object->next_ != nullptr) {
            STReport(STError, "enqueueInTail: next!=NIL");
            return;
        }
        object->prev_ = tail;
        if (tail)
            tail->next_ = object;
        else
            head = object;
        tail = object;
        ++count;
    }

    // Checks both neighbours; whatever is damaged, no link to the object
    // survives, so the registry never points at freed memory.
    void remove(STObject* object)
    {
        damaged = false;
        STObject* prev = object->prev_;
        STObject* next = object->next_;
        if (prev) {
            if (prev->next_ != object)
                Damaged("wrong 'next'");
            else
                prev->next_ = next;
        } else if (head != object) {
            Damaged("wrong head");
        }
        if (next) {
            if (next->prev_ != object)
                Damaged("wrong 'prev'");
            else
                next->prev_ = prev;
        } else if (tail != object) {
            Damaged("wrong tail");
        }
        if (head == object) head = next;
        if (tail == object) tail = prev;
        // Only a damaged list is rebuilt; an intact one was already unlinked by the two steps
        // above.
        if (damaged) scrub(object, prev, next);
        object->prev_ = object->next_ = nullptr;
        // Never goes below 0.
        if (count) --count;
    }

    void Damaged(const char* what)
    {
        damaged = true;
        STReport(STError, std::string("queue '") + name + "' damaged: " + what);
    }

    // Relinks the list without the object from what both directions still
    // reach; the walks are bounded because the list itself is broken.
    void scrub(STObject* object, STObject*, STObject*)
    {
        std::vector<STObject*> order;
        std::unordered_set<STObject*> seen;
        // Each walk stops after count + 2 nodes, so a cycle in the broken links cannot loop
        // forever.
        const size_t limit = count + 2;
        for (STObject* o = head; o && order.size() < limit; o = o->next_)
            if (o != object && seen.insert(o).second) order.push_back(o);
        std::vector<STObject*> backward;
        size_t steps = 0;
        for (STObject* o = tail; o && steps++ < limit; o = o->prev_)
            if (o != object && !seen.count(o)) backward.push_back(o);
        // Nodes reached only from the tail go after those reached from the head, in head-to-tail
        // order. With head A-B, tail D-C and B's next lost, the result is A, B, C, D.
        order.insert(order.end(), backward.rbegin(), backward.rend());
        head = order.empty() ? nullptr : order.front();
        tail = order.empty() ? nullptr : order.back();
        for (size_t i = 0; i < order.size(); ++i) {
            order[i]->prev_ = i ? order[i - 1] : nullptr;
            order[i]->next_ = i + 1 < order.size() ? order[i + 1] : nullptr;
        }
        count = order.size() + 1;  // remove() takes the object's one off
    }
};

namespace {
constinit STQueue g_objects{"objects", nullptr, nullptr, 0, false};
constinit STQueue g_statics{"static objects", nullptr, nullptr, 0, false};
}  // namespace

void SetReportSink(STReportSink sink) { g_sink.store(sink ? sink : &StderrSink); }

void STReport(int severity, const std::string& text) { g_sink.load()(severity, text); }

void SetObjectDebug(bool on) { g_debug.store(on); }

bool ObjectDebug() { return g_debug.load(); }

void SetObjectRegistryLock(std::mutex* lock) { g_lock.store(lock, std::memory_order_release); }

const STClass STObject::kClass{"STObject", nullptr};

STObject::STObject()
{
    // The object is still registered as owned, with a count of 1.
    STReport(STError, "STObject: Bad constructor called");
    init(STOwned);
}

STObject::STObject(STMode mode) { init(mode); }

void STObject::init(STMode mode)
{
    // Static objects go to their own list, so LiveCount and DumpAll cover only the others.
    if (mode == STStatic) {
        refCount_ = kStaticRefCount;
        STRegistryGuard guard;
        g_statics.enqueueInTail(this);
        return;
    }
    refCount_ = 1;
    {
        STRegistryGuard guard;
        g_objects.enqueueInTail(this);
    }
    // Autoreleasing happens after the lock is released and uses this thread's current pool.
    if (mode == STAutoreleased) autorelease();
}

STObject::~STObject()
{
    const bool isStaticObject = refCount_ == kStaticRefCount;
    // A count of 0, the DestroyOwned sentinel and the static sentinel are expected here; any other
    // count means the object is being deleted while still referenced.
    if (refCount_ != 0 && refCount_ != kOwnerDestroysRefCount && !isStaticObject)
        STReport(STError, "STObject::~STObject: refCount != 0");
    {
        STRegistryGuard guard;
        (isStaticObject ? g_statics : g_objects).remove(this);
    }
    refCount_ = kDestroyedRefCount;
}

bool STObject::isKindOf(const STClass& cls) const
{
    // Walks the super chain, so an object is a kind of its own class and of every ancestor.
    for (const STClass* c = &classIdentity(); c; c = c->super)
        if (c == &cls) return true;
    return false;
}

void STObject::writeText(std::string& out) const { out += classIdentity().name; }

void STObject::writeReadable(std::string& out) const
{
    out += '<';
    out += classIdentity().name;
    out += ' ';
    writeText(out);
    out += '>';
}

std::string STObject::compactText() const
{
    std::string text;
    writeText(text);
    return text;
}

std::string STObject::readableText() const
{
    std::string text;
    writeReadable(text);
    return text;
}

STString* STObject::description() const { return new STConstantString(readableText()); }

STObject* STObject::retain()
{
    // Static objects skip both the lock and the count.
    if (refCount_ == kStaticRefCount) return this;
    STRegistryGuard guard;
    ++refCount_;
    return this;
}

STObject* STObject::Retain(STObject* object)
{
    if (!object) {
        STReport(STError, "STObject: Retaining NIL");
        return nullptr;
    }
    return object->retain();
}

void STObject::Release(STObject* object)
{
    if (object) object->release();
}

void STObject::release()
{
    if (refCount_ == kStaticRefCount) return;
    bool wasZero = false;
    {
        STRegistryGuard guard;
        // A count already at 0 is not decremented, so it never wraps; the delete happens after the
        // lock is dropped.
        if (refCount_ == 0)
            wasZero = true;
        else
            --refCount_;
        if (!wasZero && refCount_ != 0) return;
    }
    // The pool check runs only in debug mode. Otherwise pooled is false, and reaching zero always
    // ends in delete.
    const bool pooled = ObjectDebug() && STAutoreleasePool::InAnyPool(this);
    if (wasZero) {
        STReport(STError, "releasing a released object: " + readableText());
        // Still owned by a pool, which will end it.
        if (pooled) return;
    } else if (pooled) {
        // In debug mode an object still listed in a pool stays alive at count 0, for the pool to
        // release later.
        STReport(STWarning, "releasing an autoreleased object: " + readableText());
        return;
    }
    delete this;
}

STObject* STObject::autorelease()
{
    if (refCount_ == kStaticRefCount) return this;
    STAutoreleasePool* pool = STAutoreleasePool::Current();
    // Without a pool the object is only reported, and nothing here releases it later.
    if (!pool) {
        STReport(STWarning, "no pool in place, just leaking");
        return this;
    }
    if (ObjectDebug() && STAutoreleasePool::InAnyPool(this)) {
        STReport(STWarning, "STObject::autoreleasing an autoreleased object");
        return this;
    }
    pool->add(this);
    return this;
}

void STObject::DestroyOwned(STObject* object)
{
    if (!object || object->isStatic()) return;
    // The sentinel passes the destructor's count check, so the owner may delete at any count.
    object->refCount_ = kOwnerDestroysRefCount;
    delete object;
}

size_t STObject::LiveCount()
{
    STRegistryGuard guard;
    return g_objects.count;
}

void STObject::DumpAll()
{
    std::string text = "All Objects Dump ---";
    {
        STRegistryGuard guard;
        for (STObject* o = g_objects.head; o; o = o->next_) {
            text += "\r\n";
            o->writeReadable(text);
        }
    }
    text += "\r\n--- end of All Objects Dump";
    // The sink is called after the lock is released.
    STReport(STInfo, text);
}

// Pushes this pool onto the calling thread's stack.
STAutoreleasePool::STAutoreleasePool() : below_(t_topPool) { t_topPool = this; }

STAutoreleasePool::~STAutoreleasePool()
{
    if (popped_) return;
    bool onStack = false;
    // A pool not on this thread's stack, for instance one destroyed on another thread, is left
    // alone.
    for (auto* p = t_topPool; p; p = p->below_)
        if (p == this) onStack = true;
    if (!onStack) return;
    // Pools above this one that are still alive are dumped, drained and unlinked first, newest
    // first.
    while (t_topPool != this) {
        STReport(STWarning, "SBAutoreleasePool: Abandoned pool");
        t_topPool->dump();
        t_topPool->pop();
    }
    pop();
}

STAutoreleasePool* STAutoreleasePool::Current() { return t_topPool; }

bool STAutoreleasePool::InAnyPool(const STObject* object)
{
    for (auto* p = t_topPool; p; p = p->below_)
        if (p->contains(object)) return true;
    return false;
}

void STAutoreleasePool::add(STObject* object) { objects_.push_back(object); }

bool STAutoreleasePool::contains(const STObject* object) const
{
    for (const STObject* o : objects_)
        if (o == object) return true;
    return false;
}

void STAutoreleasePool::drain()
{
    // Releasing may end objects that autorelease others into this pool.
    while (!objects_.empty()) {
        // Each object leaves the vector before its release, so a release that ends it leaves no
        // stale entry.
        STObject* object = objects_.back();
        objects_.pop_back();
        object->release();
    }
}

void STAutoreleasePool::pop()
{
    drain();
    t_topPool = below_;
    // The flag tells the destructor that the pool is already off the stack.
    popped_ = true;
}

void STAutoreleasePool::dump() const
{
    std::string text = "Pool Dump ---";
    for (const STObject* o : objects_) {
        text += "\r\n";
        o->writeReadable(text);
    }
    STReport(STInfo, text);
}

}  // namespace tsrx
