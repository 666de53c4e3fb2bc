/*
 * Routes the value library's reports into one process-wide vector while an instance lives: the
 * constructor clears the vector and installs a sink that appends each severity and text, and the
 * destructor installs a null sink. Because all instances share that vector, a second live capture
 * clears the first one's reports, and its destructor removes the sink for both.
 */
#pragma once
// Collects the value library's reports for the duration of a test.
#include <string>
#include <vector>

#include "core/STObject.h"

namespace tsrx::test {

class ReportCapture {
public:
    ReportCapture()
    {
        Reports().clear();
        SetReportSink([](int severity, const std::string& text) {
            Reports().push_back({severity, text});
        });
    }
    ~ReportCapture() { SetReportSink(nullptr); }
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    struct Report {
        int severity;
        std::string text;
    };
    static std::vector<Report>& Reports()
    {
        static std::vector<Report> reports;
        return reports;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const auto& r : Reports())
            result.push_back(r.text);
        return result;
    }
    // Whether some report begins with the text.
    bool saw(const std::string& prefix) const
    {
        for (const auto& r : Reports())
            if (r.text.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    size_t count() const { return Reports().size(); }
};

}  // namespace tsrx::test
