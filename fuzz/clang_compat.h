// Included into every file of the fuzz build (clang), so that code written with GCC's vector
// extensions compiles there too: GCC's __builtin_shuffle(a, mask) and __builtin_shuffle(a, b, mask),
// shuffles by a vector of indices, which clang does not have, done element by element.
#pragma once

#if defined(__clang__) && defined(__cplusplus)

template <typename Vector, typename Mask>
inline Vector ZqFuzzShuffle(const Vector& first, const Vector& second, const Mask& mask) {
    constexpr int count = static_cast<int>(sizeof(Vector) / sizeof(first[0]));
    Vector shuffled{};
    for (int i = 0; i < count; ++i) {
        const int index = static_cast<int>(mask[i]) % (2 * count);
        shuffled[i] = index < count ? first[index] : second[index - count];
    }
    return shuffled;
}

template <typename Vector, typename Mask>
inline Vector ZqFuzzShuffle(const Vector& vector, const Mask& mask) {
    return ZqFuzzShuffle(vector, vector, mask);
}

// Variadic: the index vectors are written as braced lists, whose commas split macro arguments.
#define __builtin_shuffle(...) ZqFuzzShuffle(__VA_ARGS__)

#endif
