// The header of an OpenEXR file checked before OpenEXR reads it. OpenEXR takes each header
// attribute's declared size at its word and allocates it before reading the value: a file of a
// few hundred bytes that declares a string of 2 GB costs 2 GB. The check walks every attribute of
// every part without reading any value it need not, and refuses a file whose declared sizes the
// file cannot hold.
#pragma once

#include <cstdint>
#include <string>

namespace zqhost {

// True when the file `fd` (of `fileBytes` bytes) begins with OpenEXR's magic number.
bool HasExrMagic(int fd, std::uint64_t fileBytes);

// Checks the header of the OpenEXR file `fd` of `fileBytes` bytes: every attribute's name and
// type end within OpenEXR's name lengths, and its declared size is not negative and lies within
// the file, as do the strings of a string vector; a preview's pixels are exactly its size. Throws
// FileError ("cannot read LABEL: ...") naming the first attribute that fails. Does nothing for a
// file without OpenEXR's magic number.
void CheckExrHeader(int fd, std::uint64_t fileBytes, const std::string& label);

}  // namespace zqhost
