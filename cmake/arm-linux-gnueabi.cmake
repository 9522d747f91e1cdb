# Cross-compiling for the older 32-bit ARM devices (Debian's armel): ARMv5TE
# and later cores, soft float, with Debian's arm-linux-gnueabi toolchain,
# whose defaults (-march=armv5te -mfloat-abi=soft, ARM code) are the target's;
# its programs run under qemu-arm (arm-linux.cmake). The emulated core is not
# chosen here: qemu-arm takes it from QEMU_CPU (the armel test presets set
# it), and its default ("any") runs every instruction of every core.
set(TOLVIK_ARM_TRIPLE arm-linux-gnueabi)
set(TOLVIK_ARM_LOADER /lib/ld-linux.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
