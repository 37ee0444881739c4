// Reads a Windows module the way the host does. Its resources come through LoadLibraryEx with
// LOAD_LIBRARY_AS_DATAFILE (nothing of the module runs): EnumResource* lists them, FindResource /
// LoadResource read the property list and the manifest, and the version API reads the version
// resource. A second, ordinary load resolves the entry point with GetProcAddress by name and by
// ordinal, and lists the export table of the loaded image.
#include <windows.h>

#include <cwchar>

#include "ostrel/wide_text.h"
#include "resources/property_list.h"
#include "tools/zqhost/module_files/module_file.h"
#include "tools/zqhost/module_files/module_info.h"
#include "tools/zqhost/module_files/pe_headers.h"

namespace zqhost {
namespace {

constexpr WORD kTypeVersion = 16;
constexpr WORD kTypeManifest = 24;

// The version resource's strings a host shows, in the order they are usually written.
constexpr const wchar_t* kVersionKeys[] = {
    L"CompanyName",     L"FileVersion",  L"InternalName",   L"LegalCopyright", L"OriginalFilename",
    L"FileDescription", L"ProductName",  L"ProductVersion", L"Build Number",   L"Comments",
    L"LegalTrademarks", L"PrivateBuild", L"SpecialBuild",
};

std::wstring Widen(const std::string& text) { return ostrel::WideFromUtf8(text); }

std::string Narrow(const wchar_t* text, std::size_t length) { return ostrel::Utf8FromWide({text, length}); }

// Takes the calling thread's last error, so it must follow the failed call before another one can
// replace it.
std::string Failure(const char* what) { return std::string(what) + " failed: error " + std::to_string(GetLastError()); }

// The module's full path, so that the loader opens exactly that file and never searches for it.
std::wstring FullPath(const std::wstring& path) {
    // Asked with no buffer, the call returns the size with the closing NUL; on success the second
    // returns the length without it. For C:\m.zqx that is 9, then 8.
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    // A length not below `needed` means the path no longer fits, as when the current folder
    // changed between the calls; the text is dropped and the path is used as given.
    full.resize(length < needed ? length : 0);
    return full.empty() ? path : full;
}

// A resource type or name as the enumeration gives it: a number or a text, copied because the
// enumeration's own pointers do not outlive its callback.
struct ResourceId {
    // Counts only while `text` is empty.
    WORD number = 0;
    std::wstring text;

    static ResourceId Of(LPCWSTR id) {
        // The system passes a numeric id inside the pointer itself, in its low 16 bits, so such a
        // value must not be read as text: 24 arrives as the address 24.
        if (IS_INTRESOURCE(id)) return {static_cast<WORD>(reinterpret_cast<ULONG_PTR>(id)), {}};
        return {0, id};
    }
    // May point into `text`, so the result is good only while this object lives unchanged.
    LPCWSTR get() const { return text.empty() ? MAKEINTRESOURCEW(number) : text.c_str(); }
    std::string Label() const { return text.empty() ? std::to_string(number) : Narrow(text.data(), text.size()); }
};

struct FoundResource {
    ResourceId type;
    ResourceId name;
    WORD language = 0;
};

// The list travels through the enumeration as an integer and is cast back here to the vector type
// the caller passed. Returning TRUE asks for the next item.
BOOL CALLBACK CollectType(HMODULE, LPWSTR type, LONG_PTR list) {
    reinterpret_cast<std::vector<ResourceId>*>(list)->push_back(ResourceId::Of(type));
    return TRUE;
}

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) {
    reinterpret_cast<std::vector<ResourceId>*>(list)->push_back(ResourceId::Of(name));
    return TRUE;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
    reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
    return TRUE;
}

// Walks types, then the names of each type, then the languages of each name, giving one entry for
// each combination. Each list is collected whole before the next level is asked for. A call that
// finds nothing leaves its list empty, so a module without resources gives an empty result.
std::vector<FoundResource> EnumerateResources(HMODULE module) {
    std::vector<FoundResource> found;
    std::vector<ResourceId> types;
    EnumResourceTypesW(module, CollectType, reinterpret_cast<LONG_PTR>(&types));
    for (const ResourceId& type : types) {
        std::vector<ResourceId> names;
        EnumResourceNamesW(module, type.get(), CollectName, reinterpret_cast<LONG_PTR>(&names));
        for (const ResourceId& name : names) {
            std::vector<WORD> languages;
            EnumResourceLanguagesW(module, type.get(), name.get(), CollectLanguage,
                                   reinterpret_cast<LONG_PTR>(&languages));
            for (WORD language : languages) found.push_back({type, name, language});
        }
    }
    return found;
}

std::string TypeLabel(const ResourceId& type) {
    if (!type.text.empty()) return type.Label();
    if (type.number == kTypeVersion) return "16 (version)";
    if (type.number == kTypeManifest) return "24 (manifest)";
    return type.Label();
}

// Looks up by language as well, since the same type and name can have a different size in each
// language. Gives 0 when the lookup fails.
DWORD ResourceSize(HMODULE module, const FoundResource& resource) {
    HRSRC found = FindResourceExW(module, resource.type.get(), resource.name.get(), resource.language);
    return found != nullptr ? SizeofResource(module, found) : 0;
}

// Copies the bytes out, since the locked pointer reaches into the module and dies with
// FreeLibrary. No language is asked for, so the system picks one when there are several. The
// arguments go name first, type second, as in FindResource.
std::optional<std::vector<std::uint8_t>> LoadResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr) return std::nullopt;
    const DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) return std::nullopt;
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    return std::vector<std::uint8_t>(first, first + size);
}

const std::string kPropertyListSource =
    "resource " + std::string(zq::pipl::kResourceType) + " " + std::to_string(zq::pipl::kResourceId);
const std::string kNoPropertyList = "no " + kPropertyListSource + ": the module carries no property list";

std::optional<std::vector<std::uint8_t>> LoadPropertyList(HMODULE module) {
    const std::wstring type = Widen(std::string(zq::pipl::kResourceType));
    return LoadResourceBytes(module, MAKEINTRESOURCEW(zq::pipl::kResourceId), type.c_str());
}

// Takes the first manifest listed and stops there, even when its bytes cannot be loaded; a module
// without one leaves the field empty and adds no problem.
void ReadManifest(HMODULE module, const std::vector<FoundResource>& resources, ModuleInfo& info) {
    for (const FoundResource& resource : resources) {
        if (!resource.type.text.empty() || resource.type.number != kTypeManifest) continue;
        if (auto bytes = LoadResourceBytes(module, resource.name.get(), resource.type.get())) {
            info.manifest.emplace(bytes->begin(), bytes->end());
        }
        return;
    }
}

// The property list, the resource list and the manifest, from a data-file load of the module.
void ReadResources(const std::wstring& path, ModuleInfo& info) {
    // A data-file handle serves the resource calls only; exports need the separate load in
    // ReadExports.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        info.problems.push_back(Failure("LoadLibraryEx as a data file"));
        return;
    }
    const std::vector<FoundResource> resources = EnumerateResources(module);
    for (const FoundResource& resource : resources) {
        info.resources.push_back({TypeLabel(resource.type), resource.name.Label(), std::to_string(resource.language),
                                  ResourceSize(module, resource)});
    }
    info.propertyListSource = kPropertyListSource;
    // Must be filled before ReadExports, where EntryPointToResolve takes the entry point name from
    // it.
    info.propertyList = LoadPropertyList(module);
    if (!info.propertyList) info.problems.push_back(kNoPropertyList);
    ReadManifest(module, resources, info);
    // By now sizes, ids and bytes are copies, so nothing in `info` points into the module.
    FreeLibrary(module);
}

std::optional<std::wstring> QueryText(const std::vector<BYTE>& block, const std::wstring& query) {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || value == nullptr) return std::nullopt;
    const auto* text = static_cast<const wchar_t*>(value);
    // For a string the length counts characters and may include the closing NUL; wcsnlen stops at
    // the NUL or at the length, whichever comes first.
    return std::wstring(text, wcsnlen(text, length));
}

void ReadFixedPart(const std::vector<BYTE>& block, VersionResource& version) {
    void* value = nullptr;
    UINT length = 0;
    // The value points into `block`. A shorter one is refused, as its fields would be read past
    // the end; the version then keeps its zeros.
    if (!VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Each 32-bit half holds two numbers, the high word first: 0x00010002 and 0x00030004 give
    // 1.2.3.4.
    version.fileVersion = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
    version.productVersion = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                              HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
    version.flagsMask = fixed->dwFileFlagsMask;
    version.flags = fixed->dwFileFlags;
    version.fileOs = fixed->dwFileOS;
    version.fileType = fixed->dwFileType;
    version.fileSubtype = fixed->dwFileSubtype;
    version.fileDate = (std::uint64_t{fixed->dwFileDateMS} << 32) | fixed->dwFileDateLS;
}

void ReadTranslations(const std::vector<BYTE>& block, VersionResource& version) {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length)) return;
    const auto* words = static_cast<const WORD*>(value);
    // The length is in bytes and each pair takes two words: 8 bytes are 4 words, read at i = 0 and
    // 2. An odd word at the end is left out.
    for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2) version.translations.emplace_back(words[i], words[i + 1]);
}

// The strings of the first translation's block.
void ReadStrings(const std::vector<BYTE>& block, VersionResource& version) {
    if (version.translations.empty()) return;
    wchar_t name[16];
    // Language and code page as four hex digits each: 1033 and 1200 give 040904b0. Eight digits
    // and the NUL fit the 16 places.
    std::swprintf(name, 16, L"%04x%04x", version.translations.front().first, version.translations.front().second);
    version.stringBlock = Narrow(name, std::wcslen(name));
    for (const wchar_t* key : kVersionKeys) {
        const std::wstring query = L"\\StringFileInfo\\" + std::wstring(name) + L"\\" + key;
        if (auto text = QueryText(block, query)) {
            version.strings.emplace_back(Narrow(key, std::wcslen(key)), Narrow(text->data(), text->size()));
        }
    }
}

// The translations are read before the strings because ReadStrings names its block after the first
// of them. A missing part leaves its fields at their defaults, and the version is still stored.
void ReadVersion(const std::wstring& path, ModuleInfo& info) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        info.problems.push_back("no version resource (" + Failure("GetFileVersionInfoSize") + ")");
        return;
    }
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        info.problems.push_back(Failure("GetFileVersionInfo"));
        return;
    }
    VersionResource version;
    ReadFixedPart(block, version);
    ReadTranslations(block, version);
    ReadStrings(block, version);
    info.version = std::move(version);
}

// The export table of the loaded image. The loader has checked the image; the reads stay inside
// its stated size all the same.
void ReadExportTable(HMODULE image, ModuleInfo& info) {
    // The handle of an ordinarily loaded module is the address of its image, so an RVA is added to
    // it directly. A data-file handle would not do here.
    const auto* base = reinterpret_cast<const BYTE*>(image);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const DWORD imageSize = nt->OptionalHeader.SizeOfImage;
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // The size is tested before the subtraction, which would otherwise wrap for an image smaller
    // than the directory.
    if (directory.VirtualAddress == 0 || imageSize < sizeof(IMAGE_EXPORT_DIRECTORY) ||
        directory.VirtualAddress > imageSize - sizeof(IMAGE_EXPORT_DIRECTORY)) {
        info.problems.push_back("the module has no export table");
        return;
    }
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    auto textAt = [&](DWORD rva) {
        if (rva == 0 || rva >= imageSize) return std::string("(none)");
        const auto* text = reinterpret_cast<const char*>(base + rva);
        return std::string(text, strnlen(text, imageSize - rva));
    };
    info.exportTableName = textAt(exports->Name);
    // Added up in 64 bits: 0x40000000 names of 4 bytes are 2^32, which would become 0 in 32 bits
    // and pass the check.
    const std::uint64_t namesEnd = std::uint64_t{exports->NumberOfNames} * 4 + exports->AddressOfNames;
    const std::uint64_t ordinalsEnd = std::uint64_t{exports->NumberOfNames} * 2 + exports->AddressOfNameOrdinals;
    if (namesEnd > imageSize || ordinalsEnd > imageSize) {
        info.problems.push_back("the export table's name list lies outside the image");
        return;
    }
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        // The table holds indexes counted from Base: Base 1 and index 4 give ordinal 5.
        info.exports.push_back({textAt(names[i]), exports->Base + ordinals[i]});
    }
    // Functions exported by ordinal alone do not reach `exports`; a difference in the counts is
    // told here instead.
    if (exports->NumberOfFunctions != exports->NumberOfNames) {
        info.problems.push_back(std::to_string(exports->NumberOfFunctions) + " exported functions, " +
                                std::to_string(exports->NumberOfNames) + " of them by name");
    }
}

// Needs the list ReadExportTable fills; 0 stands for a name that is not in it.
std::uint32_t OrdinalOf(const ModuleInfo& info, const std::string& name) {
    for (const ExportedSymbol& symbol : info.exports) {
        if (symbol.name == name) return symbol.ordinal;
    }
    return 0;
}

void ResolveEntryPoint(HMODULE image, const std::string& name, ModuleInfo& info) {
    const FARPROC byName = GetProcAddress(image, name.c_str());
    info.entryPointChecks.push_back(name + " by name: " + (byName != nullptr ? "resolved" : "not found"));
    const std::uint32_t ordinal = OrdinalOf(info, name);
    // An ordinal is passed in the low 16 bits of a pointer, so a larger one would be cut to
    // another number.
    if (ordinal == 0 || ordinal > 0xFFFF) {
        info.entryPointChecks.push_back(name + " by ordinal: the export table gives it no ordinal");
        return;
    }
    const FARPROC byOrdinal = GetProcAddress(image, MAKEINTRESOURCEA(ordinal));
    const std::string how = byOrdinal == nullptr  ? "not found"
                            : byOrdinal == byName ? "resolved, the same address as by name"
                                                  : "resolved, a different address from the one by name";
    info.entryPointChecks.push_back(name + " by ordinal " + std::to_string(ordinal) + ": " + how);
    // Resolved means that both ways lead to one address; when the ordinal check is skipped above,
    // the flag stays false even if the name was found.
    info.entryPointResolved = byName != nullptr && byOrdinal == byName;
}

// An ordinary load, with the module's own folder searched first for the libraries it imports.
void ReadExports(const std::wstring& path, ModuleInfo& info) {
    // Unlike the data-file load, this one brings in the module's imports and runs its DllMain.
    HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (image == nullptr) {
        info.problems.push_back(Failure("LoadLibrary") + "; exports not read");
        return;
    }
    ReadExportTable(image, info);
    ResolveEntryPoint(image, EntryPointToResolve(info), info);
    FreeLibrary(image);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadPropertyList(const std::string& path, std::string& problem) {
    HMODULE module = LoadLibraryExW(FullPath(Widen(path)).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        problem = Failure("LoadLibraryEx as a data file");
        return std::nullopt;
    }
    auto bytes = LoadPropertyList(module);
    FreeLibrary(module);
    if (!bytes) problem = kNoPropertyList;
    return bytes;
}

// The headers are judged from the bytes in `file`; everything after them is read by path through
// the system. An unreadable header ends the work early, and only a DLL gets the ordinary load.
void ReadModuleFile(const std::vector<std::uint8_t>& file, ModuleInfo& info) {
    const PeHeaders headers = ReadPeHeaders(file);
    info.format = DescribePeHeaders(headers);
    if (!headers.error.empty()) {
        info.problems.push_back(headers.error);
        return;
    }
    info.kind = ModuleFormat::Pe;
    // No error dialog for a library the module imports and the loader cannot find.
    DWORD previousMode = 0;
    // Set for this thread only and put back at the end, so other threads keep their mode.
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    const std::wstring full = FullPath(Widen(info.path));
    ReadResources(full, info);
    ReadVersion(full, info);
    if ((headers.characteristics & kPeCharacteristicDll) != 0) ReadExports(full, info);
    SetThreadErrorMode(previousMode, nullptr);
}

}  // namespace zqhost
