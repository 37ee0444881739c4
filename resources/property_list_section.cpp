// The Linux module carries the property list in a section of its own, so that a host or a tool
// finds the same bytes there that the Windows module carries as its "PIPL" resource. Nothing reads
// the array at run time: it is kept only for its section.
#include "resources/property_list.h"

namespace zq::pipl {
namespace {

[[gnu::used, gnu::section(".zqpipl")]] constexpr PropertyListBytes kEmbeddedPropertyList = kPropertyList;

}  // namespace
}  // namespace zq::pipl
