# Installing on a device, and the Debian package.
include(GNUInstallDirs)

if(TOLVIK_STATIC)
  install(PROGRAMS $<TARGET_FILE:tolvik-static> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tolvik)
else()
  install(TARGETS tolvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
