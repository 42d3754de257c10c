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

set(CMAKE_FIND_ROOT_PATH /usr/${GPCARD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
