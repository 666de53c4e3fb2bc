#include "mapi/mmconv/MimeLines.h"

#include <algorithm>

namespace tsrx::mmconv {

namespace {

// Windows of finished walks, kept for the next ones on the thread: a new
// window each time costs more than the lines of a small message.
struct SpareWindows {
    std::unique_ptr<char[]> windows[4];
    size_t count = 0;
};
thread_local SpareWindows t_spare;

}  // namespace

MimeLines::MimeLines(const MimeReader& read, std::string_view eol, uint64_t start, uint64_t end)
    : m_read(read), m_eol(eol.empty() ? std::string_view("\r\n") : eol), m_end(end)
{
    if (t_spare.count)
        m_window = std::move(t_spare.windows[--t_spare.count]);
    else
        m_window.reset(new char[kMimeWindow]);
    m_offset = start;
    if (start >= end)
        m_atEnd = true;
    else
        Fill(start);
}

MimeLines::~MimeLines()
{
    if (t_spare.count < std::size(t_spare.windows))
        t_spare.windows[t_spare.count++] = std::move(m_window);
}

void MimeLines::Fill(uint64_t offset)
{
    const uint64_t want = std::min<uint64_t>(kMimeWindow, m_end - offset);
    const int64_t got = want ? m_read(offset, m_window.get(), static_cast<size_t>(want)) : 0;
    m_offset = offset;
    m_length = got > 0 ? static_cast<size_t>(std::min<uint64_t>(got, want)) : 0;
    m_pos = 0;
    m_atEnd = m_length < want || offset + m_length >= m_end;
}

bool MimeLines::Next(MimeLine& line)
{
    for (;;) {
        if (m_pos < m_length) {
            const std::string_view rest(m_window.get() + m_pos, m_length - m_pos);
            const size_t found = rest.find(m_eol);
            line.offset = m_offset + m_pos;
            line.first = !m_inLongLine;
            if (found != std::string_view::npos) {
                line.text = rest.substr(0, found);
                line.hasEol = true;
                line.last = true;
                m_inLongLine = false;
                m_pos += found + m_eol.size();
                return true;
            }
            if (m_atEnd) {
                line.text = rest;
                line.hasEol = false;
                line.last = true;
                m_inLongLine = false;
                m_pos = m_length;
                return true;
            }
            if (m_pos > 0) {
                Fill(m_offset + m_pos);
                continue;
            }
            // A whole window without an EOL: hand it out as a piece, keeping
            // back what could be the start of a split EOL.
            const size_t keep = m_eol.size() - 1;
            line.text = rest.substr(0, rest.size() - keep);
            line.hasEol = false;
            line.last = false;
            m_inLongLine = true;
            m_pos = m_length - keep;
            return true;
        }
        if (m_atEnd) return false;
        Fill(m_offset + m_pos);
    }
}

}  // namespace tsrx::mmconv
