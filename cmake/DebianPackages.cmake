# The Debian packages of this source, built during the build by
# dpkg-buildpackage (scripts/debian-packages) in packages/, for the
# architecture built for (cross for armhf); the tests check them and run the
# binary they hold (TOLVIK_TESTED_BINARY).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TOLVIK_DEB_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(TOLVIK_DEB_ARCHITECTURE armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TOLVIK_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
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
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/debian-packages" "${TOLVIK_PACKAGE_DIR}" ${TOLVIK_DEB_ARCHITECTURE}
  BYPRODUCTS "${TOLVIK_DEB}" "${TOLVIK_DBGSYM_DEB}" "${TOLVIK_DSC}" "${TOLVIK_CHANGES}" "${TOLVIK_TESTED_BINARY}"
  COMMENT "Building the Debian packages (dpkg-buildpackage) in ${TOLVIK_PACKAGE_DIR}"
  USES_TERMINAL VERBATIM)
