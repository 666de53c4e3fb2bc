// tsrx convert: the usage of every conversion verb and the table that
// sends each verb to the file that runs it.
#include <cstddef>
#include <cstdio>

#include "tools/tsrx/Command.h"
#include "tools/tsrx/ConvertCalendar.h"
#include "tools/tsrx/ConvertFreeBusy.h"
#include "tools/tsrx/ConvertMail.h"
#include "tools/tsrx/ConvertRecur.h"
#include "tools/tsrx/ConvertTaskNote.h"
#include "tools/tsrx/ConvertTnef.h"

namespace tsrx::tool {

namespace {

// Declared ahead because kConvert names RunConvert before its definition.
int RunConvert(const Args& args);

// Its usage text is printed for --help by RunConvert and after every usage error that names
// convert.
const Command kConvert{
    "convert", "show what mail, TNEF, groupware items, RTF or a recurrence blob convert to",
    "Usage: tsrx convert mime2mapi FILE.eml [--json]\n"
    "       tsrx convert mapi2mime FILE.json\n"
    "       tsrx convert roundtrip FILE.eml [--mime]\n"
    "       tsrx convert rtf FILE\n"
    "       tsrx convert recur [--json] BLOB-HEX\n"
    "       tsrx convert tnef FILE.dat [--json]\n"
    "       tsrx convert ical2mapi FILE.ics [--json]\n"
    "       tsrx convert mapi2ical FILE.json\n"
    "       tsrx convert vcf2mapi FILE.vcf [--json]\n"
    "       tsrx convert mapi2vcf FILE.json\n"
    "       tsrx convert todo2mapi FILE.ics [--json]\n"
    "       tsrx convert mapi2todo FILE.json\n"
    "       tsrx convert note2mapi FILE.eml [--json]\n"
    "       tsrx convert mapi2note FILE.json\n"
    "       tsrx convert vfb2json FILE.vfb\n"
    "       tsrx convert json2vfb FILE.json\n\n"
    "mime2mapi converts the message in FILE.eml into a MAPI message in memory and\n"
    "prints it as a MAPI inspector shows it: its properties by name with their\n"
    "values, named properties by property set and name or id, the recipients,\n"
    "the attachments with their sizes, and embedded messages nested inside\n"
    "their attachments. --json prints the same as one JSON object.\n\n"
    "mapi2mime reads a message in the JSON form that mime2mapi --json prints,\n"
    "builds it in memory and prints it as MIME. Values that form does not hold\n"
    "whole (binaries over 64 bytes, texts cut at 2048 bytes) are left out and\n"
    "counted on stderr.\n\n"
    "roundtrip converts FILE.eml into a MAPI message, writes that back as MIME,\n"
    "converts the result again and prints every property, recipient or\n"
    "attachment property that differs between the two MAPI messages: \"-\" for\n"
    "the first reading, \"+\" for the second. The raw header block, the search\n"
    "key and the stored RTF differ by design and are not compared. --mime also\n"
    "prints the MIME that was written. The exit status is 0 when nothing\n"
    "changed, 1 when something did or a conversion failed.\n\n"
    "rtf reads FILE as the stored form of an RTF body (PR_RTF_COMPRESSED,\n"
    "compressed or not), checks it and prints the RTF.\n\n"
    "recur reads a recurrence blob (the appointment recurrence pattern, as\n"
    "hexadecimal digits) and shows each field, the exceptions, the iCalendar\n"
    "lines the blob converts to and its first ten occurrences. Times are the\n"
    "item's local times. --json prints the same as one JSON object.\n\n"
    "tnef reads FILE.dat as a TNEF stream (winmail.dat) and prints the message\n"
    "inside as mime2mapi does: its properties, recipients and attachments.\n\n"
    "ical2mapi converts each event of FILE.ics (a series with its moved\n"
    "occurrences is one item) into a MAPI appointment or meeting message and\n"
    "prints it as mime2mapi does; --json prints every value whole, one JSON\n"
    "object per item in a JSON array.\n\n"
    "mapi2ical reads that JSON, builds the messages and prints each as an\n"
    "iCalendar object.\n\n"
    "vcf2mapi and mapi2vcf do the same for the first vCard of FILE.vcf and a\n"
    "MAPI contact, todo2mapi and mapi2todo for the task (VTODO) of FILE.ics and\n"
    "a MAPI task, and note2mapi and mapi2note for a note's MIME message (its\n"
    "colour and size in X-Note-Color, X-Note-Width and X-Note-Length) and a MAPI\n"
    "note.\n\n"
    "vfb2json prints the free/busy data of FILE.vfb (a VFREEBUSY, as published\n"
    "for a user) as one JSON object: organizer, range and blocks in order;\n"
    "json2vfb writes that JSON back as a published VFREEBUSY, leaving out free\n"
    "blocks and those that overlap an earlier one.\n",
    RunConvert};
// Constructed during static initialization, so convert is in Commands() before main runs.
const CommandRegistrar kRegistrar(kConvert);

// Each verb with the arguments it takes (the verb included; 0: no upper
// bound); a verb checks the rest of its arguments itself.
struct Verb {
    const char* name;
    // Smallest argument count, counting the verb itself.
    size_t fewest;
    // Largest argument count; 0 accepts any count.
    size_t most;
    // Several verbs share one handler, which tells them apart by args[0].
    int (*run)(const Command& convert, const Args& args);
};

// Example: mapi2mime with bounds {2,2} accepts "mapi2mime a.json" only. The ical2mapi bounds {1,0}
// let a lone "ical2mapi" reach ConvertCalendar, which then reports its own expected shapes.
constexpr Verb kVerbs[] = {
    {"mime2mapi", 2, 0, ConvertMimeToMapi}, {"mapi2mime", 2, 2, ConvertMapiToMime},
    {"roundtrip", 2, 0, ConvertRoundTrip},  {"rtf", 2, 2, ConvertRtf},
    {"recur", 1, 0, ConvertRecur},          {"tnef", 1, 0, ConvertTnef},
    {"ical2mapi", 1, 0, ConvertCalendar},   {"mapi2ical", 1, 0, ConvertCalendar},
    {"vcf2mapi", 1, 0, ConvertCalendar},    {"mapi2vcf", 1, 0, ConvertCalendar},
    {"todo2mapi", 1, 0, ConvertTask},       {"mapi2todo", 1, 0, ConvertTask},
    {"note2mapi", 1, 0, ConvertNote},       {"mapi2note", 1, 0, ConvertNote},
    {"vfb2json", 1, 0, ConvertFreeBusy},    {"json2vfb", 1, 0, ConvertFreeBusy},
};

// A --help or -h anywhere in args, even after a file name, prints the usage and succeeds before
// any verb is checked.
int RunConvert(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kConvert.usage, stdout);
        return kExitOk;
    }
    // The first entry whose name equals args[0] and whose bounds admit the argument count runs.
    // Names are unique, so the order of kVerbs does not change the result.
    for (const Verb& verb : kVerbs)
        if (!args.empty() && args[0] == verb.name && args.size() >= verb.fewest &&
            (verb.most == 0 || args.size() <= verb.most))
            return verb.run(kConvert, args);
    // Reached on empty args, an unknown verb, or a known verb with too few or too many arguments.
    return UsageError(kConvert, "expected 'mime2mapi FILE.eml [--json]', 'mapi2mime FILE.json', "
                                "'roundtrip FILE.eml [--mime]', 'rtf FILE', 'recur BLOB-HEX', "
                                "'tnef FILE.dat', 'ical2mapi FILE.ics', 'mapi2ical FILE.json', "
                                "'vcf2mapi FILE.vcf', 'mapi2vcf FILE.json', 'todo2mapi FILE.ics', "
                                "'mapi2todo FILE.json', 'note2mapi FILE.eml', "
                                "'mapi2note FILE.json', 'vfb2json FILE.vfb' or "
                                "'json2vfb FILE.json'");
}

}  // namespace

}  // namespace tsrx::tool
