/*
 * Lookups and teardown for a part descriptor: the three parameter lookups share one linear,
 * case-blind scan that returns the first match or null, and the destructor frees the sibling chain
 * in a loop.
 */
#include "mapi/mmconv/MimePartInfo.h"

namespace tsrx::mmconv {

namespace {
const std::string* FindParam(const std::vector<MimeParam>& params, std::string_view name)
{
    for (const auto& param : params)
        if (EqualsNoCase(param.name, name)) return &param.value;
    return nullptr;
}
}  // namespace

MimePartInfo::~MimePartInfo()
{
    // Each assignment frees the previous sibling after its next was moved out, so that sibling's
    // destructor finds no chain to follow.
    std::unique_ptr<MimePartInfo> sibling = std::move(next);
    while (sibling)
        sibling = std::move(sibling->next);
}

bool MimePartInfo::Is(std::string_view t, std::string_view s) const
{
    return EqualsNoCase(type, t) && EqualsNoCase(subtype, s);
}

bool MimePartInfo::IsType(std::string_view t) const { return EqualsNoCase(type, t); }

const std::string* MimePartInfo::TypeParam(std::string_view name) const
{
    return FindParam(typeParams, name);
}

const std::string* MimePartInfo::DispositionParam(std::string_view name) const
{
    return FindParam(dispositionParams, name);
}

const std::string* MimePartInfo::HeaderField(std::string_view name) const
{
    return FindParam(headerFields, name);
}

}  // namespace tsrx::mmconv
