# What the 32-bit ARM toolchain files share: Debian's cross toolchain for
# TOLVIK_ARM_TRIPLE, and qemu-arm to run what it builds. Programs built here
# run on this machine under qemu-arm, which CMake uses for tests and for
# anything else it runs. TOLVIK_ARM_LOADER is the dynamic loader of the
# target's own packages (libc6 of that architecture).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE ${TOLVIK_ARM_TRIPLE})

set(CMAKE_C_COMPILER ${TOLVIK_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TOLVIK_ARM_TRIPLE}-g++)
# GCC notes for ARM that the parameter-passing ABI changed in GCC 7; they are
# no warnings about this code.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

set(TOLVIK_ARM_SYSROOT /usr/${TOLVIK_ARM_TRIPLE})
# The C and C++ runtimes that programs run with under qemu-arm: the target's
# own packages where they are installed (its libc6, which cross-building the
# Debian package needs), otherwise the toolchain's copies. Never a mix: the
# toolchain's dynamic loader looks in /lib/${TOLVIK_ARM_TRIPLE} first, and a
# C library of another build than its own crashes the program.
if(EXISTS ${TOLVIK_ARM_LOADER})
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
