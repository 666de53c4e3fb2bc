/*
 * Keeps named profiles as pairs of text files under the user's configuration folder: a readable
 * file with the section properties and the credential command, and a private secrets file with the
 * secure properties. Open loads the readable file; the secrets file is read lazily by LoadSecrets
 * the first time a secure value is read, set or deleted. CProfSect objects forward every property
 * call to their CProfile by section UID, and each setter or deleter there ends in Save. Save
 * re-renders both files and writes only those whose text differs from what was last read or
 * written. All state sits behind one recursive mutex, so methods that hold it can call Save and
 * LoadSecrets.
 */
#include "mapi/host/Profile.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/host/ProfileText.h"
#include "mapi/host/PropCopy.h"
#include "mapi/host/PropUtil.h"
#include "platform/CommandOutput.h"
#include "platform/Files.h"
#include "platform/FolderList.h"
#include "platform/Folders.h"
#include "platform/UserInterface.h"

namespace tsrx::host {

namespace {

constexpr const char* kCredentialKey = "CredentialCommand=";

bool ValidName(const std::string& name)
{
    // Rejects empty names, names over 200 characters and names starting with a dot, so "." and
    // ".." cannot name a profile; a newline would also break the quoted header line that Render
    // writes.
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || c == '\\' || c == '\0' || c == '\n'; });
}

std::string RenderSections(const std::map<std::string, CPropBag>& sections)
{
    std::string out;
    for (auto& [key, bag] : sections) {
        out += "\n";
        // The parser reads a section header back only when exactly 32 hex digits follow the
        // prefix, then a closing bracket, so each key must be the full 16 UID bytes.
        out += kSectionPrefix + HexString(key.data(), key.size()) + "]\n";
        for (const SPropValue* v : bag.All()) {
            std::string text;
            // Values whose type the text format cannot hold are dropped from the file without
            // error.
            if (!FormatProfileValue(*v, text)) continue;
            char tag[9];
            // The tag is written as exactly eight upper-case hex digits (0x6607001E becomes
            // "6607001E"), which is the only tag form ParseProfileSections accepts.
            std::snprintf(tag, sizeof tag, "%08X", v->ulPropTag);
            out += std::string(tag) + "=" + text + "\n";
        }
    }
    return out;
}

class CProfSect final : public CUnknown<CProfSect, IProfSect> {
public:
    // Holding the profile through a shared_ptr keeps it alive for as long as any section object
    // exists, even after the caller's own reference is gone.
    CProfSect(std::shared_ptr<CProfile> profile, MAPIUID uid, bool modify)
        : profile_(std::move(profile)), uid_(uid), modify_(modify)
    {
    }
    static bool IsInterface(REFIID iid) { return iid == IID_IProfSect || iid == IID_IMAPIProp; }

    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                           LPMAPIERROR* lppMAPIError) override
    {
        return BuildMapiError(hResult, ulFlags, lppMAPIError);
    }
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override
    {
        // A modifiable section saves the whole profile, both files, not just this section; since
        // SetValues and DeleteValues already save, this usually finds the text unchanged and
        // writes nothing.
        return modify_ ? profile_->Save() : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                                       LPSPropValue* values) override
    {
        return profile_->GetValues(uid_, tags, flags, count, values);
    }
    HRESULT STDMETHODCALLTYPE GetPropList(ULONG flags, LPSPropTagArray* tags) override
    {
        return profile_->GetTags(uid_, flags, tags);
    }
    HRESULT STDMETHODCALLTYPE OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN* unk) override
    {
        // The out pointer is cleared before failing so callers never see a stale interface.
        if (unk) *unk = nullptr;
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "profile sections hold no objects");
    }
    HRESULT STDMETHODCALLTYPE SetProps(ULONG count, LPSPropValue values,
                                       LPSPropProblemArray* problems) override
    {
        if (problems) *problems = nullptr;
        if (!modify_) return TSRX_FAIL(MAPI_E_NO_ACCESS, "profile section opened read-only");
        return profile_->SetValues(uid_, count, values, problems);
    }
    HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray tags,
                                          LPSPropProblemArray* problems) override
    {
        if (problems) *problems = nullptr;
        if (!modify_) return TSRX_FAIL(MAPI_E_NO_ACCESS, "profile section opened read-only");
        return profile_->DeleteValues(uid_, tags, problems);
    }
    HRESULT STDMETHODCALLTYPE CopyTo(ULONG ciidExclude, LPCIID rgiidExclude,
                                     LPSPropTagArray exclude, ULONG_PTR, LPMAPIPROGRESS, LPCIID,
                                     LPVOID dest, ULONG flags,
                                     LPSPropProblemArray* problems) override
    {
        return CopyAllProperties(this, ciidExclude, rgiidExclude, exclude,
                                 static_cast<IMAPIProp*>(dest), flags, problems);
    }
    HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray include, ULONG_PTR, LPMAPIPROGRESS, LPCIID,
                                        LPVOID dest, ULONG flags,
                                        LPSPropProblemArray* problems) override
    {
        return CopyListedProperties(this, include, static_cast<IMAPIProp*>(dest), flags, problems);
    }
    HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG* count,
                                              LPMAPINAMEID** names) override
    {
        if (count) *count = 0;
        if (names) *names = nullptr;
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "profile sections have no named properties");
    }
    HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG,
                                              LPSPropTagArray* tags) override
    {
        if (tags) *tags = nullptr;
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "profile sections have no named properties");
    }

private:
    // The private destructor means only the reference-counting base can destroy a section, never a
    // stack object or an outside delete.
    friend class CUnknown<CProfSect, IProfSect>;
    ~CProfSect() = default;
    std::shared_ptr<CProfile> profile_;
    MAPIUID uid_;
    bool modify_;
};

}  // namespace

std::string CProfile::Folder()
{
    return platform::JoinPath(platform::UserConfigFolder(), "profiles");
}
std::string CProfile::Path() const { return platform::JoinPath(Folder(), name_ + ".profile"); }
std::string CProfile::SecretsPath() const
{
    return platform::JoinPath(Folder(), name_ + ".secrets");
}
std::string CProfile::Key(const MAPIUID& uid)
{
    // The key is the raw 16 UID bytes, so sections sort and render in the order of those bytes.
    return std::string(reinterpret_cast<const char*>(uid.ab), 16);
}

HRESULT CProfile::List(std::vector<std::string>& names)
{
    // Names are the file names with ".profile" stripped; a file named just ".profile" is skipped
    // by the length test, and ".secrets" and other files are ignored.
    names.clear();
    std::vector<std::string> files;
    HRESULT hr = platform::ListFiles(Folder(), files);
    if (TSRX_FAILED(hr)) return hr;
    const std::string suffix = ".profile";
    for (const std::string& file : files)
        if (file.size() > suffix.size() &&
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(file.substr(0, file.size() - suffix.size()));
    return S_OK;
}

HRESULT CProfile::Open(const std::string& name, bool create, std::shared_ptr<CProfile>& profile)
{
    if (!ValidName(name))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "not a usable profile name: " + name);
    // Constructed with new because the constructor is private; the shared_ptr ownership is what
    // OpenSection's shared_from_this later relies on.
    std::shared_ptr<CProfile> p(new CProfile(name));
    if (!platform::FileExists(p->Path())) {
        if (!create) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no profile named " + name);
        // A created profile is written at once, header only, so it exists on disk and shows up in
        // List before any section is set.
        HRESULT hr = platform::EnsureDirectory(Folder(), 0700);
        if (SUCCEEDED(hr)) hr = p->Save();
        if (TSRX_FAILED(hr)) return hr;
    } else {
        HRESULT hr = p->Load();
        if (TSRX_FAILED(hr)) return hr;
    }
    profile = std::move(p);
    return S_OK;
}

HRESULT CProfile::Delete(const std::string& name)
{
    if (!ValidName(name))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "not a usable profile name: " + name);
    CProfile p(name);
    if (!platform::FileExists(p.Path()))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no profile named " + name);
    // The secrets file goes first; if removing it fails the profile file is left in place and the
    // call returns that failure.
    if (platform::FileExists(p.SecretsPath())) {
        HRESULT hr = platform::RemoveFile(p.SecretsPath());
        if (TSRX_FAILED(hr)) return hr;
    }
    return platform::RemoveFile(p.Path());
}

HRESULT CProfile::Load()
{
    std::string text;
    HRESULT hr = platform::ReadWholeFile(Path(), text);
    if (TSRX_FAILED(hr)) return hr;
    // Only the parse and the member updates need the lock; the file read happens before it.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    hr = ParseProfileSections(text, Path(), sections_, [this](const std::string& line) {
        // Lines before the first section are header settings, and CredentialCommand= is the only
        // one accepted; any other makes the parse fail.
        if (line.rfind(kCredentialKey, 0) != 0) return false;
        credentialCommand_ = line.substr(std::strlen(kCredentialKey));
        return true;
    });
    // Remembering the text read lets a later Save skip the write while rendering yields exactly
    // that text; comments or other formatting in the file cause one rewrite.
    if (SUCCEEDED(hr)) writtenPlain_ = text;
    return hr;
}

HRESULT CProfile::LoadSecrets()
{
    // Secrets are read at most once per profile object; afterwards the in-memory map is the
    // reference.
    if (secretsLoaded_) return S_OK;
    std::string path = SecretsPath();
    if (platform::FileExists(path)) {
        unsigned mode = 0;
        HRESULT hr = platform::FileMode(path, mode);
        if (TSRX_FAILED(hr)) return hr;
        // Any group or other permission bit refuses the file; for example mode 0644 yields the
        // message with "644", while 0600 and 0400 pass.
        if (mode & 077) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%03o", mode & 0777);
            return TSRX_FAIL(MAPI_E_NO_ACCESS,
                             "secrets file " + path + " has mode " + octal +
                                 ", which lets others read it; make it private with: chmod 600 " +
                                 path);
        }
        std::string text;
        hr = platform::ReadWholeFile(path, text);
        if (SUCCEEDED(hr))
            hr = ParseProfileSections(text, path, secrets_,
                                      [](const std::string&) { return false; });
        if (TSRX_FAILED(hr)) return hr;
        writtenSecrets_ = text;
    }
    // An absent secrets file counts as loaded and empty, so Save may later create it.
    secretsLoaded_ = true;
    return S_OK;
}

std::string CProfile::Render(const std::map<std::string, CPropBag>& sections, bool withHeader) const
{
    // Both files open with a comment line naming the profile, which ParseProfileSections skips.
    std::string out = withHeader ? "; tsrx profile \"" + name_ + "\"\n"
                                 : "; secrets of tsrx profile \"" + name_ + "\"\n";
    // The credential command is written only to the readable file, and only when set.
    if (withHeader && !credentialCommand_.empty())
        out += kCredentialKey + credentialCommand_ + "\n";
    return out + RenderSections(sections);
}

HRESULT CProfile::Save()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    HRESULT hr = S_OK;
    std::string plain = Render(sections_, true);
    if (plain != writtenPlain_) {
        hr = platform::EnsureDirectory(Folder(), 0700);
        if (SUCCEEDED(hr)) hr = platform::WriteFileAtomic(Path(), plain, 0600);
        if (SUCCEEDED(hr)) writtenPlain_ = std::move(plain);
    }
    // Secrets that were never loaded are still empty in memory, so handling them here would delete
    // the file on disk; skipping them leaves it untouched.
    if (TSRX_FAILED(hr) || !secretsLoaded_) return hr;
    bool any =
        std::any_of(secrets_.begin(), secrets_.end(), [](auto& s) { return s.second.Count() > 0; });
    // When no section holds a secure value the secrets file is removed rather than left with
    // headers only.
    if (!any) {
        writtenSecrets_.clear();
        return platform::FileExists(SecretsPath()) ? platform::RemoveFile(SecretsPath()) : S_OK;
    }
    std::string secrets = Render(secrets_, false);
    if (secrets == writtenSecrets_) return S_OK;
    if (SUCCEEDED(hr = platform::WriteFileAtomic(SecretsPath(), secrets, 0600)))
        writtenSecrets_ = std::move(secrets);
    return hr;
}

std::vector<MAPIUID> CProfile::Sections() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<MAPIUID> out;
    for (auto& [key, bag] : sections_) {
        MAPIUID uid;
        // Each key holds exactly 16 bytes, so copying them back rebuilds the UID.
        std::memcpy(uid.ab, key.data(), 16);
        out.push_back(uid);
    }
    return out;
}

bool CProfile::HasSection(const MAPIUID& uid) const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return sections_.count(Key(uid)) != 0;
}

HRESULT CProfile::CreateSection(const MAPIUID& uid)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Inserting through operator[] adds an empty bag in memory only; an empty section still
    // renders as its header line, so it survives a later Save and Load.
    sections_[Key(uid)];
    return S_OK;
}

HRESULT CProfile::DeleteSection(const MAPIUID& uid)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!sections_.erase(Key(uid))) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such profile section");
    // Secrets are loaded so the section's secure values are dropped too and Save rewrites or
    // removes the secrets file accordingly.
    HRESULT hr = LoadSecrets();
    if (TSRX_FAILED(hr)) return hr;
    secrets_.erase(Key(uid));
    return Save();
}

HRESULT CProfile::OpenSection(const MAPIUID& uid, bool modify, LPPROFSECT* section)
{
    if (!section) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *section = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // A missing section fails for read-only callers but is added in memory for modifiable
        // ones; it reaches disk with the next Save.
        if (!sections_.count(Key(uid))) {
            if (!modify) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such profile section");
            sections_[Key(uid)];
        }
    }
    *section = new CProfSect(shared_from_this(), uid, modify);
    return S_OK;
}

std::string CProfile::CredentialCommand() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return credentialCommand_;
}

HRESULT CProfile::SetCredentialCommand(const std::string& command)
{
    // The command is stored as one header line, so a newline would split it and make the file fail
    // to load; an empty command removes the line.
    if (command.find('\n') != std::string::npos)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "command must be one line");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    credentialCommand_ = command;
    return Save();
}

HRESULT CProfile::ResolveSecret(const std::string& key, ULONG tag, SPropValue& value, void* chain)
{
    HRESULT hr = LoadSecrets();
    if (TSRX_FAILED(hr)) return hr;
    auto sec = secrets_.find(key);
    // The stored secret is found by property id alone and then converted to the requested type.
    const SPropValue* stored =
        sec == secrets_.end() ? nullptr : sec->second.Find(CHANGE_PROP_TYPE(tag, PT_UNSPECIFIED));
    if (stored)
        return ConvertValue(*stored, PROP_TYPE(tag), value, chain) ? S_OK : MAPI_E_NOT_FOUND;
    // Only the password has fallbacks; any other secure id without a stored value is simply not
    // found.
    if (PROP_ID(tag) != PROP_ID(kPasswordTag)) return TSRX_FAIL(MAPI_E_NOT_FOUND, "not found");

    std::string password;
    // The order is a password remembered in this process, then the credential command, then an
    // interactive prompt.
    auto known = remembered_.find(key);
    if (known != remembered_.end()) {
        password = known->second;
    } else if (!credentialCommand_.empty()) {
        std::string output;
        hr = platform::RunCommandOutput(credentialCommand_, output);
        if (TSRX_FAILED(hr))
            return TSRX_FAIL(MAPI_E_LOGON_FAILED, "credential command failed: " + ErrorText());
        // Only the first line of the command's output counts; output "abc\r\nmore" gives the
        // password "abc".
        password = output.substr(0, output.find_first_of("\r\n"));
    } else {
        const CPropBag& bag = sections_[key];
        const SPropValue* account = bag.Find(kAccountNameTag);
        const SPropValue* server = bag.Find(kServerNameTag);
        std::string user = account ? account->Value.lpszA : "";
        if (!platform::UserInterface().PromptPassword(server ? server->Value.lpszA : "", user,
                                                      password))
            return TSRX_FAIL(MAPI_E_USER_CANCEL, "password prompt cancelled");
    }
    // Whatever source supplied the password, it is kept per section key so later reads neither
    // rerun the command nor prompt again.
    remembered_[key] = password;
    SPropValue text{kPasswordTag, 0, {}};
    text.Value.lpszA = password.data();
    return ConvertValue(text, PROP_TYPE(tag), value, chain) ? S_OK : MAPI_E_NOT_FOUND;
}

HRESULT CProfile::GetValues(const MAPIUID& uid, const SPropTagArray* tags, ULONG flags,
                            ULONG* count, LPSPropValue* values)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = sections_.find(Key(uid));
    if (it == sections_.end()) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such profile section");
    // Secure values are answered only when asked for by tag.
    HRESULT hr = it->second.GetProps(tags, flags, count, values);
    if (TSRX_FAILED(hr) || !tags) return hr;
    bool missing = false;
    for (ULONG i = 0; i < *count; ++i) {
        ULONG tag = tags->aulPropTag[i];
        if (IsSecureProp(tag)) {
            SPropValue resolved{};
            // The returned value array is passed as the chain so whatever the conversion allocates
            // is tied to that array.
            HRESULT got = ResolveSecret(it->first, tag, resolved, *values);
            if (SUCCEEDED(got)) {
                (*values)[i] = resolved;
            } else {
                (*values)[i].ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
                (*values)[i].Value.err = got;
            }
        }
        // The warning covers every error entry, including plain tags the section lacks, not only
        // unresolved secrets.
        missing |= PROP_TYPE((*values)[i].ulPropTag) == PT_ERROR;
    }
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT CProfile::GetTags(const MAPIUID& uid, ULONG flags, LPSPropTagArray* tags)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = sections_.find(Key(uid));
    if (it == sections_.end()) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such profile section");
    return it->second.GetPropList(flags, tags);
}

HRESULT CProfile::SetValues(const MAPIUID& uid, ULONG count, const SPropValue* values,
                            LPSPropProblemArray* problems)
{
    // A zero count with a null array is accepted and just triggers a Save.
    if (count && !values) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Setting values into an unknown section creates it.
    CPropBag& plain = sections_[Key(uid)];
    bool secure = std::any_of(values, values + count,
                              [](const SPropValue& v) { return IsSecureProp(v.ulPropTag); });
    // The secrets file is read only when a secure value is being set, so ordinary sets never touch
    // it and Save leaves it alone.
    if (secure) {
        HRESULT hr = LoadSecrets();
        if (TSRX_FAILED(hr)) return hr;
    }
    std::vector<SPropProblem> found;
    for (ULONG i = 0; i < count; ++i) {
        std::string ignored;
        SCODE problem = S_OK;
        // A value of a type the file cannot hold is reported as a problem while the remaining
        // values are still stored.
        if (!FormatProfileValue(values[i], ignored)) {
            problem = MAPI_E_INVALID_TYPE;
        } else {
            // Secure ids go to the secrets map and everything else to the readable file, so a
            // password never lands in the readable file.
            CPropBag& bag = IsSecureProp(values[i].ulPropTag) ? secrets_[Key(uid)] : plain;
            LPSPropProblemArray one = nullptr;
            HRESULT hr = bag.SetProps(1, &values[i], &one);
            if (TSRX_FAILED(hr)) return hr;
            if (one) problem = one->aProblem[0].scode;
            MAPIFreeBuffer(one);
            // A newly stored secret clears the remembered password, so a password remembered
            // earlier in this process no longer wins over it.
            if (IsSecureProp(values[i].ulPropTag)) remembered_.erase(Key(uid));
        }
        if (problem != S_OK) found.push_back(SPropProblem{i, values[i].ulPropTag, problem});
    }
    // One Save after the whole batch writes each changed file once.
    HRESULT hr = Save();
    if (TSRX_FAILED(hr)) return hr;
    return problems ? MakeProblems(found, problems) : S_OK;
}

HRESULT CProfile::DeleteValues(const MAPIUID& uid, const SPropTagArray* tags,
                               LPSPropProblemArray* problems)
{
    if (!tags) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Secrets are always loaded here because any tag in the list may be secure.
    HRESULT hr = LoadSecrets();
    if (TSRX_FAILED(hr)) return hr;
    std::vector<SPropProblem> found;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        ULONG tag = tags->aulPropTag[i];
        CPropBag& bag = IsSecureProp(tag) ? secrets_[Key(uid)] : sections_[Key(uid)];
        // Presence is checked by property id alone, so a tag naming the wrong type still finds the
        // value; an absent value becomes a problem entry instead of a failure.
        if (!bag.Find(CHANGE_PROP_TYPE(tag, PT_UNSPECIFIED)))
            found.push_back(SPropProblem{i, tag, MAPI_E_NOT_FOUND});
        else
            bag.Erase(tag);
        if (IsSecureProp(tag)) remembered_.erase(Key(uid));
    }
    hr = Save();
    if (TSRX_FAILED(hr)) return hr;
    return problems ? MakeProblems(found, problems) : S_OK;
}

}  // namespace tsrx::host
