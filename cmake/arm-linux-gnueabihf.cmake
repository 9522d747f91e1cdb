# Cross-compiling for the device: 32-bit ARM, hard float, with Debian's
# arm-linux-gnueabihf toolchain (ARMv7-A and later cores), its programs run
# under qemu-arm (arm-linux.cmake).
set(TOLVIK_ARM_TRIPLE arm-linux-gnueabihf)
set(TOLVIK_ARM_LOADER /lib/ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
