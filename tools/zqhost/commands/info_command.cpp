// zqhost info MODULE: what a module declares, read the way a host reads it, as readable tables.
#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zqhost/commands/arguments.h"
#include "tools/zqhost/commands/commands.h"
#include "tools/zqhost/commands/exit_codes.h"
#include "tools/zqhost/module_files/module_info.h"
#include "tools/zqhost/module_files/property_list.h"

namespace zqhost {
namespace {

constexpr char kUsage[] =
    "usage: zqhost info MODULE\n"
    "\n"
    "Shows what an effect module declares, read the way the host reads it: its format, its\n"
    "exports and how the entry point resolves, its resources, the property list decoded property\n"
    "by property, and on Windows the version resource and the manifest. The module's code is not\n"
    "run beyond loading it.\n"
    "\n"
    "exit codes: 0 the module carries a well-formed property list and the entry point it names\n"
    "            resolves; 1 the file cannot be read; 2 wrong command line; 3 it is no module of\n"
    "            this system, carries no property list, or its entry point does not resolve;\n"
    "            70 a fault of zqhost itself\n";

using Row = std::vector<std::string>;

// Columns padded to their widest cell, two spaces apart, each line indented by `indent`.
void PrintTable(const std::vector<Row>& rows, const char* indent) {
    // Two passes: the first finds the widest cell of each column, counted in bytes, and the second
    // prints with those widths.
    std::vector<std::size_t> widths;
    for (const Row& row : rows) {
        // Rows may differ in length. The list of widths only grows, and a column seen for the
        // first time starts at width 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const Row& row : rows) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell of a row gets no padding, so lines do not end in blanks. In a column 7
            // wide, the cell "-" is followed by 7 - 1 + 2 = 8 blanks.
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

// Hands the characters to EscapeText as raw bytes. The span only borrows the text, which has to
// live until the call returns.
std::string Escaped(const std::string& text, bool inQuotes = false) {
    return EscapeText(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), inQuotes);
}

std::string Dotted(const std::array<std::uint16_t, 4>& parts) {
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

// Prints the exported names and then how the entry point was looked up. ELF modules have no export
// table with a module name in it, so their heading leaves that out.
void PrintExports(const ModuleInfo& info) {
    if (info.kind == ModuleFormat::Elf) {
        std::printf("\nExports (defined dynamic symbols)\n");
    } else {
        std::printf("\nExports (the export table names the module \"%s\")\n",
                    Escaped(info.exportTableName, true).c_str());
    }
    std::vector<Row> rows = {{"ordinal", "name"}};
    for (const ExportedSymbol& symbol : info.exports) {
        // Ordinal 0 stands for a symbol without an ordinal and is shown as "-".
        rows.push_back({symbol.ordinal == 0 ? "-" : std::to_string(symbol.ordinal), Escaped(symbol.name)});
    }
    PrintTable(rows, "  ");
    std::printf("\nEntry point\n");
    for (const std::string& line : info.entryPointChecks) std::printf("  %s\n", Escaped(line).c_str());
    // This line appears only when there are no check lines at all. The exit code does not depend
    // on it: RunInfo asks entryPointResolved.
    if (info.entryPointChecks.empty()) std::printf("  not resolved\n");
}

// An empty name or language is shown as "-", so that the columns after it still line up visibly. A
// module with no resources still gets the heading row.
void PrintResources(const ModuleInfo& info) {
    std::printf(info.kind == ModuleFormat::Elf ? "\nSections carrying declarations\n" : "\nResources\n");
    std::vector<Row> rows = {{"type", "name", "language", "bytes"}};
    for (const ResourceEntry& resource : info.resources) {
        rows.push_back({Escaped(resource.type), resource.name.empty() ? "-" : Escaped(resource.name),
                        resource.language.empty() ? "-" : resource.language, std::to_string(resource.size)});
    }
    PrintTable(rows, "  ");
}

// Three zero bytes of fill show as "3"; if one of them is not zero, the cell reads "3 (not zero)",
// and PrintPropertyList counts the list as malformed.
std::string FillCell(const DecodedProperty& property) {
    return std::to_string(property.fillBytes) + (property.fillIsZero ? "" : " (not zero)");
}

// Returns true when the list is well-formed, every property included.
bool PrintPropertyList(const ModuleInfo& info) {
    if (!info.propertyList) {
        std::printf("\nProperty list: none\n");
        return false;
    }
    // Decoding does not stop the report when the list is damaged: the error is kept in the result,
    // and the properties that were decoded are still printed.
    const DecodedPropertyList list = DecodePropertyList(*info.propertyList);
    std::printf("\nProperty list (%s: %zu bytes, version %u, reserved %u, %u properties, ends at %zu)\n",
                info.propertyListSource.c_str(), info.propertyList->size(), static_cast<unsigned>(list.version),
                static_cast<unsigned>(list.reserved), static_cast<unsigned>(list.count), list.end);
    std::vector<Row> rows = {{"#", "offset", "vendor", "key", "id", "length", "fill", "value"}};
    bool wellFormed = list.error.empty();
    for (std::size_t i = 0; i < list.properties.size(); ++i) {
        const DecodedProperty& p = list.properties[i];
        std::string value = p.value;
        // The problem is added to the value instead of replacing it, so the reader sees both what
        // was decoded and what is wrong with it.
        if (!p.problem.empty()) value += "  [" + p.problem + "]";
        // Once false, this stays false, while the loop goes on to list the remaining properties.
        // Non-zero fill counts against the list even when the property reports no problem.
        wellFormed = wellFormed && p.problem.empty() && p.fillIsZero;
        rows.push_back({std::to_string(i + 1), std::to_string(p.offset), p.vendor, p.key, std::to_string(p.id),
                        std::to_string(p.length), FillCell(p), value});
    }
    PrintTable(rows, "  ");
    // An error of the list as a whole comes after the table, below the properties that were
    // decoded.
    if (!list.error.empty()) std::printf("  malformed: %s\n", list.error.c_str());
    return wellFormed;
}

// Prints the fixed fields and translations in one table, then the strings in a second one. A
// module without a version resource gets one line saying so, which does not affect the exit code.
void PrintVersion(const ModuleInfo& info) {
    if (!info.version) {
        std::printf(info.kind == ModuleFormat::Elf ? "\nVersion resource: none (Linux modules carry none)\n"
                                                   : "\nVersion resource: none\n");
        return;
    }
    const VersionResource& v = *info.version;
    std::printf("\nVersion resource\n");
    std::vector<Row> rows = {
        {"file version", Dotted(v.fileVersion)},
        {"product version", Dotted(v.productVersion)},
        {"flags mask", Hex(v.flagsMask)},
        {"flags", Hex(v.flags)},
        {"file OS", Hex(v.fileOs)},
        {"file type", Hex(v.fileType)},
        {"file subtype", Hex(v.fileSubtype)},
        {"file date", std::to_string(v.fileDate)},
    };
    for (const auto& [language, codePage] : v.translations) {
        // Two 32-bit values need at most 2 + 8 + 3 + 10 characters and the terminator, 24 bytes in
        // all. Language 0x0409 with code page 1200 gives "0x0409 / 1200".
        char text[32];
        std::snprintf(text, sizeof text, "0x%04X / %u", static_cast<unsigned>(language),
                      static_cast<unsigned>(codePage));
        rows.push_back({"translation", text});
    }
    PrintTable(rows, "  ");
    // Without a string block there is no heading to print, so the report of the version ends here.
    if (v.stringBlock.empty()) return;
    std::printf("  strings (%s)\n", Escaped(v.stringBlock).c_str());
    // The rows are reused, so the fixed fields must go first or they would be printed again among
    // the strings.
    rows.clear();
    for (const auto& [key, value] : v.strings) rows.push_back({Escaped(key), Escaped(value)});
    PrintTable(rows, "    ");
}

// Prints the manifest line by line, so that each line can be escaped and indented on its own.
void PrintManifest(const ModuleInfo& info) {
    if (!info.manifest) {
        std::printf(info.kind == ModuleFormat::Elf ? "\nManifest: none (Linux modules carry none)\n"
                                                   : "\nManifest: none\n");
        return;
    }
    std::printf("\nManifest\n");
    std::size_t start = 0;
    const std::string& text = *info.manifest;
    // A final newline adds no empty line: for "a\n" start becomes 2, the size of the text, and the
    // loop ends. Blank lines inside the manifest are kept.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // A line that ended in CR LF still has its CR after the split at LF, so one is dropped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::printf("  %s\n", Escaped(line).c_str());
        start = end + 1;
    }
}

struct Options {
    std::string modulePath;
};

// The command takes no options of its own, so this handler and the next turn down every name they
// are given.
bool ApplyNoValue(std::string_view, const std::string&, Options&, std::string*) { return false; }

bool ApplyNoFlag(std::string_view, Options&) { return false; }

// The first word becomes the module. A second one is refused with both named in the message,
// rather than silently replacing the first.
bool ApplyWord(std::string_view word, Options& options, std::string* error) {
    if (!options.modulePath.empty()) {
        *error = "only one module at a time ('" + options.modulePath + "' and '" + std::string(word) + "')";
        return false;
    }
    options.modulePath = word;
    return true;
}

// An empty result means that the options are in order; an empty path counts as no module given.
std::string CheckOptions(const Options& options) { return options.modulePath.empty() ? "no MODULE given" : ""; }

constexpr CommandGrammar<Options> kGrammar{{}, ApplyNoValue, ApplyNoFlag, ApplyWord, CheckOptions};

}  // namespace

// Reads everything into one ModuleInfo first and then prints it section by section. Nothing is
// returned early for a damaged module: what could be read is shown, with the notes after it, and
// only then is the exit code chosen.
int RunInfo(int argc, char** argv) {
    const auto parsed = ParseArguments(std::span<char* const>(argv, static_cast<std::size_t>(argc)), kGrammar);
    if (!parsed.options) return AnswerWithoutOptions("info", parsed.help, parsed.error, kUsage);
    const ModuleInfo info = ReadModuleInfo(parsed.options->modulePath);
    std::printf("Module  %s\n", Escaped(info.path).c_str());
    std::printf("Format  %s\n", Escaped(info.format).c_str());
    bool declared = false;
    // A file of unknown format has no sections to show. It gets the two heading lines and the
    // notes, and declared stays false, so it cannot end in kExitOk.
    if (info.kind != ModuleFormat::Unknown) {
        PrintExports(info);
        PrintResources(info);
        declared = PrintPropertyList(info);
        PrintVersion(info);
        PrintManifest(info);
    }
    if (!info.problems.empty()) {
        std::printf("\nNotes\n");
        for (const std::string& problem : info.problems) std::printf("  %s\n", Escaped(problem).c_str());
    }
    std::fflush(stdout);
    // Asked first, because a file that could not be read also has nothing declared and would
    // otherwise be reported as kExitModuleError.
    if (!info.fileRead) return kExitFileError;
    return declared && info.entryPointResolved ? kExitOk : kExitModuleError;
}

}  // namespace zqhost
