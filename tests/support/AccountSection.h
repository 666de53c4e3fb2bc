/*
 * Gives a test one section of a named profile to fill with account settings: the constructor opens
 * the profile, creates the section under uid and opens it, and the Set overloads and PointAt then
 * write properties one at a time into that section, which the destructor releases.
 */
#pragma once
// A profile section holding a session's account settings, for tests that
// connect sessions: created in a fresh profile, set property by property.
#include <string>

#include <gtest/gtest.h>

#include "mapi/host/Profile.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapXP.h"

namespace tsrx::test {

class AccountSection {
public:
    AccountSection(const std::string& profileName, const MAPIUID& uid)
    {
        EXPECT_EQ(host::CProfile::Open(profileName, true, profile_), S_OK);
        // Without a profile nothing more is opened and section_ stays null, so Get returns null.
        if (!profile_) return;
        EXPECT_EQ(profile_->CreateSection(uid), S_OK);
        EXPECT_EQ(profile_->OpenSection(uid, true, &section_), S_OK);
    }
    ~AccountSection()
    {
        if (section_) section_->Release();
    }
    AccountSection(const AccountSection&) = delete;
    AccountSection& operator=(const AccountSection&) = delete;

    IProfSect* Get() const { return section_; }
    const std::shared_ptr<host::CProfile>& Profile() const { return profile_; }

    void Set(ULONG tag, const std::string& text)
    {
        SPropValue value{};
        value.ulPropTag = tag;
        // The value points into text's own buffer, so text must stay alive for the call.
        value.Value.lpszA = const_cast<char*>(text.c_str());
        ASSERT_EQ(HrSetOneProp(section_, &value), S_OK);
    }
    // Numbers and, for PT_BOOLEAN tags, flags.
    void Set(ULONG tag, ULONG number)
    {
        SPropValue value{};
        value.ulPropTag = tag;
        // Boolean tags take any nonzero number as true.
        if (PROP_TYPE(tag) == PT_BOOLEAN)
            value.Value.b = number != 0;
        else
            value.Value.l = static_cast<LONG>(number);
        ASSERT_EQ(HrSetOneProp(section_, &value), S_OK);
    }
    void PointAt(const std::string& host, uint16_t port, const std::string& account,
                 const std::string& password)
    {
        Set(PR_TSRX_SERVER, host);
        // The port goes through the number overload, stored as a long.
        Set(PR_TSRX_PORT, port);
        Set(PR_TSRX_ACCOUNT, account);
        Set(PR_TSRX_PASSWORD, password);
    }

private:
    std::shared_ptr<host::CProfile> profile_;
    IProfSect* section_ = nullptr;
};

}  // namespace tsrx::test
