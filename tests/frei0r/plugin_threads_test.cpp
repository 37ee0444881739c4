// The frei0r plug-in under MLT's kinds of concurrency: several instances rendering at once on
// several threads, one instance rendering horizontal slices of a frame on several threads at
// once, and render calls from a thread whose stack is far too small for the effect's rows.
#include <gtest/gtest.h>
#include <pthread.h>

#include <latch>
#include <thread>
#include <vector>

#include "tests/frei0r/frame_support.h"
#include "tests/frei0r/frei0r_plugin.h"

namespace {

using zqhost::KeyMethod;
using zqtest::BgraFrame;
using zqtest::Frei0rInstance;
using zqtest::Frei0rPlugin;

constexpr int kThreads = 4;
constexpr int kFramesPerThread = 6;

struct Job {
    const char* method;
    bool reverse;
    std::vector<BgraFrame> plates;
    std::vector<BgraFrame> mattes;
    std::vector<BgraFrame> expected;
    std::vector<BgraFrame> keyed;
};

Job MakeJob(int thread, std::int32_t width, std::int32_t height) {
    Job job{thread % 2 == 0 ? "alpha" : "luma", thread / 2 == 1, {}, {}, {}, {}};
    const KeyMethod method = thread % 2 == 0 ? KeyMethod::Alpha : KeyMethod::Luma;
    for (int f = 0; f < kFramesPerThread; ++f) {
        const auto seed = static_cast<std::uint32_t>(100 * thread + 2 * f);
        job.plates.push_back(zqtest::NoiseFrame(width, height, seed));
        job.mattes.push_back(zqtest::NoiseFrame(width, height, seed + 1));
        job.expected.push_back(
            zqtest::KeyedByZqhost(zqtest::ModulePath(), job.plates.back(), job.mattes.back(), method, job.reverse));
    }
    return job;
}

// Each thread has an instance of its own, as MLT gives each of its render threads; all start
// together and key different frames with different settings.
TEST(Frei0rThreads, InstancesOnSeveralThreadsAtOnceKeyAsOneAtATime) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const std::int32_t width = 96;
    const std::int32_t height = 40;
    std::vector<Job> jobs;
    for (int t = 0; t < kThreads; ++t) jobs.push_back(MakeJob(t, width, height));

    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (Job& job : jobs) {
        threads.emplace_back([&plugin, &job, &start, width, height] {
            const Frei0rInstance instance(plugin, width, height);
            instance.SetMethod(job.method);
            instance.SetReverse(job.reverse ? 1.0 : 0.0);
            start.arrive_and_wait();
            for (int f = 0; f < kFramesPerThread; ++f) {
                BgraFrame output(width, height);
                instance.Update2(0.04 * f, job.plates[f].pixels, job.mattes[f].pixels.data(), output.pixels);
                job.keyed.push_back(std::move(output));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int f = 0; f < kFramesPerThread; ++f) {
            EXPECT_EQ(zqtest::FirstDifference(jobs[t].keyed[f], jobs[t].expected[f]), "")
                << "thread " << t << " frame " << f;
        }
    }
}

// MLT's sliced rendering: one instance made for the slice height, called from several threads at
// once, each with its own band of rows of the same frames.
TEST(Frei0rThreads, OneInstanceKeyingSlicesOnSeveralThreadsKeysTheWholeFrame) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const std::int32_t width = 64;
    const std::int32_t sliceHeight = 12;
    const std::int32_t height = sliceHeight * kThreads;
    const BgraFrame plate = zqtest::NoiseFrame(width, height, 31);
    const BgraFrame matte = zqtest::NoiseFrame(width, height, 32);
    const BgraFrame expected = zqtest::KeyedByZqhost(zqtest::ModulePath(), plate, matte, KeyMethod::Luma, true);

    const Frei0rInstance instance(plugin, width, sliceHeight);
    instance.SetMethod("luma");
    instance.SetReverse(1.0);
    BgraFrame keyed(width, height);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int s = 0; s < kThreads; ++s) {
        threads.emplace_back([&, s] {
            const std::size_t offset = static_cast<std::size_t>(s) * sliceHeight * width;
            start.arrive_and_wait();
            plugin.update2(instance.get(), 0.0, plate.pixels.data() + offset, matte.pixels.data() + offset, nullptr,
                           keyed.pixels.data() + offset);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(zqtest::FirstDifference(keyed, expected), "");
}

struct SmallStackCall {
    const Frei0rPlugin* plugin;
    f0r_instance_t instance;
    const BgraFrame* plate;
    const BgraFrame* matte;
    BgraFrame* output;
};

void* CallUpdate(void* argument) {
    const auto* call = static_cast<const SmallStackCall*>(argument);
    call->plugin->update2(call->instance, 0.0, call->plate->pixels.data(), call->matte->pixels.data(), nullptr,
                          call->output->pixels.data());
    return nullptr;
}

// 1080p rows need four scratch rows of 30 KiB each; a caller with a 64 KiB stack would overflow
// if the effect ran on it.
TEST(Frei0rThreads, RendersFromAThreadWithASmallStack) {
    const Frei0rPlugin plugin(zqtest::PluginPath());
    const std::int32_t width = 1920;
    const std::int32_t height = 4;
    const BgraFrame plate = zqtest::NoiseFrame(width, height, 41);
    const BgraFrame matte = zqtest::NoiseFrame(width, height, 42);
    const BgraFrame expected = zqtest::KeyedByZqhost(zqtest::ModulePath(), plate, matte, KeyMethod::Alpha, false);
    const Frei0rInstance instance(plugin, width, height);
    BgraFrame keyed(width, height);
    SmallStackCall call{&plugin, instance.get(), &plate, &matte, &keyed};

    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, CallUpdate, &call), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(zqtest::FirstDifference(keyed, expected), "");
}

}  // namespace
