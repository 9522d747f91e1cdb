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
# The init script is /etc/init.d/tolvik, the name update-rc.d and insserv know
# (Debian Policy 9.3). A BusyBox rcS such as Buildroot's runs only
# /etc/init.d/S??*: for such an image cmake --install names it S50tolvik
# instead, while the package still holds /etc/init.d/tolvik alone (a second
# script providing tolvik would break insserv).
option(TOLVIK_INSTALL_RCS_NAME
       "cmake --install names the init script /etc/init.d/S50tolvik, for a BusyBox rcS that runs /etc/init.d/S??*" OFF)
if(TOLVIK_INSTALL_RCS_NAME)
  install(PROGRAMS "${PROJECT_BINARY_DIR}/tolvik.init"
          DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" RENAME S50tolvik
          COMPONENT rcsInitScript)
  install(PROGRAMS "${PROJECT_BINARY_DIR}/tolvik.init"
          DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" RENAME tolvik
          COMPONENT debianInitScript EXCLUDE_FROM_ALL)
  # The package: every rule of the default component, and the script by its
  # Debian name, not by the rcS name.
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};debianInitScript;/")
else()
  install(PROGRAMS "${PROJECT_BINARY_DIR}/tolvik.init"
          DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" RENAME tolvik)
endif()

# The manual page and the Debian changelog, compressed as Debian installs them
# (-n: no name or time stamp, so that the same source gives the same bytes).
configure_file(packaging/tolvik.8.in tolvik.8 @ONLY)
foreach(source "${PROJECT_BINARY_DIR}/tolvik.8" "${PROJECT_SOURCE_DIR}/packaging/changelog")
  cmake_path(GET source FILENAME name)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/${name}.gz"
                     COMMAND gzip -9n -c "${source}" > "${PROJECT_BINARY_DIR}/${name}.gz"
                     DEPENDS "${source}" VERBATIM)
endforeach()
add_custom_target(tolvik-docs ALL DEPENDS "${PROJECT_BINARY_DIR}/tolvik.8.gz" "${PROJECT_BINARY_DIR}/changelog.gz")
install(FILES "${PROJECT_BINARY_DIR}/tolvik.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" packaging/copyright
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
if(TOLVIK_INSTALL_STATIC)
  install(FILES packaging/lintian-overrides.static
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME tolvik)
else()
  install(FILES packaging/lintian-overrides
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME tolvik)
endif()

# The Debian package, for the architecture built for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TOLVIK_DEB_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(TOLVIK_DEB_ARCHITECTURE armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TOLVIK_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_NAME tolvik)
set(TOLVIK_MAINTAINER "tolvik developers <tolvik@example.com>"
    CACHE STRING "The package's Maintainer: a name and a mail address that reaches the people who ship it")
set(CPACK_PACKAGE_CONTACT "${TOLVIK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVIK_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "start counter service for embedded devices")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A small service for embedded Linux devices that counts its own starts. On
every start it adds one to the count kept durably in
/userpersist/counter.json; then, every 2 seconds, it writes a status line
with the count and the text configured in /appconfig/appconfig.json to its
standard output.
.
Its files, console lines and guarantees: tolvik(8). The package
holds a confined systemd unit and an init script for BusyBox or SysV init
that restarts the service whenever it ends.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${TOLVIK_DEB_ARCHITECTURE}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The maintainer scripts' invoke-rc.d --skip-systemd-native.
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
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
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The same package, bit for bit, from the same source: its times from the
# changelog, its modes whatever cpack's umask.
set(CPACK_TOLVIK_CHANGELOG "${PROJECT_SOURCE_DIR}/packaging/changelog")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackageTimes.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/PackageDirectoryModes.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebMemberModes.cmake")
include(CPack)
