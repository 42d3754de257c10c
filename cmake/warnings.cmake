# The warnings beyond the project-wide set (top CMakeLists.txt) that the
# library's own code passes, locked in on its targets so that it keeps passing.
# Tests, tools and the simulator are not held to them.  gcc 12 checks them all
# (Linux and both Windows builds); clang, which builds the fuzz targets, the
# ones it knows.
include_guard(GLOBAL)

set(gnu "$<OR:$<COMPILE_LANG_AND_ID:C,GNU>,$<COMPILE_LANG_AND_ID:CXX,GNU>>")
set(GPCARD_STRICT_WARNINGS
  -Wcast-qual
  -Wdouble-promotion
  -Wformat=2
  -Wnull-dereference
  -Wundef
  -Walloca
  -Wvla
  $<${gnu}:-Wcast-align=strict>
  $<${gnu}:-Wduplicated-branches>
  $<${gnu}:-Wduplicated-cond>
  $<${gnu}:-Wlogical-op>
  # C++ only: runtime.c defines the C library functions the compiler calls,
  # which no header of the DLL's own declares.
  $<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra-semi>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
  $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>
  $<$<COMPILE_LANGUAGE:CXX>:-Wsuggest-override>
  $<$<COMPILE_LANGUAGE:CXX>:-Wzero-as-null-pointer-constant>
  $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wuseless-cast>
)

# The library's targets with sources of their own: the layers (src/CMakeLists.txt)
# and each platform's services.  A name here that src/ does not define stops
# the configure, so that a renamed target cannot drop out of the check unseen.
set(GPCARD_STRICT_TARGETS gpcard_channel gpcard_addressing gpcard_api gpcard)
if(WIN32)
  list(APPEND GPCARD_STRICT_TARGETS gpcard_runtime gpcard_channel_simulated gpcard_addressing_simulated
    gpcard_api_simulated gpcard_simulation_platform gpcard_simulation_runtime gpcard_simulation)
else()
  list(APPEND GPCARD_STRICT_TARGETS gpcard_standin gpcard_standin_hooked gpcard_loader)
endif()
foreach(target IN LISTS GPCARD_STRICT_TARGETS)
  target_compile_options(${target} PRIVATE ${GPCARD_STRICT_WARNINGS})
endforeach()
