#pragma once
// Walks the lines of a byte range through a fixed window. A line longer than
// the window comes in pieces; a line that straddles the window's end is read
// again at the start of the next window.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "mapi/mmconv/MimeStructure.h"

namespace tsrx::mmconv {

struct MimeLine {
    uint64_t offset = 0;    // of this piece
    std::string_view text;  // without the EOL
    bool hasEol = false;
    bool first = true;  // the piece begins a line
    bool last = true;   // the piece ends the line
};

class MimeLines {
public:
    MimeLines(const MimeReader& read, std::string_view eol, uint64_t start = 0,
              uint64_t end = UINT64_MAX);
    ~MimeLines();
    MimeLines(const MimeLines&) = delete;
    MimeLines& operator=(const MimeLines&) = delete;
    bool Next(MimeLine& line);
    // The offset one past the last byte read; the data's length once Next
    // has returned false.
    uint64_t Position() const { return m_offset + m_length; }

private:
    void Fill(uint64_t offset);

    const MimeReader& m_read;
    std::string_view m_eol;
    uint64_t m_end;
    std::unique_ptr<char[]> m_window;  // kMimeWindow bytes
    uint64_t m_offset = 0;             // of m_window[0]
    size_t m_length = 0;
    size_t m_pos = 0;
    bool m_atEnd = false;
    bool m_inLongLine = false;
};

}  // namespace tsrx::mmconv
