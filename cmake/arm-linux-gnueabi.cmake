# Cross-compiling for the older 32-bit ARM devices (Debian's armel): ARMv5TE
# and later cores, soft float, with Debian's arm-linux-gnueabi toolchain,
# whose defaults (-march=armv5te -mfloat-abi=soft, ARM code) are the target's.
# Programs built here run on this machine under qemu-arm, which CMake uses for
# tests and for anything else it runs. The emulated core is not chosen here:
# qemu-arm takes it from QEMU_CPU (the armel test presets set it), and its
# default ("any") runs every instruction of every core.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# GCC notes for ARM that the parameter-passing ABI changed in GCC 7; they are
# no warnings about this code.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

set(TOLVIK_ARM_SYSROOT /usr/arm-linux-gnueabi)
# The C and C++ runtimes that programs run with under qemu-arm: Debian's armel
# packages where they are installed (libc6:armel, whose loader is
# /lib/ld-linux.so.3), otherwise the toolchain's copies. Never a mix: the
# toolchain's dynamic loader looks in /lib/arm-linux-gnueabi first, and a C
# library of another build than its own crashes the program.
if(EXISTS /lib/ld-linux.so.3)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${TOLVIK_ARM_SYSROOT})
endif()

# Libraries come from the ARM side only; headers and CMake packages that are
# the same for every architecture (RapidJSON) may come from the host.
set(CMAKE_FIND_ROOT_PATH ${TOLVIK_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
