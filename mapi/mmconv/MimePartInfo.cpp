#include "mapi/mmconv/MimePartInfo.h"

namespace tsrx::mmconv {

namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

const std::string* FindParam(const std::vector<MimeParam>& params, std::string_view name)
{
    for (const auto& param : params)
        if (EqualsNoCase(param.name, name)) return &param.value;
    return nullptr;
}
}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

MimePartInfo::~MimePartInfo()
{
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
