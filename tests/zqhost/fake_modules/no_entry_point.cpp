// A module that loads but exports no EffectMain: zqhost must refuse it by name.
extern "C" __attribute__((visibility("default"))) int NotTheEntryPoint() { return 0; }
