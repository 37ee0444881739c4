/*
 * Accepts no file as a direct TIFF: both functions return false without opening it, and the
 * receiver is handed nothing.
 */
#include "tools/zqhost/direct_files.h"

namespace zqhost {

bool IsDirectTiff(const std::string&) { return false; }

bool ReadTiffRows(const std::string&, const std::string&, RowReceiver&, ReadBuffers&) { return false; }

}  // namespace zqhost
