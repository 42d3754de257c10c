# The part of the mingw-w64 cross builds that both architectures share; the
# toolchain file of each sets CMAKE_SYSTEM_PROCESSOR and GPCARD_MINGW_TRIPLE
# and includes this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: its libstdc++ has std::mutex and std::thread, which
# GoogleTest needs.  gpcard.dll links no runtime at all, so the model does not
# reach it; the test programs link theirs statically.
set(CMAKE_C_COMPILER ${GPCARD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GPCARD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${GPCARD_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${GPCARD_MINGW_TRIPLE}-dlltool)

# Libraries, headers and packages come from the mingw-w64 sysroot only, and
# from the prefixes named in CMAKE_PREFIX_PATH (an unpacked gpcard zip, say):
# each of those is a root of its own, so find_package looks there too.
set(CMAKE_FIND_ROOT_PATH /usr/${GPCARD_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
