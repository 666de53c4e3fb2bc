/*
 * Turns MAPI tag arrays, property values and restriction trees into short text lines for the
 * diagnostics log. TagName finds a name in a sorted table built once from the tag definitions or
 * in a short list of named-property LIDs, and falls back to hexadecimal. ValueText and One render
 * values, cutting long strings, byte runs and multi-value lists. Node walks a restriction depth
 * first and writes one line per node, indented by its depth. The Format functions only build
 * lines; the Dump functions log them when LOG_PROPERTIES is on, and DumpRestriction also drops a
 * tree whose text equals the one it logged last.
 */
#include "mapi/host/PropDump.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "mapi/Log.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"

namespace tsrx::host {

namespace {

// Pairs a property ID, which is the tag without its type, with the text to print; both lookup
// tables use it.
struct IdName {
    ULONG id;
    const char* name;
};

// Every tag the connector names, with "PR_" cut off.
const std::vector<IdName>& TagTable()
{
    // Built on the first call only; a function-local static is initialised once even when several
    // threads call at the same time.
    static const std::vector<IdName> table = [] {
        // Each definition becomes {ID, name}: the macro argument is stringized and the pointer
        // skips its first three characters, the "PR_".
        std::vector<IdName> t = {
#define TSRX_TAG(name, value) {PROP_ID(value), &#name[3]},
#include "mapi/boundary/MapiTags.def"
#undef TSRX_TAG
        };
        // Sorted by ID so that TagName can binary-search. Tags that differ only in type share an
        // ID, and the search returns whichever of them sorts first.
        std::sort(t.begin(), t.end(), [](const IdName& a, const IdName& b) { return a.id < b.id; });
        return t;
    }();
    return table;
}

// Named properties as the converters address them: by their LID in the
// common Outlook property sets.
constexpr IdName kNamedShort[] = {
    {0x8101, "TaskStatus"},       {0x8102, "PercentComplete"},   {0x8104, "TaskStartDate"},
    {0x8105, "TaskDueDate"},      {0x811C, "TaskComplete"},      {0x8205, "BusyStatus"},
    {0x8208, "Location"},         {0x820D, "AppointmentStart"},  {0x820E, "AppointmentEnd"},
    {0x8213, "Duration"},         {0x8215, "AllDayEvent"},       {0x8223, "Recurring"},
    {0x8501, "ReminderDelta"},    {0x8502, "ReminderTime"},      {0x8503, "ReminderSet"},
    {0x8506, "Private"},          {0x8510, "SideEffects"},       {0x8511, "MarkForDownload"},
    {0x850E, "NoAging"},          {0x8516, "CommonStart"},       {0x8517, "CommonEnd"},
    {0x851C, "ReminderOverride"}, {0x851E, "ReminderPlaySound"}, {0x8524, "VotingResponse"},
    {0x8530, "FlagRequest"},      {0x8534, "Mileage"},           {0x8535, "BillingInformation"},
    {0x8539, "Companies"},        {0x853A, "ContactNames"},      {0x8560, "ReminderSignalTime"},
    {0x8578, "HeaderStatus"},
};

constexpr const char* kNodeNames[] = {
    "RES_AND",          "RES_OR",      "RES_NOT",  "RES_CONTENT", "RES_PROPERTY",
    "RES_COMPAREPROPS", "RES_BITMASK", "RES_SIZE", "RES_EXIST",   "RES_SUBRESTRICTION",
    "RES_COMMENT"};
constexpr const char* kRelops[] = {"<", "<=", ">", ">=", "==", "!=", "~~"};
// FormatTags starts a new line before a name would carry the current line past this many
// characters.
constexpr size_t kWrapColumn = 100;
// Deep trees still recurse fully, but the indent stops growing at 16 spaces, which keeps lines
// short.
constexpr unsigned kMaxIndent = 16;

std::string Hex32(ULONG value)
{
    char buffer[16];
    // "0x" plus eight uppercase digits fills 10 characters and the NUL, which fits in the 16-byte
    // buffer.
    std::snprintf(buffer, sizeof buffer, "0x%08X", value);
    return buffer;
}

std::string Quoted(std::string text)
{
    // The cut counts bytes. A 70-byte text becomes its first 64 bytes followed by "...", all
    // inside the quotes.
    if (text.size() > 64) text = text.substr(0, 64) + "...";
    return "\"" + text + "\"";
}

std::string Bytes(const BYTE* p, ULONG cb)
{
    // At most 32 bytes, which is 64 hex digits, are shown. For example, cb=40 prints "cb=40 ",
    // then 64 digits, then "...".
    std::string hex = HexString(p, std::min<ULONG>(cb, 32));
    return "cb=" + std::to_string(cb) + " " + hex + (cb > 32 ? "..." : "");
}

// Renders one single value by its base type. PT_LONG shows both the signed decimal and the same
// bits in hex, so -1 prints "-1 (0xFFFFFFFF)".
std::string One(ULONG base, const PV& v)
{
    char buffer[64];
    switch (base) {
    case PT_I2: return std::to_string(v.i);
    case PT_LONG: return std::to_string(v.l) + " (" + Hex32(v.ul) + ")";
    // The comma expression discards snprintf's count and returns the buffer, converted to
    // std::string.
    case PT_R4: return std::snprintf(buffer, sizeof buffer, "%g", v.flt), buffer;
    case PT_DOUBLE:
    case PT_APPTIME: return std::snprintf(buffer, sizeof buffer, "%g", v.dbl), buffer;
    case PT_CURRENCY: return std::to_string(v.cur.int64);
    case PT_I8: return std::to_string(v.li.QuadPart);
    case PT_BOOLEAN: return v.b ? "true" : "false";
    case PT_ERROR: return "error " + Hex32(static_cast<ULONG>(v.err));
    case PT_SYSTIME: {
        SYSTEMTIME st{};
        if (!platform::FileTimeToSystemTime(v.ft, st)) return "bad time";
        std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth,
                      st.wDay, st.wHour, st.wMinute, st.wSecond);
        return buffer;
    }
    case PT_STRING8: return v.lpszA ? Quoted(v.lpszA) : "null";
    // The wide string is converted to UTF-8 before quoting, so the 64-byte cut applies to the
    // UTF-8 form. An "L" prefix marks it as wide.
    case PT_UNICODE: return v.lpszW ? "L" + Quoted(Utf16ToUtf8(v.lpszW)) : "null";
    case PT_BINARY: return Bytes(v.bin.lpb, v.bin.cb);
    case PT_CLSID: return v.lpguid ? platform::GuidToString(*v.lpguid) : "null";
    case PT_NULL: return "null";
    case PT_OBJECT: return "object";
    // Types with no case here print their type code instead of a value.
    default: return "type " + Hex32(base);
    }
}

std::string ValueText(const SPropValue& value)
{
    // The multi-value-instance bit is stripped before the type is read, so the MV_FLAG test
    // decides alone between list form and single form.
    ULONG type = PROP_TYPE(value.ulPropTag) & ~MV_INSTANCE, base = type & ~MV_FLAG;
    if (!(type & MV_FLAG)) return One(base, value.Value);
    ULONG n = value.Value.MVi.cValues;
    // A list prints as "[n]" followed by its first 8 elements. With 10 elements the text ends in
    // ", ...".
    std::string text = "[" + std::to_string(n) + "]";
    for (ULONG i = 0; i < std::min<ULONG>(n, 8); ++i) {
        PV e{};
        // MultiValueElement refuses element types it does not know, and the text then ends with
        // that type code.
        if (!MultiValueElement(base, value.Value, i, e)) return text + " type " + Hex32(base);
        text += (i ? ", " : " ") + One(base, e);
    }
    return n > 8 ? text + ", ..." : text;
}

// Appends lines depth first. A node with children pushes its own line before recursing, so each
// child follows its parent, indented one space deeper.
void Node(const SRestriction* res, unsigned depth, std::vector<std::string>& lines)
{
    std::string indent(std::min(depth, kMaxIndent), ' ');
    if (!res) {
        lines.push_back(indent + "(null)");
        return;
    }
    std::string name = res->rt < std::size(kNodeNames) ? kNodeNames[res->rt] : "???";
    auto relop = [](ULONG op) { return std::string(op < std::size(kRelops) ? kRelops[op] : "??"); };
    std::string line = indent + name;
    switch (res->rt) {
    case RES_AND:
    case RES_OR:
        lines.push_back(line + " " + std::to_string(res->res.resAnd.cRes));
        // When lpRes is null the count is still printed, but no children are listed.
        for (ULONG i = 0; res->res.resAnd.lpRes && i < res->res.resAnd.cRes; ++i)
            Node(&res->res.resAnd.lpRes[i], depth + 1, lines);
        return;
    case RES_NOT:
        lines.push_back(line);
        Node(res->res.resNot.lpRes, depth + 1, lines);
        return;
    case RES_CONTENT: {
        const SContentRestriction& r = res->res.resContent;
        line += " " + TagName(r.ulPropTag) + " fuzzy " + Hex32(r.ulFuzzyLevel);
        if (r.lpProp) line += " " + ValueText(*r.lpProp);
        break;
    }
    case RES_PROPERTY: {
        const SPropertyRestriction& r = res->res.resProperty;
        line += " " + TagName(r.ulPropTag) + " " + relop(r.relop);
        if (r.lpProp) line += " " + ValueText(*r.lpProp);
        break;
    }
    case RES_COMPAREPROPS: {
        const SComparePropsRestriction& r = res->res.resCompareProps;
        line += " " + TagName(r.ulPropTag1) + " " + relop(r.relop) + " " + TagName(r.ulPropTag2);
        break;
    }
    case RES_BITMASK: {
        const SBitMaskRestriction& r = res->res.resBitMask;
        // Prints as "TAG & 0xMASK == 0" for BMR_EQZ, and as "TAG | 0xMASK != 0" for any other
        // relBMR.
        line += " " + TagName(r.ulPropTag) + (r.relBMR == BMR_EQZ ? " & " : " | ") +
                Hex32(r.ulMask) + (r.relBMR == BMR_EQZ ? " == 0" : " != 0");
        break;
    }
    case RES_SIZE: {
        const SSizeRestriction& r = res->res.resSize;
        line += " " + TagName(r.ulPropTag) + " " + relop(r.relop) + " " + std::to_string(r.cb);
        break;
    }
    case RES_EXIST: line += " " + TagName(res->res.resExist.ulPropTag); break;
    case RES_SUBRESTRICTION:
        lines.push_back(line + " " + TagName(res->res.resSub.ulSubObject));
        Node(res->res.resSub.lpRes, depth + 1, lines);
        return;
    case RES_COMMENT:
        // Only the number of comment values is shown; the values themselves are not printed.
        lines.push_back(line + " " + std::to_string(res->res.resComment.cValues));
        if (res->res.resComment.lpRes) Node(res->res.resComment.lpRes, depth + 1, lines);
        return;
    default: break;
    }
    // Leaf nodes and unknown types reach this point and push their single line.
    lines.push_back(line);
}

void LogLines(const std::vector<std::string>& lines)
{
    // Each line is a separate Log call.
    for (const std::string& line : lines)
        Log("%s", line.c_str());
}

}  // namespace

std::string TagName(ULONG tag)
{
    ULONG id = PROP_ID(tag);
    // IDs from 0x8000 up are named-property IDs and are looked up by linear search in kNamedShort,
    // whatever their type. For example, a tag with ID 0x8503 gives "ReminderSet". Without a match,
    // the whole tag is shown in hex.
    if (id >= 0x8000) {
        for (const IdName& n : kNamedShort)
            if (n.id == id) return n.name;
        return Hex32(tag);
    }
    const auto& table = TagTable();
    auto it = std::lower_bound(table.begin(), table.end(), id,
                               [](const IdName& n, ULONG v) { return n.id < v; });
    return it != table.end() && it->id == id ? it->name : Hex32(tag);
}

// The first line starts with "tags[n]:" and each name is added after a space. When a name would
// exceed kWrapColumn, the line is flushed and a new one starts with two spaces. A null array
// yields only "(no tags)", and zero tags yield "tags[0]:".
std::vector<std::string> FormatTags(const SPropTagArray* tags)
{
    std::vector<std::string> lines;
    if (!tags) return {"(no tags)"};
    std::string line = "tags[" + std::to_string(tags->cValues) + "]:";
    for (ULONG i = 0; i < tags->cValues; ++i) {
        std::string name = TagName(tags->aulPropTag[i]);
        if (line.size() + 1 + name.size() > kWrapColumn) {
            lines.push_back(line);
            line = "  ";
        }
        line += " " + name;
    }
    lines.push_back(line);
    return lines;
}

// Writes one "NAME = value" line per value. With errorsOnly set, only PT_ERROR values are kept and
// each gets an "ER: " prefix. A null props pointer yields no lines.
std::vector<std::string> FormatProps(ULONG count, const SPropValue* props, bool errorsOnly)
{
    std::vector<std::string> lines;
    for (ULONG i = 0; props && i < count; ++i) {
        bool error = PROP_TYPE(props[i].ulPropTag) == PT_ERROR;
        if (errorsOnly && !error) continue;
        lines.push_back(std::string(errorsOnly ? "ER: " : "") + TagName(props[i].ulPropTag) +
                        " = " + ValueText(props[i]));
    }
    return lines;
}

std::vector<std::string> FormatRestriction(const SRestriction* res)
{
    std::vector<std::string> lines;
    Node(res, 0, lines);
    return lines;
}

void DumpTags(const SPropTagArray* tags)
{
    if (LogEnabled(LOG_PROPERTIES)) LogLines(FormatTags(tags));
}

void DumpProps(ULONG count, const SPropValue* props, bool errorsOnly)
{
    if (LogEnabled(LOG_PROPERTIES)) LogLines(FormatProps(count, props, errorsOnly));
}

void DumpRestriction(const SRestriction* res)
{
    if (!LogEnabled(LOG_PROPERTIES)) return;
    // last is shared by every thread that dumps; the mutex guards both the comparison and the
    // update.
    static std::mutex lock;
    static std::vector<std::string> last;
    // The tree is formatted before the lock is taken, so the comparison is on the rendered text.
    // Two trees that print the same count as a repeat.
    std::vector<std::string> lines = FormatRestriction(res);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (lines == last) return;
        last = lines;
    }
    // Logging happens outside the lock, so the lock is held only for the comparison.
    LogLines(lines);
}

}  // namespace tsrx::host
