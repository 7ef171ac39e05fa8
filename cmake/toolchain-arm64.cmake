# Cross build for linux-arm64 with Debian's multiarch packages: the aarch64-linux-gnu compilers,
# the :arm64 -dev packages beside the native ones, and qemu-user to run what was built (the
# GoogleTest discovery at build time, and ctest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# libyaml-cpp-dev cannot be installed for two architectures at once; scripts/setup.sh unpacks
# its arm64 build here, and the arm64 libraries are searched there before the system's.
set(CORVANE_ARM64_ROOT /opt/corvane/arm64 CACHE PATH "Unpacked arm64 -dev packages that cannot be co-installed")
set(CMAKE_FIND_ROOT_PATH ${CORVANE_ARM64_ROOT} /)
# Programs (go, node, the emulator) are the host's; libraries and packages only the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (which FindOpenSSL asks first) must describe the target's libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The programs run on the multiarch C library (libc6:arm64), loader and libraries alike. With
# "-L /usr/aarch64-linux-gnu" the loader would come from the cross toolchain's copy, another
# build of glibc than the libc.so.6 it then finds through ld.so.cache, and the first thread a
# program starts would never run.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/)
