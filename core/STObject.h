#pragma once
// The root of the reference-counted value classes. Every counted object sits
// in a registry of live objects so that leaks and double releases can be
// reported; objects handed out "autoreleased" sit in the calling thread's
// top pool until it is popped.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tsrx {

class STString;

// One static identity per class; `super` lets kinds be tested.
struct STClass {
    const char* name;
    const STClass* super;
};

enum STMode : int {
    STOwned = 0,         // count 1, caller releases
    STAutoreleased = 1,  // count 1, already in the current pool
    STStatic = 2,        // never counted or freed
};

constexpr uint32_t kStaticRefCount = 10000;
constexpr uint32_t kOwnerDestroysRefCount = 10001;
constexpr uint32_t kDestroyedRefCount = 0xDEADBEEF;

enum STSeverity : int { STInfo = 0, STWarning = 1, STError = 2 };

// Where reports go; the module entry points it at the diagnostics log.
// Without one, reports go to standard error.
using STReportSink = void (*)(int severity, const std::string& text);
void SetReportSink(STReportSink sink);
void STReport(int severity, const std::string& text);

// With the switch on, releases and autoreleases are checked against the
// pools (slower).
void SetObjectDebug(bool on);
bool ObjectDebug();

// The lock over counts and the registry; null restores the built-in one.
// Install it before objects are shared between threads.
void SetObjectRegistryLock(std::mutex* lock);

class STObject {
public:
    static const STClass kClass;

    // Reports misuse: objects are made with a mode.
    STObject();
    explicit STObject(STMode mode);
    STObject(const STObject&) = delete;
    STObject& operator=(const STObject&) = delete;

    virtual ~STObject();
    virtual const STClass& classIdentity() const { return kClass; }
    virtual bool isEqual(const STObject* other) const { return other == this; }
    // A new string holding the readable form; the caller releases it.
    STString* description() const;
    // The compact text form.
    virtual void writeText(std::string& out) const;
    // The readable form; may span several lines (CR LF).
    virtual void writeReadable(std::string& out) const;

    bool isKindOf(const STClass& cls) const;
    std::string compactText() const;
    std::string readableText() const;

    STObject* retain();
    void release();
    // Null-tolerant forms: retaining null is reported, releasing null ignored.
    static STObject* Retain(STObject* object);
    static void Release(STObject* object);
    STObject* autorelease();
    uint32_t refCount() const { return refCount_; }
    bool isStatic() const { return refCount_ == kStaticRefCount; }

    // Ends an object that its owner holds directly rather than by count.
    static void DestroyOwned(STObject* object);

    // Number of counted objects alive; for leak checks.
    static size_t LiveCount();
    // Reports the description of every registered object.
    static void DumpAll();

protected:
    // Registry links, reachable so that consistency checks can be exercised.
    STObject* prev_ = nullptr;
    STObject* next_ = nullptr;

private:
    friend struct STQueue;
    friend class STAutoreleasePool;
    void init(STMode mode);

    uint32_t refCount_ = 1;
};

// Retain/release holder for C++ callers.
template <class T> class STRef {
public:
    STRef() = default;
    // Adopts one count.
    explicit STRef(T* object) : object_(object) {}
    static STRef Retained(T* object)
    {
        if (object) object->retain();
        return STRef(object);
    }
    STRef(const STRef& other) : object_(other.object_)
    {
        if (object_) object_->retain();
    }
    STRef(STRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    STRef& operator=(STRef other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~STRef()
    {
        if (object_) object_->release();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    T* detach() { return std::exchange(object_, nullptr); }

private:
    T* object_ = nullptr;
};

// Pools form a stack per thread; popping one releases its objects in reverse
// order of entry. The constructor pushes, the destructor pops.
class STAutoreleasePool {
public:
    STAutoreleasePool();
    ~STAutoreleasePool();
    STAutoreleasePool(const STAutoreleasePool&) = delete;
    STAutoreleasePool& operator=(const STAutoreleasePool&) = delete;

    void add(STObject* object);
    bool contains(const STObject* object) const;
    size_t size() const { return objects_.size(); }
    // Releases everything added so far; the pool stays in place.
    void drain();
    // Reports "Pool Dump ---" and one description per line.
    void dump() const;

    static STAutoreleasePool* Current();
    // Whether any pool of the calling thread holds the object.
    static bool InAnyPool(const STObject* object);

private:
    void pop();

    std::vector<STObject*> objects_;
    STAutoreleasePool* below_ = nullptr;
    bool popped_ = false;
};

}  // namespace tsrx
