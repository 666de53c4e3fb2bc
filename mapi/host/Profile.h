#pragma once
// Profiles: one readable file per profile in the user's configuration
// folder, holding profile sections by MAPIUID with their properties.
// Secure properties (ids 0x67F0 to 0x67FF, the account password among them)
// never go into that file: they live in a per-profile secrets file of mode
// 0600 (refused when group or others may read it), or come from the
// profile's credential command, or from a prompt through the user-interface
// sink.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/host/PropBag.h"

namespace tsrx::host {

// The account password of a provider section; its account name is 0x6607001E
// and the server 0x6608001E, which the prompt shows.
constexpr ULONG kPasswordTag = 0x67F8001E;
constexpr ULONG kAccountNameTag = 0x6607001E;
constexpr ULONG kServerNameTag = 0x6608001E;

inline bool IsSecureProp(ULONG tag)
{
    return PROP_ID(tag) >= MAPI_SECURE_PROP_FIRST && PROP_ID(tag) <= MAPI_SECURE_PROP_LAST;
}

class CProfile : public std::enable_shared_from_this<CProfile> {
public:
    // Profiles live in <user configuration folder>/profiles.
    static std::string Folder();
    static HRESULT List(std::vector<std::string>& names);
    // Opens the named profile; with create, an absent one is created empty.
    static HRESULT Open(const std::string& name, bool create, std::shared_ptr<CProfile>& profile);
    static HRESULT Delete(const std::string& name);

    const std::string& Name() const { return name_; }
    std::string Path() const;
    std::string SecretsPath() const;

    std::vector<MAPIUID> Sections() const;
    bool HasSection(const MAPIUID& uid) const;
    // A section for the uid, created empty when absent (not yet written).
    HRESULT CreateSection(const MAPIUID& uid);
    HRESULT DeleteSection(const MAPIUID& uid);
    // The profile section object; without modify its changes are refused.
    HRESULT OpenSection(const MAPIUID& uid, bool modify, LPPROFSECT* section);

    // The command whose standard output (first line) is the password.
    std::string CredentialCommand() const;
    HRESULT SetCredentialCommand(const std::string& command);

    // Writes the profile file (and the secrets file when it changed).
    HRESULT Save();

    // Used by the section objects.
    HRESULT GetValues(const MAPIUID& uid, const SPropTagArray* tags, ULONG flags, ULONG* count,
                      LPSPropValue* values);
    HRESULT GetTags(const MAPIUID& uid, ULONG flags, LPSPropTagArray* tags);
    HRESULT SetValues(const MAPIUID& uid, ULONG count, const SPropValue* values,
                      LPSPropProblemArray* problems);
    HRESULT DeleteValues(const MAPIUID& uid, const SPropTagArray* tags,
                         LPSPropProblemArray* problems);

private:
    explicit CProfile(std::string name) : name_(std::move(name)) {}
    static std::string Key(const MAPIUID& uid);
    HRESULT Load();
    HRESULT LoadSecrets();
    // A secure value for one section: the secrets file, then (for the
    // password) the credential command, then the prompt.
    HRESULT ResolveSecret(const std::string& key, ULONG tag, SPropValue& value, void* chain);
    std::string Render(const std::map<std::string, CPropBag>& sections, bool withHeader) const;

    std::string name_;
    mutable std::recursive_mutex lock_;
    std::map<std::string, CPropBag> sections_;
    std::map<std::string, CPropBag> secrets_;
    // Passwords from the command or the prompt: kept for the process only.
    std::map<std::string, std::string> remembered_;
    bool secretsLoaded_ = false;
    std::string credentialCommand_;
    // The files' text as this process last read or wrote them: a save that
    // would write the same text again writes nothing, since every logon
    // sets values that rarely change and each write waits for the disk.
    std::string writtenPlain_, writtenSecrets_;
};

}  // namespace tsrx::host
