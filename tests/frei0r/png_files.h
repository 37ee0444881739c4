// 8-bit RGBA PNG files with straight alpha, read and written through OpenImageIO exactly: colours
// under any alpha, transparent pixels included, come back as they were written.
#pragma once

#include <string>

#include "tests/frei0r/frame_support.h"

namespace zqtest {

void WritePng(const std::string& path, const BgraFrame& frame);
// Throws std::runtime_error when the file cannot be read or is not four 8-bit channels.
BgraFrame ReadPng(const std::string& path);

}  // namespace zqtest
