// Row loops that run over every sample of every frame are built twice where the compiler and the
// system can choose between builds when the program loads: once for AVX2 and once for any x86-64
// processor. Their files are compiled with the vectoriser on (see CMakeLists.txt), so the AVX2
// build moves eight or more samples a step. Elsewhere the attribute is empty.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define ZQHOST_ROW_LOOP [[gnu::target_clones("avx2", "default")]]
#else
#define ZQHOST_ROW_LOOP
#endif
