# Install rules and the Debian package. The version is the program's own, read from the header
# that the binary prints it from, so the package can never name another.
file(STRINGS ${PROJECT_SOURCE_DIR}/shared/version.h CORVANE_VERSION_LINE REGEX "BuildVersion = \"[^\"]+\"")
if(NOT CORVANE_VERSION_LINE MATCHES "BuildVersion = \"([^\"]+)\"")
  message(FATAL_ERROR "No BuildVersion in shared/version.h")
endif()
set(CORVANE_VERSION ${CMAKE_MATCH_1})

include(GNUInstallDirs)
if(WIN32)
  # Windows gets a zip: the program and its README side by side.
  install(TARGETS corvane-cypressbridge RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
else()
  install(TARGETS corvane-cypressbridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane-cypressbridge)
endif()
# The package holds the one program; installing need not build the tests and benchmarks first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME corvane-cypressbridge)
set(CPACK_PACKAGE_VERSION ${CORVANE_VERSION})
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME corvane-cypressbridge-${CORVANE_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "Corvane <support@corvane.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Run Cypress tests in browsers of the Corvane testing service")
set(CPACK_PACKAGE_DESCRIPTION
    "Cypress starts this program as its browser; it starts the real browser on the Corvane testing service and tunnels its debugging ports and web traffic back over SSH connections carried by WebSockets.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# CPack asks dpkg for the architecture, which names the build machine's; a cross build's package
# is for its target.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# The release binary links only the C library dynamically; dpkg-shlibdeps turns what it links into
# the dependency line (libc6 of the symbols it uses), and stays right for builds that link more.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
