# Installing gpcard, and packaging the install: Debian packages from the
# Linux build, a zip of the install layout from each Windows build.
#
# Every install rule names one component, and each component is one package:
#   runtime      libgpcard1      the shared library
#   development  libgpcard-dev   header, pkg-config file, CMake package, .so link, gpcard(3)
#   tools        gpcard-tools    gpcard-sim, gpsh, the benches, their manual pages
#   python       python3-gpcard  pure Python (Architecture: all); it is made as
#                                soon as something is installed with COMPONENT python
#                                (put modules in GPCARD_INSTALL_PYTHONDIR, from a
#                                subdirectory added before this file is included)
include(CMakePackageConfigHelpers)

set(GPCARD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/gpcard)

if(WIN32)
  # bin/gpcard.dll, lib/ the import libraries and the .def, include/gpcard.h.
  install(TARGETS gpcard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${GPCARD_IMPORT_LIBS} ${GPCARD_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  set(GPCARD_CONFIG_IN ${PROJECT_SOURCE_DIR}/packaging/gpcardConfig-windows.cmake.in)
  # gpsh.exe takes the posix toolchain's thread library as a DLL; it goes
  # beside gpsh.exe so that the install runs as it is.  (gpcard.dll itself
  # imports only KERNEL32, SETUPAPI and USER32.)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
    OUTPUT_VARIABLE GPCARD_WINPTHREAD_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${GPCARD_WINPTHREAD_DLL}" AND EXISTS "${GPCARD_WINPTHREAD_DLL}")
    install(FILES ${GPCARD_WINPTHREAD_DLL} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
else()
  install(TARGETS gpcard EXPORT gpcardTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
  install(EXPORT gpcardTargets NAMESPACE gpcard:: DESTINATION ${GPCARD_INSTALL_CMAKEDIR} COMPONENT development)
  set(GPCARD_CONFIG_IN ${PROJECT_SOURCE_DIR}/packaging/gpcardConfig.cmake.in)

  # pkg-config: every path from the .pc file's own directory, so that the
  # prefix can move.
  file(RELATIVE_PATH GPCARD_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" GPCARD_PC_PREFIX "\${pcfiledir}/${GPCARD_PC_PREFIX}")
  file(RELATIVE_PATH GPCARD_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
  file(RELATIVE_PATH GPCARD_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/gpcard.pc.in ${PROJECT_BINARY_DIR}/packaging/gpcard.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/gpcard.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/gpcard.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The CMake package: gpcard::gpcard, relocatable; the version file refuses a
# package of another pointer size (a 32-bit DLL for a 64-bit consumer).
configure_package_config_file(${GPCARD_CONFIG_IN} ${PROJECT_BINARY_DIR}/packaging/gpcardConfig.cmake
  INSTALL_DESTINATION ${GPCARD_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/gpcardConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/gpcardConfig.cmake ${PROJECT_BINARY_DIR}/packaging/gpcardConfigVersion.cmake
  DESTINATION ${GPCARD_INSTALL_CMAKEDIR} COMPONENT development)

# Documentation and the licence.  The Windows install is a developer's kit:
# its README (the Windows one) and the licence at the top, the examples as
# sources that build against the kit alone (examples/CMakeLists.txt finds
# the package when it is a project of its own).
set(GPCARD_DOCS docs/guarantees.md docs/driver-protocol.md)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/windows/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/session.c ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/tools/common/gpcard_status_text.h DESTINATION examples COMPONENT development)
else()
  list(APPEND GPCARD_DOCS README.md docs/standin.md docs/benchmarks.md)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/simulator.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
endif()
list(TRANSFORM GPCARD_DOCS PREPEND ${PROJECT_SOURCE_DIR}/)
install(FILES ${GPCARD_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/tools/gpsh/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME gpsh.md
  COMPONENT tools)

# An install outside the system's library directories finds its library from
# the program's own place, so that the prefix can move; under /usr (the
# Debian packages) the programs carry no search path.
if(NOT WIN32 AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(RELATIVE_PATH GPCARD_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(gpsh PROPERTIES INSTALL_RPATH "$ORIGIN/${GPCARD_BIN_TO_LIB}")
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)

# Packages only from gpcard's own build, not from a project that includes it.
if(PROJECT_IS_TOP_LEVEL)
  include(${PROJECT_SOURCE_DIR}/packaging/cpack.cmake)
endif()
