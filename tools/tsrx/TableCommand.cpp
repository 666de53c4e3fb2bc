// tsrx table: a table of a profile's store with the options of IMAPITable.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropDump.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapTags.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ProfileLogon.h"

namespace tsrx::tool {

namespace {

// Declared ahead so that kTable can name it as its handler.
int RunTable(const Args& args);

const Command kTable{"table", "show a table of a profile's store",
                     "Usage: tsrx table PROFILE TABLE [--columns TAG,...] [--sort TAG[:desc],...]\n"
                     "                  [--categories N [--collapsed]] [--restrict EXPR]...\n\n"
                     "TABLE is 'receive' (the store's receive folders) or 'stores' (the session's\n"
                     "message stores). A TAG is a property name with or without PR_\n"
                     "(MESSAGE_CLASS, PR_ENTRYID) or a tag in hexadecimal (0x001A001E).\n\n"
                     "--sort orders on the keys given, first key first; --categories N makes the\n"
                     "first N sort keys category headings, expanded unless --collapsed.\n"
                     "--restrict keeps the rows that pass every EXPR given:\n"
                     "  TAG=VALUE   the property equals VALUE (hexadecimal bytes for binaries)\n"
                     "  TAG!=VALUE  the property differs from VALUE\n"
                     "  TAG~TEXT    the text property contains TEXT, ignoring case\n"
                     "  TAG?        the property exists\n"
                     "Each row is printed as one line of TAG = VALUE pairs; category headings are\n"
                     "marked with their level.\n",
                     RunTable};
const CommandRegistrar kRegistrar(kTable);

struct TagNameEntry {
    const char* name;
    ULONG tag;
};
// Built by expanding each TSRX_TAG and TSRX_IMAP_TAG entry of the two definition files into a pair
// of the macro's name, as written, and its value.
constexpr TagNameEntry kTagNames[] = {
#define TSRX_TAG(name, value) {#name, value},
#include "mapi/boundary/MapiTags.def"
#undef TSRX_TAG
#define TSRX_IMAP_TAG(name, value) {#name, value},
#include "mapi/tsrxp32/session/ImapTags.def"
#undef TSRX_IMAP_TAG
};

// The hexadecimal form needs at least one digit and nothing else after the prefix, with a range
// check for a 64-bit unsigned long. A name gets PR_ added when it lacks one and is then looked up
// case-sensitively by linear scan, so 'MESSAGE_CLASS' and 'PR_MESSAGE_CLASS' find the same entry.
bool ParseTag(std::string text, ULONG& tag)
{
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        char* end = nullptr;
        unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
        if (!*end && text.size() > 2 && value <= 0xFFFFFFFFul) {
            tag = static_cast<ULONG>(value);
            return true;
        }
        return false;
    }
    if (text.rfind("PR_", 0) != 0) text = "PR_" + text;
    for (const TagNameEntry& entry : kTagNames)
        if (text == entry.name) {
            tag = entry.tag;
            return true;
        }
    return false;
}

// Empty parts are kept: 'a,,b' gives three parts, '' gives one empty part, and a trailing
// separator gives a trailing empty part.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Restrictions and the values they point to, kept alive together.
struct Restrictions {
    // Deques keep their elements' addresses on emplace_back, and the restrictions in terms point
    // at these values, strings and wide strings.
    std::deque<SPropValue> values;
    std::deque<std::string> bytes;
    std::deque<std::u16string> wide;
    std::vector<SRestriction> terms;
    // all is the RES_AND wrapper that Get returns.
    SRestriction all{};

    // Returns an empty string on success, otherwise the problem. The operator is the first of = !
    // ~ ?, so 'MESSAGE_CLASS~ipm' gives tag MESSAGE_CLASS, operator ~ and text 'ipm'.
    std::string Add(const std::string& expr)
    {
        size_t op = expr.find_first_of("=!~?");
        // An operator in first place means no tag was given.
        if (op == std::string::npos || op == 0) return "cannot read restriction " + expr;
        ULONG tag = 0;
        if (!ParseTag(expr.substr(0, op), tag)) return "unknown property " + expr.substr(0, op);
        SRestriction r{};
        if (expr[op] == '?') {
            if (op + 1 != expr.size()) return "nothing may follow ? in " + expr;
            r.rt = RES_EXIST;
            r.res.resExist.ulPropTag = tag;
            terms.push_back(r);
            return {};
        }
        // != takes two characters, and a bare ! is refused.
        bool notEqual = expr.compare(op, 2, "!=") == 0;
        if (expr[op] == '!' && !notEqual) return "cannot read restriction " + expr;
        std::string text = expr.substr(op + (notEqual ? 2 : 1));
        SPropValue& value = values.emplace_back();
        value.ulPropTag = tag;
        // The type bits of the tag decide how VALUE is read.
        switch (PROP_TYPE(tag)) {
        case PT_STRING8: value.Value.lpszA = bytes.emplace_back(text).data(); break;
        case PT_UNICODE:
            value.Value.lpszW = wide.emplace_back(host::Utf8ToUtf16(text)).data();
            break;
        case PT_LONG: {
            char* end = nullptr;
            // Base 0 reads decimal, 0x hexadecimal, and a leading 0 as octal; empty text or
            // trailing characters are refused afterwards.
            value.Value.l = static_cast<LONG>(std::strtol(text.c_str(), &end, 0));
            if (text.empty() || *end) return "not a number: " + text;
            break;
        }
        case PT_BOOLEAN:
            if (text != "true" && text != "false") return "not true or false: " + text;
            value.Value.b = text == "true";
            break;
        case PT_BINARY: {
            std::string& raw = bytes.emplace_back();
            if (!host::HexToBytes(text, raw)) return "not hexadecimal bytes: " + text;
            // The bytes live in the bytes deque, so bin.lpb stays valid for as long as this object
            // does.
            value.Value.bin =
                SBinary{static_cast<ULONG>(raw.size()), reinterpret_cast<BYTE*>(raw.data())};
            break;
        }
        default: return "no restriction on properties of that type: " + expr;
        }
        // ~ is checked after the value is read, so a PT_LONG tag with ~ reads its number and is
        // then refused here.
        if (expr[op] == '~') {
            if (PROP_TYPE(tag) != PT_STRING8 && PROP_TYPE(tag) != PT_UNICODE)
                return "~ needs a text property: " + expr;
            r.rt = RES_CONTENT;
            r.res.resContent = {FL_SUBSTRING | FL_IGNORECASE, tag, &value};
        } else {
            r.rt = RES_PROPERTY;
            r.res.resProperty = {notEqual ? RELOP_NE : RELOP_EQ, tag, &value};
        }
        terms.push_back(r);
        return {};
    }
    SRestriction* Get()
    {
        // Returns nullptr when no --restrict was given; otherwise one AND over every term. Calling
        // Add after Get can move terms and leave the AND pointing at old storage.
        if (terms.empty()) return nullptr;
        all.rt = RES_AND;
        all.res.resAnd = {static_cast<ULONG>(terms.size()), terms.data()};
        return &all;
    }
};

int RunTable(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kTable.usage, stdout);
        return kExitOk;
    }
    std::vector<std::string> positional;
    std::vector<ULONG> columns;
    std::vector<SSortOrder> sort;
    ULONG categories = 0;
    bool collapsed = false;
    Restrictions restrictions;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool takesValue =
            a == "--columns" || a == "--sort" || a == "--categories" || a == "--restrict";
        // Checked before any value is consumed, so an option given last without its value is
        // reported rather than read past the end.
        if (takesValue && i + 1 >= args.size()) return UsageError(kTable, a + " needs a value");
        if (a == "--columns") {
            for (const std::string& name : Split(args[++i], ',')) {
                ULONG tag = 0;
                if (!ParseTag(name, tag)) return UsageError(kTable, "unknown property " + name);
                columns.push_back(tag);
            }
        } else if (a == "--sort") {
            for (const std::string& key : Split(args[++i], ',')) {
                std::vector<std::string> parts = Split(key, ':');
                ULONG tag = 0;
                // A key is TAG, TAG:asc or TAG:desc; 'SUBJECT:desc' splits into two parts, and a
                // third part is refused.
                if (parts.size() > 2 || !ParseTag(parts[0], tag) ||
                    (parts.size() == 2 && parts[1] != "desc" && parts[1] != "asc"))
                    return UsageError(kTable, "cannot read sort key " + key);
                bool descending = parts.size() == 2 && parts[1] == "desc";
                sort.push_back({tag, descending ? TABLE_SORT_DESCEND : TABLE_SORT_ASCEND});
            }
        } else if (a == "--categories") {
            char* end = nullptr;
            categories = static_cast<ULONG>(std::strtoul(args[++i].c_str(), &end, 10));
            if (*end || args[i].empty()) return UsageError(kTable, "not a number: " + args[i]);
        } else if (a == "--collapsed") {
            collapsed = true;
        } else if (a == "--restrict") {
            std::string problem = restrictions.Add(args[++i]);
            if (!problem.empty()) return UsageError(kTable, problem);
        } else if (!a.empty() && a[0] == '-') {
            return UsageError(kTable, "unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return UsageError(kTable, "give a profile and a table");
    // Category headings are taken from the first N sort keys, so N cannot exceed the number of
    // keys.
    if (categories > sort.size())
        return UsageError(kTable, "--categories counts more keys than --sort gives");
    const std::string& which = positional[1];
    if (which != "receive" && which != "stores")
        return UsageError(kTable, "no table " + which + " (receive or stores)");

    std::unique_ptr<host::CMapiSession> session;
    host::ComPtr<IMsgStore> store;
    if (int code = LogonProfile(positional[0], session, store)) return code;
    host::ComPtr<IMAPITable> table;
    HRESULT hr = which == "receive" ? store->GetReceiveFolderTable(0, table.Out())
                                    : session->GetMsgStoresTable(0, table.Out());
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    // Without --columns the table keeps its default columns.
    if (!columns.empty()) {
        LPSPropTagArray tags = nullptr;
        if (TSRX_FAILED(hr = host::NewTagArray(columns, &tags))) return Failure(ErrorText());
        hr = table->SetColumns(tags, 0);
        // The tag array is freed right after SetColumns, whether or not that call succeeded.
        MAPIFreeBuffer(tags);
        if (TSRX_FAILED(hr)) return Failure(ErrorText());
    }
    if (categories) {
        // Headings show their level and state.
        LPSPropTagArray shown = nullptr;
        if (TSRX_FAILED(hr = table->QueryColumns(0, &shown))) return Failure(ErrorText());
        // The current columns are read back, and PR_ROW_TYPE and PR_DEPTH are appended only when
        // missing, so they come after any --columns order.
        std::vector<ULONG> tags(shown->aulPropTag, shown->aulPropTag + shown->cValues);
        MAPIFreeBuffer(shown);
        for (ULONG extra : {PR_ROW_TYPE, PR_DEPTH})
            if (std::find(tags.begin(), tags.end(), extra) == tags.end()) tags.push_back(extra);
        LPSPropTagArray wanted = nullptr;
        if (TSRX_FAILED(hr = host::NewTagArray(tags, &wanted))) return Failure(ErrorText());
        hr = table->SetColumns(wanted, 0);
        MAPIFreeBuffer(wanted);
        if (TSRX_FAILED(hr)) return Failure(ErrorText());
    }
    // The restriction is applied before sorting.
    if (SRestriction* r = restrictions.Get())
        if (TSRX_FAILED(hr = table->Restrict(r, 0))) return Failure(ErrorText());
    if (!sort.empty()) {
        // The vector zero-fills the buffer and is sized for sort.size() keys.
        std::vector<uint8_t> raw(CbNewSSortOrderSet(sort.size()));
        auto* order = reinterpret_cast<SSortOrderSet*>(raw.data());
        order->cSorts = static_cast<ULONG>(sort.size());
        order->cCategories = categories;
        // cExpanded equal to cCategories expands every heading level; 0 collapses them all.
        order->cExpanded = collapsed ? 0 : categories;
        for (size_t i = 0; i < sort.size(); ++i)
            order->aSort[i] = sort[i];
        if (TSRX_FAILED(hr = table->SortTable(order, 0))) return Failure(ErrorText());
    }
    // Reads 100 rows at a time until an empty set ends the table.
    for (;;) {
        LPSRowSet rows = nullptr;
        if (TSRX_FAILED(hr = table->QueryRows(100, 0, &rows))) return Failure(ErrorText());
        ULONG got = rows->cRows;
        for (ULONG i = 0; i < got; ++i) {
            const SRow& row = rows->aRow[i];
            const SPropValue* type = PpropFindProp(row.lpProps, row.cValues, PR_ROW_TYPE);
            const SPropValue* depth = PpropFindProp(row.lpProps, row.cValues, PR_DEPTH);
            std::string line;
            // Each depth level indents by two spaces, so depth 2 gives four.
            if (categories) line.append(2 * (depth ? depth->Value.ul : 0), ' ');
            // In MAPI row types, 1 is a leaf row and gets no mark, 4 is a collapsed heading and
            // gets [+], and any other type gets [-].
            if (type && type->Value.ul != 1) line += type->Value.ul == 4 ? "[+] " : "[-] ";
            std::vector<std::string> values = host::FormatProps(row.cValues, row.lpProps, false);
            for (size_t v = 0; v < values.size(); ++v)
                line += (v ? "  " : "") + values[v];
            std::printf("%s\n", line.c_str());
        }
        FreeProws(rows);
        if (got == 0) break;
    }
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
