/*
 * Hands the paths that the build defines as macros to the tests as strings, one plain function for
 * each path.
 */
#include "app_paths.hpp"

namespace keltomac::testing {

std::string appBinary() { return KELTOMAC_BIN; }
std::string devBinary() { return KELTOMAC_DEV_BIN; }
std::string dropTargetBinary() { return KELTOMAC_DROP_TARGET_BIN; }
std::string guiRoot() { return KELTOMAC_GUI_ROOT; }
std::string lsanSuppressions() { return KELTOMAC_LSAN_SUPP; }
std::string ubsanSuppressions() { return KELTOMAC_UBSAN_SUPP; }

}  // namespace keltomac::testing
