/*
 * Runs a callable to completion on a new thread whose stack size the caller chooses, while the
 * calling thread waits. The callable and whatever it throws travel in a Job in the caller's frame,
 * so RunWithStack can rethrow the exception where a direct call would have raised it. The Windows
 * and pthread branches each supply the same pair of functions.
 */
#include "ostrel/stack_thread.h"

#include <exception>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace ostrel {
namespace {

struct Job {
    const std::function<void()>* work;
    std::exception_ptr failure;
};

void RunJob(Job& job) {
    try {
        (*job.work)();
    } catch (...) {
        job.failure = std::current_exception();
    }
}

#if defined(_WIN32)

DWORD WINAPI ThreadMain(LPVOID argument) {
    RunJob(*static_cast<Job*>(argument));
    return 0;
}

void RunOnNewThread(Job& job, std::size_t stackBytes) {
    // The size is the reservation, not the initial commit: the thread gets the whole range.
    HANDLE thread = CreateThread(nullptr, stackBytes, ThreadMain, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        throw std::runtime_error("RunWithStack: CreateThread failed with error " + std::to_string(GetLastError()));
    }
    // The new thread uses the job in RunWithStack's frame, so returning before it ends would leave
    // it a dangling pointer. The wait also makes the failure readable without a lock.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

#else

void* ThreadMain(void* argument) {
    RunJob(*static_cast<Job*>(argument));
    return nullptr;
}

void RunOnNewThread(Job& job, std::size_t stackBytes) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        throw std::runtime_error("RunWithStack: pthread_attr_init failed");
    }
    // A refused size, such as one below the system's minimum, skips pthread_create and reaches the
    // throw below, after the attributes are destroyed.
    int result = pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread{};
    if (result == 0) {
        result = pthread_create(&thread, &attributes, ThreadMain, &job);
    }
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        throw std::runtime_error("RunWithStack: cannot start a thread with " + std::to_string(stackBytes) +
                                 " bytes of stack (error " + std::to_string(result) + ")");
    }
    pthread_join(thread, nullptr);
}

#endif

}  // namespace

void RunWithStack(const std::function<void()>& work, std::size_t stackBytes) {
    Job job{&work, nullptr};
    RunOnNewThread(job, stackBytes);
    if (job.failure) {
        std::rethrow_exception(job.failure);
    }
}

}  // namespace ostrel
