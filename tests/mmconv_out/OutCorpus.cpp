/*
 * Generates a reproducible set of random OutPlan messages from a seed, and turns each one into a
 * MAPI message and into the list of leaf parts a MIME reader should find. MakeOutCorpus drives a
 * single std::mt19937 through MakeSpec, so the same count and seed give the same plans. Build
 * writes a plan into an OutMessage and recurses into the embedded plan. Leaves lists the text, the
 * HTML, the files and then the embedded plan's leaves, in the order Build adds them, with every
 * content shown in hex.
 */
#include "OutCorpus.h"

#include <random>

#include "mapi/mmconv/MMTags.h"

namespace tsrx::test {

namespace {

// Accented, non-Latin and symbol words sit beside plain ASCII, so subjects, bodies, names and file
// names carry multibyte UTF-8.
const char* const kWords[] = {"report", "Grüße", "numbers", "naïve", "plan",   "東京",
                              "x",      "déjà",  "meeting", "€",     "budget", "Ωmega"};
// Some names contain a comma or embedded double quotes, which an address header cannot carry
// unquoted.
const char* const kNames[] = {"Ann Example", "Doe, John", "Zoë Ünal", "Bob", "\"Quoted\" Name"};

// Joins count drawn words with single spaces and leaves no space at either end; a count of 3 might
// give "plan x budget".
std::string Words(std::mt19937& random, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? " " : "") + std::string(kWords[random() % std::size(kWords)]);
    return out;
}

OutPlan MakeSpec(std::mt19937& random, int depth)
{
    OutPlan plan;
    plan.subject = Words(random, 1 + static_cast<int>(random() % 12));
    for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i)
        plan.to.emplace_back(kNames[random() % std::size(kNames)],
                             "user" + std::to_string(random() % 100) + "@example.org");
    for (int line = 0, lines = 1 + static_cast<int>(random() % 5); line < lines; ++line) {
        std::string text = Words(random, 1 + static_cast<int>(random() % 40));
        // About one line in four gets "From here " in front and a trailing space, so bodies also
        // contain lines of that shape.
        if (random() % 4 == 0) text = "From here " + text + " ";
        plan.text += text + "\n";
    }
    // Half the plans get an HTML body. The rest stay plain text only, and Leaves then has no
    // text/html line.
    if (random() % 2) plan.html = "<html><body><p>" + Words(random, 20) + "</p></body></html>";
    for (int i = 0, n = static_cast<int>(random() % 3); i < n; ++i) {
        OutFile file;
        // The index suffix keeps file names distinct within a plan, because no word contains a
        // digit; "plan0" and "plan1" cannot collide.
        file.name = Words(random, 1) + std::to_string(i) + (random() % 2 ? ".bin" : ".txt");
        file.mimeTag = random() % 2 ? "application/octet-stream" : "image/png";
        // Contents run from 0 to 2999 random bytes, so a file may be empty and may hold any byte
        // value, zero included.
        const size_t size = random() % 3000;
        for (size_t b = 0; b < size; ++b)
            file.bytes += static_cast<char>(random());
        plan.files.push_back(std::move(file));
    }
    // Only a depth-0 plan can draw an embedded plan (about one time in four), and the inner plan
    // is made at depth 1, so nesting never goes deeper than one level.
    if (depth == 0 && random() % 4 == 0) {
        plan.embedded = std::make_shared<OutPlan>(MakeSpec(random, depth + 1));
        plan.embeddedName = plan.embedded->subject;
    }
    return plan;
}

std::string CrLf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Expects LF-only input, which OutPlan::text holds, and puts a CR before each LF.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// Writes two lowercase hex digits per byte, high nibble first; "\x01\xff" gives "01ff". Iterating
// as unsigned char keeps bytes above 0x7F from sign-extending in the shift.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void OutPlan::Build(OutMessage& message) const
{
    // The body is stored with CR LF line ends, while Leaves still reports the text with LF.
    message.Text(mmconv::kSubjectW, subject)
        .Text(mmconv::kSentRepresentingName, "Sender Person")
        .Text(mmconv::kSentRepresentingEmail, "sender@example.org")
        .Text(mmconv::kSentRepresentingAddrType, "SMTP")
        .Text(mmconv::kBodyW, CrLf(text));
    if (!html.empty()) message.Text(mmconv::kBodyHtml, html);
    for (const auto& [name, address] : to)
        message.Recipient(1, name, address);
    for (const OutFile& file : files)
        message.File(file.name, file.bytes, file.mimeTag);
    if (embedded) {
        // The inner plan is built into its own memory message first; Embedded then copies it into
        // the attachment.
        OutMessage inner;
        embedded->Build(inner);
        message.Embedded(embeddedName, inner);
    }
}

std::string OutPlan::Leaves() const
{
    // Text and HTML lines have an empty file-name field, hence the double bar. The plain-text line
    // is written for every plan.
    std::string out = "text/plain||" + Hex(text) + "\n";
    if (!html.empty()) out += "text/html||" + Hex(html) + "\n";
    for (const OutFile& file : files)
        out += file.mimeTag + "|" + file.name + "|" + Hex(file.bytes) + "\n";
    // The embedded plan's leaves come after this plan's files, matching the order in which Build
    // attaches them.
    if (embedded) out += embedded->Leaves();
    return out;
}

std::vector<OutPlan> MakeOutCorpus(size_t count, uint32_t seed)
{
    // One generator serves the whole corpus, and each plan consumes a varying number of draws, so
    // plan i depends on every plan made before it.
    std::mt19937 random(seed);
    std::vector<OutPlan> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(MakeSpec(random, 0));
    return out;
}

}  // namespace tsrx::test
