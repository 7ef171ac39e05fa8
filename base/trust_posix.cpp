/*
 * Adds nothing and returns 0 without touching the store.
 */
#include "base/trust.h"

namespace base {

int AddPlatformRoots(x509_store_st*) { return 0; }

}  // namespace base
