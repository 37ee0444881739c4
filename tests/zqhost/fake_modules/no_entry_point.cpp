// A module that loads but exports no EffectMain: zqhost must refuse it by name.
#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" FAKE_EXPORT int NotTheEntryPoint() { return 0; }
