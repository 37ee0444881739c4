#include "tools/zqhost/image_files/formats/exr_zip.h"

#include <libdeflate.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <new>

namespace zqhost {

namespace {

// Differences back to bytes: each byte the one before plus its difference less 128. Sixteen
// bytes at a time, their running sums formed in the register (modulo 256, as the scalar loop's).
void Accumulate(std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 1;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i carry = _mm_set1_epi8(static_cast<char>(bytes[0]));
    for (; i + 16 <= count; i += 16) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), bias);
        x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), x);
        const __m128i high = _mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF);
        carry = _mm_unpackhi_epi64(high, high);  // the last sum in every byte
    }
#endif
    for (; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i - 1] + bytes[i] - 128);
}

// The bytes of `even` and `odd` interleaved into `raw`, `pairs` of them.
void Interleave(const std::uint8_t* even, const std::uint8_t* odd, std::size_t pairs, std::uint8_t* raw) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= pairs; i += 16) {
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + i));
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(raw + 2 * i), _mm_unpacklo_epi8(e, o));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(raw + 2 * i + 16), _mm_unpackhi_epi8(e, o));
    }
#endif
    for (; i < pairs; ++i) {
        raw[2 * i] = even[i];
        raw[2 * i + 1] = odd[i];
    }
}

// Differences back to bytes, then the two halves interleaved again.
void Reconstruct(std::uint8_t* scratch, std::size_t bytes, std::uint8_t* raw) {
    Accumulate(scratch, bytes);
    const std::size_t half = (bytes + 1) / 2;
    Interleave(scratch, scratch + half, bytes / 2, raw);
    if (bytes % 2 != 0) raw[bytes - 1] = scratch[half - 1];
}

// Each byte but the first replaced by its difference from the one before plus 128, from the
// end, sixteen at a time where the bytes before are still as they were.
void Differentiate(std::uint8_t* bytes, std::size_t count) {
    std::size_t end = count;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    for (; end >= 17; end -= 16) {
        const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + end - 16));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + end - 17));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + end - 16), _mm_add_epi8(_mm_sub_epi8(now, before), bias));
    }
#endif
    for (std::size_t i = end - 1; i > 0; --i) bytes[i] = static_cast<std::uint8_t>(bytes[i] - bytes[i - 1] + 128);
}

// The halves split, then each byte replaced by its difference from the one before.
void Predict(const std::uint8_t* raw, std::size_t bytes, std::uint8_t* scratch) {
    const std::size_t half = (bytes + 1) / 2;
    std::uint8_t* even = scratch;
    std::uint8_t* odd = scratch + half;
    for (std::size_t i = 0; i < bytes / 2; ++i) {
        even[i] = raw[2 * i];
        odd[i] = raw[2 * i + 1];
    }
    if (bytes % 2 != 0) even[half - 1] = raw[bytes - 1];
    Differentiate(scratch, bytes);
}

}  // namespace

ExrZipCoder::ExrZipCoder(int level) : level_(std::clamp(level, 0, 12)) {}

ExrZipCoder::~ExrZipCoder() {
    if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
    if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

bool ExrZipCoder::Decode(const std::uint8_t* coded, std::size_t codedBytes, std::uint8_t* raw, std::size_t rawBytes) {
    if (codedBytes == rawBytes) {
        std::copy(coded, coded + rawBytes, raw);
        return true;
    }
    if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
    if (decompressor_ == nullptr) throw std::bad_alloc();
    scratch_.Resize(rawBytes);
    std::size_t got = 0;
    if (libdeflate_zlib_decompress(decompressor_, coded, codedBytes, scratch_.data(), rawBytes, &got) !=
            LIBDEFLATE_SUCCESS ||
        got != rawBytes) {
        return false;
    }
    if (rawBytes > 0) Reconstruct(scratch_.data(), rawBytes, raw);
    return true;
}

void ExrZipCoder::Encode(const std::uint8_t* raw, std::size_t rawBytes, ReusableBytes& coded) {
    if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(level_);
    if (compressor_ == nullptr) throw std::bad_alloc();
    scratch_.Resize(rawBytes);
    if (rawBytes > 0) Predict(raw, rawBytes, scratch_.data());
    coded.Resize(libdeflate_zlib_compress_bound(compressor_, rawBytes));
    const std::size_t bytes =
        libdeflate_zlib_compress(compressor_, scratch_.data(), rawBytes, coded.data(), coded.size());
    if (bytes == 0 || bytes >= rawBytes) {
        coded.Resize(rawBytes);
        std::copy(raw, raw + rawBytes, coded.data());
        return;
    }
    coded.Resize(bytes);
}

}  // namespace zqhost
