#pragma once
// A small raw client for driving the reference server in tests: sends
// command lines and collects the answer up to the tagged completion, with
// literals folded into the lines that carry them.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Socket.h"
#include "platform/Tls.h"

namespace tsrx::test {

class RawClient {
public:
    bool Connect(uint16_t port)
    {
        bool resolved = false;
        uint32_t error = 0;
        return SUCCEEDED(socket_.Connect("127.0.0.1", port, 5000, resolved, error));
    }

    void SendRaw(const std::string& text)
    {
        HRESULT hr = tls_ ? tls_->WriteAll(text.data(), text.size())
                          : socket_.SendAll(text.data(), text.size());
        EXPECT_EQ(hr, S_OK);
    }

    // One line with literals folded in; empty at end of stream or time-out.
    std::string ReadLine(uint32_t timeoutMs = 5000)
    {
        std::string line;
        for (;;) {
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                line += buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                size_t open = line.rfind('{');
                if (!line.empty() && line.back() == '}' && open != std::string::npos) {
                    size_t count = std::stoul(line.substr(open + 1, line.size() - open - 2));
                    if (!Fill(count, timeoutMs)) return line;
                    line += "\r\n" + buffer_.substr(0, count);
                    buffer_.erase(0, count);
                    continue;
                }
                return line;
            }
            if (!Fill(buffer_.size() + 1, timeoutMs)) return line;
        }
    }

    // Sends "tag command" and returns every line up to and including the
    // tagged completion.
    std::vector<std::string> Command(const std::string& tag, const std::string& command)
    {
        SendRaw(tag + " " + command + "\r\n");
        return ReadUntilTag(tag);
    }

    std::vector<std::string> ReadUntilTag(const std::string& tag)
    {
        std::vector<std::string> lines;
        for (;;) {
            std::string line = ReadLine();
            if (line.empty()) {
                ADD_FAILURE() << "no completion for " << tag;
                return lines;
            }
            lines.push_back(line);
            if (line.rfind(tag + " ", 0) == 0) return lines;
        }
    }

    bool StartTls(const platform::TlsClientOptions& options)
    {
        return SUCCEEDED(platform::CTlsSession::Client(socket_, options, tls_));
    }

    void Close() { socket_.Close(); }

private:
    bool Fill(size_t wanted, uint32_t timeoutMs)
    {
        while (buffer_.size() < wanted) {
            if (!(tls_ && tls_->Pending()) && !socket_.WaitReadable(timeoutMs)) return false;
            char chunk[8192];
            size_t got = 0;
            HRESULT hr = tls_ ? tls_->Read(chunk, sizeof chunk, got)
                              : socket_.Receive(chunk, sizeof chunk, got);
            if (FAILED(hr) || got == 0) return false;
            buffer_.append(chunk, got);
        }
        return true;
    }

    platform::CSocket socket_;
    std::unique_ptr<platform::CTlsSession> tls_;
    std::string buffer_;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The answer ends with the tag's completion that begins with outcome.
inline bool Completed(const std::vector<std::string>& lines, const std::string& tag,
                      const std::string& outcome)
{
    return !lines.empty() && lines.back().rfind(tag + " " + outcome, 0) == 0;
}

// APPEND with the message as a non-synchronising literal; extra is the text
// between the mailbox and the literal (flags, date, items), ending in a blank.
inline std::string AppendCommand(const std::string& mailbox, const std::string& extra,
                                 const std::string& body)
{
    return "APPEND " + mailbox + " " + extra + "{" + std::to_string(body.size()) + "+}\r\n" + body;
}

inline std::string Joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

}  // namespace tsrx::test
