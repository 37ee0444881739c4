// Loading a module as the host does, and running work on a thread with a stack of a given size.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <stdexcept>
#include <thread>

#include "ostrel/module.h"
#include "ostrel/stack_thread.h"

namespace ostrel_test {
namespace {

#if defined(_WIN32)
// The system loader would find this library by its bare name, so a failure to load it shows that
// the search path was not used.
constexpr char kSystemLibrary[] = "kernel32.dll";
#else
constexpr char kSystemLibrary[] = "libc.so.6";
#endif

// Returns an empty string when the load succeeds, so the callers' searches for words in the
// message then fail. Exceptions of other types pass through to the test.
std::string LoadFailure(const std::string& path) {
    try {
        ostrel::Module module(path);
    } catch (const ostrel::ModuleError& error) {
        return error.what();
    }
    return "";
}

TEST(OstrelModule, TheEffectModuleGivesItsEntryPointByName) {
    ostrel::Module module(ZQ_MODULE_PATH);
    ASSERT_NE(module.entry(), nullptr);
    EXPECT_EQ(module.ExportByName("EffectMain"), reinterpret_cast<void*>(module.entry()));
    // A name that is not exported gives null rather than an exception; a module without
    // EffectMain, by contrast, cannot be constructed.
    EXPECT_EQ(module.ExportByName("GlobalSetup"), nullptr);
#if defined(_WIN32)
    EXPECT_EQ(module.ExportByOrdinal(1), reinterpret_cast<void*>(module.entry()));
    EXPECT_EQ(module.ExportByOrdinal(2), nullptr);
#else
    EXPECT_EQ(module.ExportByOrdinal(1), nullptr);  // ordinals are Windows's
#endif
    EXPECT_EQ(module.path(), ZQ_MODULE_PATH);
    // The entry is saved first because the module is moved from on the next line and should not be
    // asked afterwards.
    const EffectMainFn entry = module.entry();
    ostrel::Module moved = std::move(module);
    EXPECT_EQ(moved.entry(), entry);
}

TEST(OstrelModule, FailuresNameThePathAndWhatIsMissing) {
    struct Case {
        const char* name;
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {"missing file", std::string(ZQ_SOURCE_DIR) + "/no-such-module.zqx", "cannot load module"},
        {"library without EffectMain", RASTRA_LIBRARY_PATH, "does not export EffectMain"},
        // A bare name is the file in the working folder, never one found on the library path.
        {"bare name of a system library", kSystemLibrary, "cannot load module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = LoadFailure(c.path);
        // The quotes are part of the search, so the message must give the path exactly as it was
        // passed, with nothing added in front or behind.
        EXPECT_NE(message.find("'" + c.path + "'"), std::string::npos) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

std::size_t StackOfThisThread() {
#if defined(_WIN32)
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    // The limits span the whole stack reserved for the thread, not the part in use so far.
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
#else
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    // pthread_getattr_np initialised the attributes and may have allocated memory for them, so
    // they are destroyed after the size is read.
    pthread_attr_destroy(&attributes);
    return size;
#endif
}

TEST(OstrelStackThread, WorkRunsOnAThreadWithTheStackAskedFor) {
    for (const std::size_t asked : {std::size_t{4} << 20, ostrel::kRenderStackBytes, std::size_t{32} << 20}) {
        std::size_t stack = 0;
        std::thread::id worker;
        ostrel::RunWithStack(
            [&] {
                // The size is read inside the work, because a thread can ask only about its own
                // stack here.
                stack = StackOfThisThread();
                worker = std::this_thread::get_id();
            },
            asked);
        // The system may round a stack up, so a larger one passes. The zero set above fails this
        // check if the work never ran.
        EXPECT_GE(stack, asked);
        EXPECT_NE(worker, std::this_thread::get_id());
    }
}

TEST(OstrelStackThread, AnExceptionOfTheWorkComesBackToTheCaller) {
    // An exception that leaves a plain std::thread function ends the program, so it has to be
    // carried over to the caller, and with its own type.
    EXPECT_THROW(ostrel::RunWithStack([] { throw std::domain_error("from the worker"); }), std::domain_error);
}

}  // namespace
}  // namespace ostrel_test
