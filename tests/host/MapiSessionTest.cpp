// The MAPI session over a store provider of the test's own: which sections
// it logs on, how it treats the provider's entry points, and logoff.
#include <gtest/gtest.h>

#include <cstring>

#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiSession.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/ProviderEntries.h"
#include "support/TestDirs.h"

using namespace tsrx::host;

namespace {

// What the fake provider saw.
struct Calls {
    // Number of FakeInit calls; one is expected however many sections name the same module.
    int inits = 0;
    int logons = 0;
    int logoffs = 0;
    int shutdowns = 0;
    // A null entry ID is recorded as an empty string.
    std::vector<std::string> entryIds;  // as each logon got it
    // One fault case sets a larger value to have the session refuse the provider with
    // MAPI_E_VERSION.
    ULONG version = 0x00010010;         // what init answers
    // Any failure set here is returned by Logon before it creates a logon or store object.
    HRESULT logonResult = S_OK;
};
// Global because FakeInit is a plain function pointer with no context of its own to reach; SetUp
// resets it before each use.
Calls g_calls;

// A store object to hand back from Logon; every method answers MAPI_E_NO_SUPPORT, since the tests
// only open and release it.
class CFakeStore final : public CUnknown<CFakeStore, IMsgStore> {
public:
    static bool IsInterface(REFIID iid) { return iid == IID_IMsgStore; }
// Defined just for the methods below and removed after them.
#define TSRX_NOT_HERE return MAPI_E_NO_SUPPORT
    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE GetPropList(ULONG, LPSPropTagArray*) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS,
                                     LPCIID, LPVOID, ULONG, LPSPropProblemArray*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                        ULONG, LPSPropProblemArray*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*,
                                              LPMAPINAMEID**) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG,
                                              LPSPropTagArray*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG,
                                              ULONG*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*,
                                        LPUNKNOWN*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE SetReceiveFolder(LPTSTR, ULONG, ULONG, LPENTRYID) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE GetReceiveFolder(LPTSTR, ULONG, ULONG*, LPENTRYID*, LPTSTR*) override
    {
        TSRX_NOT_HERE;
    }
    HRESULT STDMETHODCALLTYPE GetReceiveFolderTable(ULONG, LPMAPITABLE*) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE StoreLogoff(ULONG*) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE AbortSubmit(ULONG, LPENTRYID, ULONG) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE GetOutgoingQueue(ULONG, LPMAPITABLE*) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE SetLockState(LPMESSAGE, ULONG) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE FinishedMsg(ULONG, ULONG, LPENTRYID) override { TSRX_NOT_HERE; }
    HRESULT STDMETHODCALLTYPE NotifyNewMail(LPNOTIFICATION) override { TSRX_NOT_HERE; }
#undef TSRX_NOT_HERE

private:
    friend class CUnknown<CFakeStore, IMsgStore>;
    // The private destructor, reachable only by CUnknown as a friend, keeps instances off the
    // stack and away from a direct delete.
    ~CFakeStore() = default;
};

// The logon object that Logon returns; only Logoff is counted, and the session is expected to call
// it once per store it logged on.
class CFakeLogon final : public CUnknown<CFakeLogon, IMSLogon> {
public:
    static bool IsInterface(REFIID iid) { return iid == IID_IMSLogon; }
    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Logoff(ULONG*) override
    {
        ++g_calls.logoffs;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*,
                                        LPUNKNOWN*) override
    {
        // No entry can be opened through this logon.
        return MAPI_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG,
                                              ULONG*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OpenStatusEntry(LPCIID, ULONG, ULONG*, LPVOID*) override
    {
        return MAPI_E_NO_SUPPORT;
    }

private:
    friend class CUnknown<CFakeLogon, IMSLogon>;
    ~CFakeLogon() = default;
};

// The provider that FakeInit creates; it counts logons and shutdowns in g_calls.
class CFakeProvider final : public CUnknown<CFakeProvider, IMSProvider> {
public:
    static bool IsInterface(REFIID iid) { return iid == IID_IMSProvider; }
    // Expected once when the session ends, for the single provider.
    HRESULT STDMETHODCALLTYPE Shutdown(ULONG*) override
    {
        ++g_calls.shutdowns;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Logon(LPMAPISUP, ULONG_PTR, LPTSTR, ULONG cb, LPENTRYID id, ULONG,
                                    LPCIID, ULONG*, LPBYTE*, LPMAPIERROR*, LPMSLOGON* logon,
                                    LPMDB* store) override
    {
        ++g_calls.logons;
        // cb is read only when an ID was passed, so a null ID is stored as an empty string.
        g_calls.entryIds.emplace_back(reinterpret_cast<const char*>(id), id ? cb : 0);
        // On a set failure the out parameters are left untouched and no objects are made.
        if (FAILED(g_calls.logonResult)) return g_calls.logonResult;
        *logon = new CFakeLogon();
        *store = new CFakeStore();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SpoolerLogon(LPMAPISUP, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG,
                                           LPCIID, ULONG, LPBYTE, LPMAPIERROR*, LPMSLOGON*,
                                           LPMDB*) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE CompareStoreIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG,
                                              ULONG*) override
    {
        return S_OK;
    }

private:
    friend class CUnknown<CFakeProvider, IMSProvider>;
    ~CFakeProvider() = default;
};

// Registered for the module name fake.dll; it reports g_calls.version to the session and hands
// over a new provider.
HRESULT FakeInit(void*, LPMALLOC, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER, ULONG, ULONG,
                 ULONG* version, IMSProvider** provider)
{
    ++g_calls.inits;
    *version = g_calls.version;
    *provider = new CFakeProvider();
    return S_OK;
}

// Four distinct section identifiers: the service section that lists the stores, and three store
// sections.
constexpr MAPIUID kService = {{0xE1}}, kMain = {{0xE2}}, kSecond = {{0xE3}}, kThird = {{0xE4}};

class MapiSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset here because the fault test calls SetUp again for each case.
        g_calls = Calls();
        // Every section naming fake.dll reaches FakeInit through this registration.
        RegisterStoreProvider("fake.dll", &FakeInit);
        ASSERT_EQ(CProfile::Open("fake", true, profile_), S_OK);
        std::string list;
        for (const MAPIUID* uid : {&kMain, &kSecond, &kThird}) {
            // Each identifier adds its 16 bytes to the list stored in the service section.
            list.append(reinterpret_cast<const char*>(uid->ab), 16);
            Section(*uid, {Text(PR_PROVIDER_DLL_NAME, "fake.dll")});
        }
        // The second store carries the wrapped entry ID it is later opened by; kMain gets neither
        // flags nor an ID.
        Section(kSecond, {Long(PR_RESOURCE_FLAGS, 0x40), Binary(PR_STORE_ENTRYID, second_)});
        // A second store that does not know its identifier yet logs on now.
        Section(kThird, {Long(PR_RESOURCE_FLAGS, 0x80)});
        // The service section names the three store sections in this order.
        Section(kService, {Binary(PR_STORE_PROVIDERS, list)});
    }
    // kSecond and kThird pass through here twice, so CreateSection must succeed for a section that
    // already exists.
    void Section(const MAPIUID& uid, std::vector<SPropValue> values)
    {
        ASSERT_EQ(profile_->CreateSection(uid), S_OK);
        ComPtr<IProfSect> section;
        ASSERT_EQ(profile_->OpenSection(uid, true, section.Out()), S_OK);
        ASSERT_EQ(section->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr),
                  S_OK);
    }
    // The value only points at text, so text must stay alive until SetProps has run.
    static SPropValue Text(ULONG tag, const char* text)
    {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszA = const_cast<char*>(text);
        return v;
    }
    static SPropValue Long(ULONG tag, ULONG value)
    {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.ul = value;
        return v;
    }
    // Like Text, the binary points into bytes without copying them.
    static SPropValue Binary(ULONG tag, const std::string& bytes)
    {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.bin = SBinary{static_cast<ULONG>(bytes.size()),
                              reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
        return v;
    }

    tsrx::test::IsolatedHome home_;
    std::shared_ptr<CProfile> profile_;
    // Sixteen raw bytes, four zeros then the name, wrapped as a store entry ID; the provider is
    // expected to get back the raw 16 bytes.
    std::string second_ = WrapStoreEntryId(std::string("\0\0\0\0second-store", 16));
};

TEST_F(MapiSessionTest, LogsOnEveryStoreButSecondOnesThatKnowTheirIdentifier)
{
    std::unique_ptr<CMapiSession> session;
    ASSERT_EQ(CMapiSession::Logon(profile_, 0, session), S_OK);
    EXPECT_EQ(g_calls.inits, 1) << "one provider object per module";
    // kMain and kThird log on at session logon; kSecond, which already has its entry ID, waits
    // until it is opened.
    EXPECT_EQ(g_calls.logons, 2);
    // Opening the second store logs it on with its own identifier, unwrapped.
    LPMDB store = nullptr;
    ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(second_.size()),
                                    reinterpret_cast<LPENTRYID>(second_.data()), nullptr, 0,
                                    &store),
              S_OK);
    store->Release();
    ASSERT_EQ(g_calls.entryIds.size(), 3u);
    // The third logon is the second store's, with the wrapper removed.
    EXPECT_EQ(g_calls.entryIds[2], std::string("\0\0\0\0second-store", 16));
    // Opening the same store again must reuse the logon already made.
    ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(second_.size()),
                                    reinterpret_cast<LPENTRYID>(second_.data()), nullptr, 0,
                                    &store),
              S_OK);
    store->Release();
    EXPECT_EQ(g_calls.logons, 3) << "an open store is not logged on twice";
    session.reset();
    // Destroying the session logs off all three stores and shuts the single provider down once.
    EXPECT_EQ(g_calls.logoffs, 3);
    EXPECT_EQ(g_calls.shutdowns, 1);
}

TEST_F(MapiSessionTest, ProviderAndProfileFaultsFailTheLogon)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        HRESULT result;
    };
    // The missing-section case deletes kThird while the service section still lists it, so Logon
    // cannot find it.
    const Case cases[] = {
        {"a provider newer than the subsystem", [] { g_calls.version = 0x00020000; },
         MAPI_E_VERSION},
        {"a refused logon", [] { g_calls.logonResult = MAPI_E_LOGON_FAILED; }, MAPI_E_LOGON_FAILED},
        {"a service naming a missing section",
         [this] { ASSERT_EQ(profile_->DeleteSection(kThird), S_OK); }, MAPI_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs again to reset g_calls and rebuild the sections before each case changes
        // them.
        SetUp();
        // The fault is put in place after SetUp, so nothing undoes it before Logon.
        c.arrange();
        std::unique_ptr<CMapiSession> session;
        EXPECT_EQ(CMapiSession::Logon(profile_, 0, session), c.result);
    }
}

}  // namespace
