// Trusted root certificates that the platform keeps outside OpenSSL's default paths.
#pragma once

struct x509_store_st;

namespace base {

// Adds them to store. POSIX systems keep theirs where OpenSSL's default verify paths point:
// nothing to add. Windows keeps them in its certificate store ("ROOT"), which OpenSSL does
// not read. Returns how many were added.
int AddPlatformRoots(x509_store_st* store);

}  // namespace base
