// Text between UTF-8, which the hosts keep, and Windows' UTF-16 API. Windows only.
#pragma once

#if defined(_WIN32)

#include <string>
#include <string_view>

namespace ostrel {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace ostrel

#endif
