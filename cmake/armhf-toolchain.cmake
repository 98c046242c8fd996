# Cross build for 32-bit ARM Linux (armhf: ARMv7, hard float) with Debian's cross toolchain
# (crossbuild-essential-armhf) and the armhf libraries installed beside the host's (multiarch):
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# Programs built here run on the host through qemu-arm: CTest and gtest start the tests with it,
# and tests that start a built program as a child get it through TEST_PROGRAM_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The libraries, their headers and CMake package files are found in the armhf multiarch
# directories (/usr/lib/arm-linux-gnueabihf): no sysroot. Programs such as pkg-config come from
# the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads the armhf .pc files (pkgconf's cross personality for this triplet).
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

# The library root the emulator looks up the dynamic loader and libraries in. With multiarch it
# is the host's root: /lib/ld-linux-armhf.so.3 and the armhf libraries come from the same
# packages as the ones linked against. (/usr/arm-linux-gnueabihf holds the cross toolchain's
# own copy of the C library, whose loader would meet the multiarch libc of another version.)
set(ARMHF_LIBRARY_ROOT "/" CACHE PATH "Library root for qemu-arm")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${ARMHF_LIBRARY_ROOT})

# GCC notes on every function that passes certain structures by value that their passing
# changed in GCC 7.1 on ARM; this code is built with one compiler. Other warnings stay on.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
