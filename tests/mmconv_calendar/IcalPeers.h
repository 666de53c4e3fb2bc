#pragma once
// The two iCalendar readers our output is checked against. Each answers
// whether it read the text without complaint; a missing peer says why in
// `skip`.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/RunProgram.h"

#if TSRX_TEST_LIBICAL
#include <libical/ical.h>
#endif

namespace tsrx::test {

struct PeerVerdict {
    bool accepted = false;
    std::string skip;    // non-empty: the peer is missing
    std::string detail;  // what the peer said
};

inline PeerVerdict LibicalReads(const std::string& text)
{
    PeerVerdict verdict;
#if TSRX_TEST_LIBICAL
    icalerror_set_errno(ICAL_NO_ERROR);
    icalcomponent* root = icalparser_parse_string(text.c_str());
    if (!root) {
        verdict.detail = "no component";
        return verdict;
    }
    const int errors = icalcomponent_count_errors(root);
    if (errors > 0) verdict.detail = icalcomponent_as_ical_string(root);
    verdict.accepted = errors == 0 && icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT;
    icalcomponent_free(root);
#else
    (void)text;
    verdict.skip = "libical (libical-dev) is not installed";
#endif
    return verdict;
}

// Debian's python3-icalendar, strict about what it reads.
inline PeerVerdict PythonIcalendarReads(const std::string& text)
{
    PeerVerdict verdict;
    const char* python = "/usr/bin/python3";
    if (!std::filesystem::exists(python) ||
        std::system("/usr/bin/python3 -c 'import icalendar' >/dev/null 2>&1") != 0) {
        verdict.skip = "python3-icalendar is not installed";
        return verdict;
    }
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("tsrx-ical-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".ics");
    std::ofstream(file, std::ios::binary) << text;
    const std::string script =
        "import sys, icalendar\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "cal = icalendar.Calendar.from_ical(data)\n"
        "for c in cal.walk():\n"
        "    for e in getattr(c, 'errors', []): sys.exit('error: %s' % (e,))\n"
        // This version cannot decode CATEGORIES (its own parse result is
        // not text to it), so their values are read as it keeps them.
        "    for k, v in c.items():\n"
        "        if isinstance(v, icalendar.prop.vCategory): [str(x) for x in v.cats]\n"
        "        else: c.decoded(k)\n"
        "print('ok')\n";
    std::string command = std::string(python) + " -c " + ShellQuote(script) + " " +
                          ShellQuote(file.string()) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        verdict.detail.append(buffer, n);
    const int status = pipe ? ::pclose(pipe) : -1;
    std::filesystem::remove(file);
    verdict.accepted = status == 0 && verdict.detail == "ok\n";
    return verdict;
}

}  // namespace tsrx::test
