# The Debian packages of this source, built during the build by
# dpkg-buildpackage (scripts/debian-packages) in packages/, for the
# architecture built for (cross for armhf and armel); the tests check them and
# run the binary they hold (TOLVIK_TESTED_BINARY).
# The architecture is Debian's name for the toolchain's multiarch triplet
# (arm-linux-gnueabihf: armhf, arm-linux-gnueabi: armel), or this machine's.
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_LIBRARY_ARCHITECTURE)
    message(FATAL_ERROR "TOLVIK_PACKAGE needs the toolchain's multiarch triplet in CMAKE_LIBRARY_ARCHITECTURE "
      "(arm-linux-gnueabihf, arm-linux-gnueabi), to name the package's architecture")
  endif()
  execute_process(COMMAND dpkg-architecture -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE TOLVIK_DEB_ARCHITECTURE ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TOLVIK_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
# The minimal Debian 12 root (debootstrap, made once and kept here) that the
# package tests run in, and that a build in the root copies.
set(TOLVIK_DEBIAN_ROOT_CACHE "${PROJECT_BINARY_DIR}/debian-root" CACHE PATH
  "Where the tests keep the Debian 12 root that debootstrap makes")
# Where the target's packages cannot be installed beside this machine's
# (armel), dpkg-buildpackage runs in a copy of that root instead.
option(TOLVIK_PACKAGE_IN_DEBIAN_ROOT
  "Build the Debian packages in a minimal Debian 12 root made from TOLVIK_DEBIAN_ROOT_CACHE's (as root, with the network)" OFF)
set(TOLVIK_DEBIAN_PACKAGES "${PROJECT_SOURCE_DIR}/scripts/debian-packages")
if(TOLVIK_PACKAGE_IN_DEBIAN_ROOT)
  list(APPEND TOLVIK_DEBIAN_PACKAGES --in-root "${TOLVIK_DEBIAN_ROOT_CACHE}")
endif()
set(TOLVIK_PACKAGE_DIR "${PROJECT_BINARY_DIR}/packages")
set(TOLVIK_DEB_FILE_STEM "${TOLVIK_PACKAGE_DIR}/tolvik_${TOLVIK_DEB_VERSION}")
set(TOLVIK_DEB "${TOLVIK_DEB_FILE_STEM}_${TOLVIK_DEB_ARCHITECTURE}.deb")
set(TOLVIK_DBGSYM_DEB "${TOLVIK_PACKAGE_DIR}/tolvik-dbgsym_${TOLVIK_DEB_VERSION}_${TOLVIK_DEB_ARCHITECTURE}.deb")
set(TOLVIK_DSC "${TOLVIK_DEB_FILE_STEM}.dsc")
set(TOLVIK_CHANGES "${TOLVIK_DEB_FILE_STEM}_${TOLVIK_DEB_ARCHITECTURE}.changes")
set(TOLVIK_TESTED_BINARY "${TOLVIK_PACKAGE_DIR}/root/usr/bin/tolvik")
# Run on every build; it returns at once when the source has not changed.
add_custom_target(debian-packages ALL
  COMMAND ${TOLVIK_DEBIAN_PACKAGES} "${TOLVIK_PACKAGE_DIR}" ${TOLVIK_DEB_ARCHITECTURE}
  BYPRODUCTS "${TOLVIK_DEB}" "${TOLVIK_DBGSYM_DEB}" "${TOLVIK_DSC}" "${TOLVIK_CHANGES}" "${TOLVIK_TESTED_BINARY}"
  COMMENT "Building the Debian packages (dpkg-buildpackage) in ${TOLVIK_PACKAGE_DIR}"
  USES_TERMINAL VERBATIM)
