/*
 * Reads standard input to its end in 64 KiB chunks and returns it whole.
 */
#include "tools/tsrx/ReadInput.h"

#include <cstdio>

namespace tsrx::tool {

std::string ReadStandardInput()
{
    std::string data;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        data.append(buffer, n);
    return data;
}

}  // namespace tsrx::tool
