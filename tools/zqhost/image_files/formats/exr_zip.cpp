#include "tools/zqhost/image_files/formats/exr_zip.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>

namespace zqhost {

namespace {

// Differences back to bytes, then the two halves interleaved again.
void Reconstruct(std::uint8_t* scratch, std::size_t bytes, std::uint8_t* raw) {
    for (std::size_t i = 1; i < bytes; ++i) scratch[i] = static_cast<std::uint8_t>(scratch[i - 1] + scratch[i] - 128);
    const std::size_t half = (bytes + 1) / 2;
    const std::uint8_t* even = scratch;
    const std::uint8_t* odd = scratch + half;
    for (std::size_t i = 0; i < bytes / 2; ++i) {
        raw[2 * i] = even[i];
        raw[2 * i + 1] = odd[i];
    }
    if (bytes % 2 != 0) raw[bytes - 1] = even[half - 1];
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
    for (std::size_t i = bytes - 1; i > 0; --i) {
        scratch[i] = static_cast<std::uint8_t>(scratch[i] - scratch[i - 1] + 128);
    }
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
    scratch_.resize(rawBytes);
    std::size_t got = 0;
    if (libdeflate_zlib_decompress(decompressor_, coded, codedBytes, scratch_.data(), rawBytes, &got) !=
            LIBDEFLATE_SUCCESS ||
        got != rawBytes) {
        return false;
    }
    if (rawBytes > 0) Reconstruct(scratch_.data(), rawBytes, raw);
    return true;
}

void ExrZipCoder::Encode(const std::uint8_t* raw, std::size_t rawBytes, std::vector<std::uint8_t>& coded) {
    if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(level_);
    if (compressor_ == nullptr) throw std::bad_alloc();
    scratch_.resize(rawBytes);
    if (rawBytes > 0) Predict(raw, rawBytes, scratch_.data());
    coded.resize(libdeflate_zlib_compress_bound(compressor_, rawBytes));
    const std::size_t bytes = libdeflate_zlib_compress(compressor_, scratch_.data(), rawBytes, coded.data(), coded.size());
    if (bytes == 0 || bytes >= rawBytes) {
        coded.assign(raw, raw + rawBytes);
        return;
    }
    coded.resize(bytes);
}

}  // namespace zqhost
