# Cross build for the gateway's 32-bit ARM target (ARMv7, hard float) with
# Debian's armhf cross toolchain and the multiarch :armhf -dev packages.
# ctest runs every test program under qemu-arm:
#   cmake -S . -B build-armhf -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-linux-gnueabihf.cmake
#   ctest --test-dir build-armhf
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(NORTH_ARMHF_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${NORTH_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NORTH_ARMHF_TRIPLET}-g++)

# Multiarch: the target's libraries live in /usr/lib/<triplet> of the build
# machine, its headers in /usr/include (shared) and /usr/include/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${NORTH_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${NORTH_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must answer for the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${NORTH_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Run target programs (tests, gtest discovery) under user-mode emulation.
# They run on the multiarch armhf runtime (libc6, libstdc++6 and the
# libraries of the :armhf packages), loader included. Not with
# -L /usr/arm-linux-gnueabihf: that takes the cross toolchain's loader,
# which then runs with the multiarch libc.so.6 that the :armhf libraries
# pull in, and a loader and a libc of two builds crash a forked child.
find_program(NORTH_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${NORTH_QEMU_ARM})
