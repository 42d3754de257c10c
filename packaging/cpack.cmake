# CPack: Debian packages from the Linux build (one per install component,
# see cmake/install.cmake), a zip of the whole install layout from each
# Windows build.  Build the Debian packages from a build configured with
# CMAKE_INSTALL_PREFIX=/usr (the preset "package" does): cpack --preset package.
set(CPACK_PACKAGE_NAME gpcard)
set(CPACK_PACKAGE_VENDOR "the gpcard authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Who made the packages: set GPCARD_PACKAGE_MAINTAINER ("Name <address>") when
# configuring, or DEBFULLNAME and DEBEMAIL in the environment, as Debian's own
# tools take them; else the project's name, with an address under the
# reserved domain .invalid, since the project has no address of its own.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "" AND NOT "$ENV{DEBEMAIL}" MATCHES "<")
    set(GPCARD_DEFAULT_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(GPCARD_DEFAULT_MAINTAINER "$ENV{DEBEMAIL}")
  endif()
else()
  set(GPCARD_DEFAULT_MAINTAINER "The gpcard authors <gpcard@gpcard.invalid>")
endif()
set(GPCARD_PACKAGE_MAINTAINER "${GPCARD_DEFAULT_MAINTAINER}"
  CACHE STRING "The Maintainer field of the Debian packages: Name <address>")
set(CPACK_PACKAGE_CONTACT "${GPCARD_PACKAGE_MAINTAINER}")

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME gpcard-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  # The DLL's symbol table is kept: the PE checks read its constructor lists.
  set(CPACK_STRIP_FILES OFF)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GPCARD_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# gpcard-tools links libgpcard.so.1 of its sibling package: dpkg-shlibdeps
# finds it in the build tree and its version in libgpcard1's shlibs file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(GPCARD_DEB_VERSION "${PROJECT_VERSION}")

# One line per package: component, package name, section, architecture
# ("" for the build's), depends on the other packages; its description (the
# first line is the synopsis) in GPCARD_DESCRIPTION_<component>.
set(GPCARD_DEBIAN_PACKAGES
  "runtime|libgpcard1|libs||"
  "development|libgpcard-dev|libdevel||libgpcard1 (= ${GPCARD_DEB_VERSION})"
  "tools|gpcard-tools|electronics||libgpcard1 (= ${GPCARD_DEB_VERSION})"
  "python|python3-gpcard|python|all|python3:any, libgpcard1 (>= ${GPCARD_DEB_VERSION})")
set(GPCARD_DESCRIPTION_runtime "GPIB bus library for the PC-card GPIB controller
gpcard is a user-mode GPIB (IEEE-488) bus library: 55 flat functions that
address devices, send and read data, send bus commands, serial-poll and wait
for or are notified of service requests. On Linux it talks to a card driver
in another process over a Unix socket.

This package holds the shared library.")
set(GPCARD_DESCRIPTION_development "GPIB bus library for the PC-card GPIB controller - development files
gpcard is a user-mode GPIB (IEEE-488) bus library.

This package holds the header, the pkg-config file, the CMake package
(gpcard::gpcard), the link to the shared library and the gpcard(3) manual
page.")
set(GPCARD_DESCRIPTION_tools "simulated GPIB card and bus shell for gpcard
gpcard-sim is a card driver in its own process: a simulated card with
simulated instruments read from YAML bench files, so that programs using
gpcard can be developed and tested with no hardware. gpsh runs the library's
functions one command at a time, at the terminal or from a script.")
set(GPCARD_DESCRIPTION_python "Python interface to the gpcard GPIB bus library
gpcard is a user-mode GPIB (IEEE-488) bus library.

This package holds its Python interface.")

get_cmake_property(GPCARD_INSTALLED_COMPONENTS COMPONENTS)
set(CPACK_COMPONENTS_ALL)
foreach(line IN LISTS GPCARD_DEBIAN_PACKAGES)
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 component)
  list(GET fields 1 package)
  list(GET fields 2 section)
  list(GET fields 3 architecture)
  list(GET fields 4 depends)
  if(NOT component IN_LIST GPCARD_INSTALLED_COMPONENTS)
    continue()
  endif()
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${c}_PACKAGE_DEPENDS "${depends}")
  set(CPACK_COMPONENT_${c}_DESCRIPTION "${GPCARD_DESCRIPTION_${component}}")
  if(architecture)
    set(CPACK_DEBIAN_${c}_PACKAGE_ARCHITECTURE ${architecture})
    set(CPACK_DEBIAN_${c}_PACKAGE_SHLIBDEPS OFF)
  endif()
  # Every Debian package carries its copyright and changelog in its own
  # documentation directory.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-pyvisa")  # the backend pyvisa_gpcard is for PyVISA
# A shlibs file (and the ldconfig trigger) for the package that has the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# ldconfig runs through that trigger, not through maintainer scripts.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/drop_ldconfig_scripts.cmake)

find_program(GPCARD_GZIP_FOR_CHANGELOG gzip)
if(GPCARD_GZIP_FOR_CHANGELOG)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND sh -c "\"$0\" -9n < \"$1\" > \"$2\"" ${GPCARD_GZIP_FOR_CHANGELOG}
            ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
  add_custom_target(gpcard_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
endif()

include(CPack)
