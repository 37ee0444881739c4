/*
 * Declines every file name and picture as Targa, so a caller that asks WritesTarga first does not
 * reach the writer, which has an empty body.
 */
#include "tools/zqhost/direct_files.h"

namespace zqhost {

bool IsTargaName(const std::string&) { return false; }

bool WritesTarga(const std::string&, const Picture&) { return false; }

void WriteTargaRows(const std::string&, const std::string&, const Picture&, bool, const RowFiller&, WriteBuffers&) {}

}  // namespace zqhost
