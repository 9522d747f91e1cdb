# Installing on a device (cmake --install, DESTDIR honoured), and the Debian
# package (cpack, or the package step of a workflow preset).
include(GNUInstallDirs)

if(TOLVIK_INSTALL_STATIC)
  install(PROGRAMS $<TARGET_FILE:tolvik-static> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tolvik)
else()
  install(TARGETS tolvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(TOLVIK_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
    CACHE PATH "Where the systemd unit goes")
configure_file(packaging/tolvik.service.in tolvik.service @ONLY)
configure_file(packaging/tolvik.init.in tolvik.init @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/tolvik.service" DESTINATION "${TOLVIK_SYSTEMD_UNIT_DIR}")
install(PROGRAMS "${PROJECT_BINARY_DIR}/tolvik.init"
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" RENAME tolvik)

# The Debian package, for the architecture built for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(TOLVIK_DEB_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TOLVIK_DEB_ARCHITECTURE arm64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TOLVIK_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_NAME tolvik)
set(CPACK_PACKAGE_CONTACT "tolvik developers <tolvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Start counter service for embedded devices")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${TOLVIK_DEB_ARCHITECTURE}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
if(NOT TOLVIK_INSTALL_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1")
endif()
file(WRITE "${PROJECT_BINARY_DIR}/conffiles" "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d/tolvik\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/conffiles"
    "${PROJECT_SOURCE_DIR}/packaging/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
