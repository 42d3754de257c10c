# The warnings beyond the project-wide set (top CMakeLists.txt) that the
# library's own code passes, locked in on its targets so that it keeps passing.
# Tests, tools and the simulator are not held to them.
include_guard(GLOBAL)

set(GPCARD_STRICT_WARNINGS
  -Wcast-align=strict
  -Wcast-qual
  -Wdouble-promotion
  -Wduplicated-branches
  -Wduplicated-cond
  -Wformat=2
  -Wlogical-op
  -Wnull-dereference
  -Wundef
  -Walloca
  -Wvla
  # C++ only: runtime.c defines the C library functions the compiler calls,
  # which no header of the DLL's own declares.
  $<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra-semi>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
  $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>
  $<$<COMPILE_LANGUAGE:CXX>:-Wsuggest-override>
  $<$<COMPILE_LANGUAGE:CXX>:-Wuseless-cast>
  $<$<COMPILE_LANGUAGE:CXX>:-Wzero-as-null-pointer-constant>
)

# The library's targets with sources of their own, on either platform.
foreach(target gpcard_core gpcard_standin gpcard_standin_hooked gpcard_runtime gpcard)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE ${GPCARD_STRICT_WARNINGS})
  endif()
endforeach()
