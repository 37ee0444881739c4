// Loads the Windows module as the host does, through LoadLibrary, and checks its one export: the
// address found by name and by ordinal 1 is the same, and EffectMain called through either answers
// 0 for the about command and for unknown selectors without touching a record or calling the host.
// It also runs one global setup and teardown, and loads a library without EffectMain. A plain
// program, not GoogleTest: it prints one line per check and exits non-zero on the first failure.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/effect_identity.h"
#include "ostrel/host.h"
#include "ostrel/module.h"
#include "ostrel/stack_thread.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// The folder this program was started from, where the build puts the module and the libraries.
std::string ProgramFolder() {
    std::vector<wchar_t> path(32768);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring folder(path.data(), length);
    folder.resize(folder.find_last_of(L"\\/") + 1);
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()), utf8.data(), bytes, nullptr,
                        nullptr);
    return utf8;
}

std::vector<unsigned char> BytesOf(const void* address, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(address);
    return {bytes, bytes + size};
}

struct Records {
    std::vector<unsigned char> context, response, params, output;
    bool operator==(const Records&) const = default;
};

Records Take(const ostrel::EffectInstance& instance, const zq::ImageBuffer& output) {
    return {BytesOf(&instance.context, sizeof instance.context), BytesOf(&instance.response, sizeof instance.response),
            BytesOf(&instance.params, sizeof instance.params), BytesOf(&output, sizeof output)};
}

void CheckSelectorDoesNothing(EffectMainFn entry, const char* how, std::int32_t selector) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    std::memset(instance.response.message, 'm', sizeof instance.response.message);
    zq::ImageBuffer output{};
    std::memset(&output, 0x5A, sizeof output);
    host.Prepare(instance);
    const Records before = Take(instance, output);
    const std::int32_t result = host.Call(entry, selector, instance, &output);
    const std::string what = std::string("EffectMain by ") + how + ", selector " + std::to_string(selector);
    Check(result == 0, what + " answers 0 (got " + std::to_string(result) + ")");
    Check(Take(instance, output) == before, what + " leaves every record byte as it was");
    Check(host.Calls().empty(), what + " makes no host call");
}

void CheckSetupAndTeardown(EffectMainFn entry) {
    ostrel::Host host;
    ostrel::EffectInstance instance = host.NewInstance();
    std::int32_t setup = -1;
    std::int32_t teardown = -1;
    ostrel::RunWithStack([&] {
        setup = host.Call(entry, zq::kCmdGlobalSetup, instance, nullptr);
        teardown = host.Call(entry, zq::kCmdGlobalTeardown, instance, nullptr);
    });
    Check(setup == 0 && instance.response.version == zq::kEffectVersion, "global setup answers 0 and the version");
    Check(teardown == 0 && host.OutstandingHandles() == 0 && host.OutstandingStringTables() == 0,
          "global teardown gives back the block and the string table");
}

void CheckLibraryWithoutEntryPoint(const std::string& path) {
    std::string message;
    try {
        ostrel::Module library(path);
    } catch (const ostrel::ModuleError& error) {
        message = error.what();
    }
    Check(message.find("does not export EffectMain") != std::string::npos && message.find(path) != std::string::npos,
          "a library without EffectMain is reported by name: " + message);
}

}  // namespace

int main() {
    const std::string folder = ProgramFolder();
    const std::string path = folder + zq::kModuleFileName;
    try {
        const ostrel::Module module(path);
        const EffectMainFn byName = module.entry();
        const auto byOrdinal = reinterpret_cast<EffectMainFn>(module.ExportByOrdinal(1));
        Check(byName != nullptr, "GetProcAddress finds EffectMain by name in " + path);
        Check(byOrdinal == byName, "ordinal 1 is EffectMain");
        Check(module.ExportByOrdinal(2) == nullptr, "there is no ordinal 2");
        for (const std::int32_t selector : {0, 2, 7, 12, -1, 0x7FFFFFFF}) {
            CheckSelectorDoesNothing(byName, "name", selector);
            if (byOrdinal != nullptr) CheckSelectorDoesNothing(byOrdinal, "ordinal", selector);
        }
        CheckSetupAndTeardown(byName);
    } catch (const std::exception& error) {
        Check(false, std::string("loading the module: ") + error.what());
    }
    CheckLibraryWithoutEntryPoint(folder + "Rastra.dll");
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
