#pragma once
// Delivery of submitted mail: local recipients get it through their rules,
// others through the spool; rules may file, mark, forward, reject or answer
// it, and the sender may ask for a notice of successful delivery.
#include <string>
#include <vector>

#include "refserver/lib/ServerStore.h"

namespace tsrx::refserver {

class CDelivery {
public:
    CDelivery(CServerStore& store, std::string localDomain);

    // Delivers to every recipient or to none: false with a reason (which
    // starts with a response code) when a local recipient is unknown or has
    // no room. With notifySuccess the sender gets a delivery notice.
    bool Deliver(const std::string& from, const std::vector<std::string>& to,
                 const std::string& message, bool notifySuccess, std::string& error);

private:
    bool IsLocal(const std::string& address, std::string& account) const;
    // Mail the server writes itself (replies, notices, forwards): delivered
    // without running rules again, so that two accounts' rules cannot loop.
    void Post(const std::string& from, const std::string& to, const std::string& message);
    bool DeliverLocal(const Account& account, const std::string& from, const std::string& message,
                      bool runRules);
    bool Store(const Account& account, const std::string& mailbox, const std::string& message,
               const std::string& flags);
    std::string Notice(const std::string& to, const std::string& subject, const std::string& text,
                       const std::string& extraHeaders) const;

    CServerStore& store_;
    std::string domain_;
};

}  // namespace tsrx::refserver
