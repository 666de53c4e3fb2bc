/*
 * Tests the module's class table and its COM entry points. SetUp registers a probe class with its
 * own factory function, and TearDown removes it, so every test sees the module's classes plus the
 * probe. Each class must give one shared class factory that makes objects and refuses aggregation.
 * Unknown classes, interfaces and null out pointers are refused. DllCanUnloadNow must depend on
 * live objects and server locks, not on the class objects the module keeps.
 */
#include "mapi/entry/ClassObjects.h"

#include <gtest/gtest.h>

#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"

using namespace tsrx;
using tsrx::host::ComPtr;

namespace {

// A class of our own, served through the table like the module's.
class CProbe final : public host::CUnknown<CProbe, IMAPIProgress> {
public:
    // Names only IMAPIProgress, which the factory's CreateInstance is later asked for.
    static bool IsInterface(REFIID iid) { return iid == IID_IMAPIProgress; }
    HRESULT STDMETHODCALLTYPE Progress(ULONG, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFlags(ULONG* flags) override { return *flags = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetMax(ULONG* max) override { return *max = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetMin(ULONG* min) override { return *min = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE SetLimits(ULONG*, ULONG*, ULONG*) override { return S_OK; }

private:
    friend class host::CUnknown<CProbe, IMAPIProgress>;
    // The destructor is private, so only the base class, a friend here, can delete the object when
    // its last reference goes.
    ~CProbe() = default;
};

HRESULT CreateProbe(REFIID riid, void** object)
{
    // The caller's reference comes from QueryInterface; the local pointer's own reference goes
    // when the function returns.
    ComPtr<CProbe> probe = ComPtr<CProbe>::Attach(new CProbe);
    return probe->QueryInterface(riid, object);
}

constexpr CLSID kProbeClass = {
    0x5E1F0C2A, 0x7B3D, 0x4C11, {0x9A, 0x40, 0x21, 0x6D, 0x0E, 0x55, 0x83, 0x17}};

class ClassObjectsTest : public ::testing::Test {
protected:
    // Registration must succeed, or the probe rows of every test below would be meaningless.
    void SetUp() override { ASSERT_TRUE(RegisterModuleClass({kProbeClass, "probe", CreateProbe})); }
    void TearDown() override { UnregisterModuleClass(kProbeClass); }
};

// Each class of the table hands out one class object that makes its
// objects; an unknown class and an unknown interface are refused.
TEST_F(ClassObjectsTest, EachClassHandsOutItsClassObject)
{
    // A second entry with the same CLSID is refused even under another name.
    EXPECT_FALSE(RegisterModuleClass({kProbeClass, "again", CreateProbe}));
    const std::vector<ModuleClass> classes = ModuleClasses();
    ASSERT_FALSE(classes.empty());
    for (const ModuleClass& c : classes) {
        SCOPED_TRACE(c.name);
        ComPtr<IClassFactory> factory, again;
        ASSERT_EQ(
            DllGetClassObject(c.clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.Out())),
            S_OK);
        ASSERT_EQ(DllGetClassObject(c.clsid, IID_IUnknown, reinterpret_cast<void**>(again.Out())),
                  S_OK);
        // Both requests must return the same class object, compared through IUnknown.
        EXPECT_EQ(static_cast<IUnknown*>(factory.Get()), static_cast<IUnknown*>(again.Get()));
        ComPtr<IUnknown> object;
        ASSERT_EQ(
            factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(object.Out())),
            S_OK);
        EXPECT_TRUE(object);
        IUnknown* outer = object.Get();
        // The out pointer starts non-null, so the test shows that a refused aggregation clears it.
        void* aggregated = &outer;
        EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &aggregated), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(aggregated, nullptr);
    }
    // Points at itself, a non-null start that each refusal must reset to null.
    void* none = &none;
    const CLSID unknown = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(DllGetClassObject(unknown, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
    none = &none;
    EXPECT_EQ(DllGetClassObject(kProbeClass, IID_IMessage, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(DllGetClassObject(kProbeClass, IID_IClassFactory, nullptr), E_POINTER);
}

// The module may go only when none of its objects lives and no client
// locks it; the class objects it keeps do not hold it.
TEST_F(ClassObjectsTest, CanUnloadOnlyWhenNothingLives)
{
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(
        DllGetClassObject(kProbeClass, IID_IClassFactory, reinterpret_cast<void**>(factory.Out())),
        S_OK);
    // Once the only outside reference is dropped, the module may unload even though it keeps its
    // class object.
    factory.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    ASSERT_EQ(
        DllGetClassObject(kProbeClass, IID_IClassFactory, reinterpret_cast<void**>(factory.Out())),
        S_OK);
    {
        ComPtr<IMAPIProgress> object;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMAPIProgress,
                                          reinterpret_cast<void**>(object.Out())),
                  S_OK);
        // One live object made by the factory keeps the module loaded.
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    }
    // A lock holds the module with no objects alive, until it is released.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
