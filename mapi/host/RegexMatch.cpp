/*
 * Compiles Perl-compatible patterns as UTF-8 with PCRE2 and searches text for them, keeping
 * compiled code per thread in a list ordered by last use. RegexValid and RegexSearch both go
 * through the same cache, so checking a pattern also compiles it for later searches on that
 * thread.
 */
#include "mapi/host/RegexMatch.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <list>
#include <memory>
#include <string>

namespace tsrx::host {

namespace {

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// A restriction tests one pattern against every row: each thread keeps the
// few patterns it used last, compiled.
class PatternCache {
public:
    // Null when the pattern does not compile.
    pcre2_code* Get(std::string_view pattern)
    {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->pattern != pattern) continue;
            // A hit moves the entry to the front, so the back of the list always holds the least
            // recently used pattern, which is the one dropped once the list passes 16.
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().code.get();
        }
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        // A pattern that fails to compile is cached too, with null code, so a bad pattern is not
        // recompiled for every row.
        entries_.push_front(
            Entry{std::string(pattern), std::unique_ptr<pcre2_code, CodeDeleter>(code)});
        if (entries_.size() > kSize) entries_.pop_back();
        return code;
    }

private:
    static constexpr size_t kSize = 16;
    struct Entry {
        std::string pattern;
        std::unique_ptr<pcre2_code, CodeDeleter> code;
    };
    std::list<Entry> entries_;
};

thread_local PatternCache t_patterns;

}  // namespace

bool RegexValid(std::string_view pattern) { return t_patterns.Get(pattern) != nullptr; }

bool RegexSearch(std::string_view pattern, std::string_view text)
{
    pcre2_code* code = t_patterns.Get(pattern);
    if (!code) return false;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (!match) return false;
    // Start offset 0 and no options, so a match anywhere in the text counts; a negative return,
    // whether no match or an error, gives false.
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       match.get(), nullptr) >= 0;
}

}  // namespace tsrx::host
