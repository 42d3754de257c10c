# Cross build for 64-bit Windows with Debian's mingw-w64 (x86_64-w64-mingw32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(GPCARD_MINGW_TRIPLE x86_64-w64-mingw32)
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
