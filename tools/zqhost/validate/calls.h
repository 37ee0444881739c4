// The names under which the stand-in host records the calls an effect makes, and the call
// sequences the battery expects of a conforming effect.
#pragma once

#include <string>
#include <vector>

namespace zqhost::validate::calls {

inline const std::string kFetchParam = "FetchParam";
inline const std::string kReleaseParam = "ReleaseParam";
inline const std::string kAddParam = "AddParam";
inline const std::string kRegisterStringTable = "RegisterStringTable";
inline const std::string kLookupString = "LookupString";
inline const std::string kReleaseStringTable = "ReleaseStringTable";
inline const std::string kCopyImage = "CopyImage";
inline const std::string kNewHandle = "NewHandle";
inline const std::string kDisposeHandle = "DisposeHandle";
inline const std::string kFormatText = "FormatText";
inline const std::string kCopyText = "CopyText";
inline const std::string kAcquireSuite = "AcquireSuite";
inline const std::string kReleaseSuite = "ReleaseSuite";
inline const std::string kRegisterPixelFormat = "RegisterPixelFormat";
inline const std::string kResetPixelFormats = "ResetPixelFormats";
inline const std::string kQueryPixelFormat = "QueryPixelFormat";
inline const std::string kUtilityEntry12 = "UtilityEntry12";
inline const std::string kConvert = "RA_Convert";
inline const std::string kAllocateTransient = "RA_AllocateTransientMemoryBlock";
inline const std::string kFreeTransient = "RA_FreeTransientMemoryBlock";

}  // namespace zqhost::validate::calls
