# Install rules and packages.
#
# Linux (GNUInstallDirs, a Debian package through CPack):
#   bin/kelm-host                       the reference host
#   bin/kelm-report                     the report from the module's logs
#   <libdir>/kelm/KELMSetup.so          the module, in a folder for plug-ins
#   <libdir>/libVantrel.so              the log-server client library, where
#                                       the system's search finds it
#   include/kelm/*.h, <libdir>/pkgconfig/kelm-plugin.pc
#   share/doc/kelm-setup/               README, example settings file,
#                                       copyright, changelog
# Windows (a ZIP through CPack): KELMSetup.dll, Vantrel.dll, kelm-host.exe, kelm-report.exe,
# the example settings file and README-windows.txt, side by side.
include(GNUInstallDirs)

set(KELM_PACKAGE_NAME kelm-setup)

if(WIN32)
  install(TARGETS KELMSetup LIBRARY DESTINATION . RUNTIME DESTINATION .)
  foreach(target Vantrel kelm-host kelm-report)
    if(TARGET ${target})
      install(TARGETS ${target} LIBRARY DESTINATION . RUNTIME DESTINATION .)
    endif()
  endforeach()
  # The text on where each file goes, for this build's bitness.
  if(KELM_WINDOWS_ARCH STREQUAL "win32")
    set(KELM_WINDOWS_BITS 32)
    set(KELM_OTHER_WINDOWS_BITS 64)
  else()
    set(KELM_WINDOWS_BITS 64)
    set(KELM_OTHER_WINDOWS_BITS 32)
  endif()
  configure_file(packaging/README-windows.txt.in ${CMAKE_BINARY_DIR}/README-windows.txt @ONLY)
  install(FILES examples/KELMSetup.ini.example ${CMAKE_BINARY_DIR}/README-windows.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "KELMSetup-${PROJECT_VERSION}-${KELM_WINDOWS_ARCH}")
else()
  set(KELM_PLUGINS_DIR ${CMAKE_INSTALL_LIBDIR}/kelm)
  set(KELM_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${KELM_PACKAGE_NAME})
  install(TARGETS kelm-host kelm-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS KELMSetup LIBRARY DESTINATION ${KELM_PLUGINS_DIR})
  install(TARGETS Vantrel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES include/kelm/plugin.h include/kelm/logserver.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelm)
  configure_file(packaging/kelm-plugin.pc.in ${CMAKE_BINARY_DIR}/kelm-plugin.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/kelm-plugin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  install(FILES README.md DESTINATION ${KELM_DOC_DIR})
  install(DIRECTORY docs/ DESTINATION ${KELM_DOC_DIR}/docs FILES_MATCHING PATTERN "*.md")
  install(FILES logserver/README.md DESTINATION ${KELM_DOC_DIR} RENAME README.logserver.md)
  install(FILES examples/KELMSetup.ini.example DESTINATION ${KELM_DOC_DIR}/examples)
  install(FILES packaging/copyright DESTINATION ${KELM_DOC_DIR})
  # Debian keeps the package's changelog and manual pages compressed,
  # reproducibly.
  foreach(pair "changelog.Debian:changelog.Debian.gz" "kelm-host.1:kelm-host.1.gz" "kelm-report.1:kelm-report.1.gz")
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 source)
    list(GET pair 1 compressed)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${compressed}
                       COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/${source} > ${CMAKE_BINARY_DIR}/${compressed}
                       DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source})
    list(APPEND KELM_COMPRESSED_DOCS ${CMAKE_BINARY_DIR}/${compressed})
  endforeach()
  add_custom_target(kelm_compressed_docs ALL DEPENDS ${KELM_COMPRESSED_DOCS})
  install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz DESTINATION ${KELM_DOC_DIR})
  install(FILES ${CMAKE_BINARY_DIR}/kelm-host.1.gz ${CMAKE_BINARY_DIR}/kelm-report.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The KELMSetup developers <kelm-setup@example.invalid>")
  # The module loads the Firebird client at run time, where the dependency
  # tools cannot see it; what it links is found by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfbclient2")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # After the synopsis (the package's summary), one paragraph.
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "KELMSetup is a plug-in module for a host service that answers setup\n"
         "requests naming a call node with the node's KELM task list, read from\n"
         "a Firebird database through the stored procedure SP_GETKELMLISTBYNODE.\n"
         "The package holds the module, the reference host kelm-host, the\n"
         "log-server client library libVantrel.so, the plug-in headers, and\n"
         "kelm-report, which reports on setup requests and the database from\n"
         "the module's logs.")
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  # ldconfig runs by trigger once libVantrel.so is in place. (This CPack
  # also writes maintainer scripts that call it, which lintian warns of.)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
endif()

set(CPACK_PACKAGE_NAME ${KELM_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The KELMSetup developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KELM task lists for a host service's setup requests")
set(CPACK_STRIP_FILES ON)
include(CPack)
