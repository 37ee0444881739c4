// The two halves of the frei0r plug-in and the table that joins them.
//
// zadir_ozere_zod.so, the file in the host's frei0r folder, needs nothing but the C and C++
// runtimes, so that a host can always load it: it declares the plug-in and its parameters itself
// and, when the host makes its first instance, loads the keyer, zadir-ozere-zod-keyer.so, from
// its own folder (the build tree) or from the installed tree's private folder beside it. The
// keyer lies beside the effect module and the imaging library the host stand-in calls, which it
// finds through its RUNPATH ($ORIGIN). When the keyer or the module is missing, the plug-in says
// so once on standard error, naming where it looked, and makes no instance, so that no frame is
// passed on as if it had been keyed: GStreamer then registers no element, and MLT fails the
// frame (MLT 7.12 hands on the plate it had converted for the plug-in, red and blue exchanged).
//
// The keyer exports one C function, which returns the table of the frei0r calls it serves; it
// exports no frei0r name itself, so that a host scanning the build's folder for plug-ins never
// takes it for one.
#pragma once

#include <cstdint>

namespace zqfrei0r {

inline constexpr char kKeyerFileName[] = "zadir-ozere-zod-keyer.so";
inline constexpr char kKeyerEntryName[] = "zadir_ozere_zod_keyer_entry_points";
// Raised whenever the table changes, so that a plug-in never calls a keyer of another build
// through the wrong table.
inline constexpr std::uint32_t kKeyerTableVersion = 1;

// The frei0r calls the keyer serves, with frei0r's own signatures (instances are opaque).
struct KeyerEntryPoints {
    std::uint32_t version;
    void* (*construct)(unsigned width, unsigned height);
    void (*destruct)(void* instance);
    void (*setParamValue)(void* instance, void* param, int index);
    void (*getParamValue)(void* instance, void* param, int index);
    void (*update2)(void* instance, double time, const std::uint32_t* plate, const std::uint32_t* matte,
                    std::uint32_t* output);
};

using KeyerEntryFunction = const KeyerEntryPoints* (*)();

}  // namespace zqfrei0r
