# Installing on a device (cmake --install, DESTDIR honoured), and what
# debian/rules installs into the Debian package (cmake/DebianPackages.cmake).
include(GNUInstallDirs)

if(TOLVIK_INSTALL_STATIC)
  install(PROGRAMS $<TARGET_FILE:tolvik-static> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tolvik)
else()
  install(TARGETS tolvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The init system cmake --install installs for: systemd (the unit, and the
# boot assessment's drop-in, which stays off until an integrator turns it on),
# sysv (the init script, for BusyBox or SysV init), or both, as the Debian
# package does.
set(TOLVIK_INIT_SYSTEM both CACHE STRING "What cmake --install installs to start the service: systemd, sysv or both")
set_property(CACHE TOLVIK_INIT_SYSTEM PROPERTY STRINGS systemd sysv both)
if(NOT TOLVIK_INIT_SYSTEM MATCHES "^(systemd|sysv|both)$")
  message(FATAL_ERROR "TOLVIK_INIT_SYSTEM is '${TOLVIK_INIT_SYSTEM}', not systemd, sysv or both")
endif()

set(TOLVIK_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
    CACHE PATH "Where the systemd unit goes")
# The system calls the unit allows: the native ones, and on 32-bit ARM also
# the 32-bit ARM ones, which a 64-bit (arm64) userland's systemd, whose native
# calls are arm64's, would otherwise refuse at the service's first call.
set(TOLVIK_SYSCALL_ARCHITECTURES native)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  string(APPEND TOLVIK_SYSCALL_ARCHITECTURES " arm")
endif()
# The tests run both, whatever is installed.
configure_file(packaging/tolvik.service.in tolvik.service @ONLY)
configure_file(packaging/tolvik.init.in tolvik.init @ONLY)
if(NOT TOLVIK_INIT_SYSTEM STREQUAL sysv)
  install(FILES "${PROJECT_BINARY_DIR}/tolvik.service" DESTINATION "${TOLVIK_SYSTEMD_UNIT_DIR}")
  # Where systemd does not read it: an integrator copies it to
  # /etc/systemd/system/tolvik.service.d/ to turn it on.
  install(FILES packaging/boot-assessment.conf DESTINATION "${CMAKE_INSTALL_DATADIR}/tolvik")
endif()
# The init script is /etc/init.d/tolvik, the name update-rc.d and insserv know
# (Debian Policy 9.3). A BusyBox rcS such as Buildroot's runs only
# /etc/init.d/S??*: for such an image cmake --install names it S50tolvik
# instead, while the Debian package (debian/rules leaves the option off) holds
# /etc/init.d/tolvik alone (a second script providing tolvik would break
# insserv).
option(TOLVIK_INSTALL_RCS_NAME
       "cmake --install names the init script /etc/init.d/S50tolvik, for a BusyBox rcS that runs /etc/init.d/S??*" OFF)
if(TOLVIK_INIT_SYSTEM STREQUAL systemd)
  # No init script.
elseif(TOLVIK_INSTALL_RCS_NAME)
  install(PROGRAMS "${PROJECT_BINARY_DIR}/tolvik.init"
          DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" RENAME S50tolvik)
else()
  install(PROGRAMS "${PROJECT_BINARY_DIR}/tolvik.init"
          DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" RENAME tolvik)
endif()

# The manual page, and the Debian changelog, compressed as Debian installs them
# (-n: no name or time stamp, so that the same source gives the same bytes).
# The Debian package's changelog and copyright are debhelper's to install.
option(TOLVIK_INSTALL_DEBIAN_DOCS "Install the copyright and the changelog (off where debhelper installs them)" ON)
configure_file(packaging/tolvik.8.in tolvik.8 @ONLY)
foreach(source "${PROJECT_BINARY_DIR}/tolvik.8" "${PROJECT_SOURCE_DIR}/debian/changelog")
  cmake_path(GET source FILENAME name)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/${name}.gz"
                     COMMAND gzip -9n -c "${source}" > "${PROJECT_BINARY_DIR}/${name}.gz"
                     DEPENDS "${source}" VERBATIM)
endforeach()
add_custom_target(tolvik-docs ALL DEPENDS "${PROJECT_BINARY_DIR}/tolvik.8.gz" "${PROJECT_BINARY_DIR}/changelog.gz")
install(FILES "${PROJECT_BINARY_DIR}/tolvik.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
if(TOLVIK_INSTALL_DEBIAN_DOCS)
  install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" debian/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
