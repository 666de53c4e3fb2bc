#pragma once
// XSUBMIT exactly as the connector drives it: each literal after a
// continuation, the message dot-stuffed and ended by a lone full stop.
#include <string>
#include <vector>

#include "RawClient.h"

namespace tsrx::test {

// The declared size is the text's unless given; notify is the NOTIFY list.
inline std::vector<std::string> Submit(RawClient& client, const std::string& from,
                                       const std::vector<std::string>& to, const std::string& text,
                                       const std::string& notify = "FAILURE DELAY",
                                       size_t declared = std::string::npos)
{
    client.SendRaw("x1 XSUBMIT (NOTIFY (" + notify + ") SIZE " +
                   std::to_string(declared == std::string::npos ? text.size() : declared) +
                   " MAILFROM {" + std::to_string(from.size()) + "}\r\n");
    std::string line = client.ReadLine();
    if (line.rfind("+ ", 0) != 0) return {line};
    client.SendRaw(from + ")(");
    for (size_t i = 0; i < to.size(); ++i) {
        client.SendRaw((i ? " {" : "{") + std::to_string(to[i].size()) + "}\r\n");
        line = client.ReadLine();
        if (line.rfind("+ ", 0) != 0) return {line};
        client.SendRaw(to[i]);
    }
    client.SendRaw(")\r\n");
    line = client.ReadLine();
    if (line.rfind("+ ", 0) != 0) return {line};
    std::string stuffed;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[start] == '.') stuffed += '.';
        stuffed += text.substr(start, end - start);
        start = end;
    }
    client.SendRaw(stuffed + "\r\n.\r\n");
    return client.ReadUntilTag("x1");
}

}  // namespace tsrx::test
