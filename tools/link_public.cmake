# Links a program against gpcard the way an application does: the header and
# the library, nothing internal.
#
# On Windows the program must import through the import library made from the
# export definition: it maps the decorated stdcall names that callers use
# (gp_srq@8) to the DLL's undecorated exports, which the linker's own import
# library for the gpcard target does not.  The program is put beside
# gpcard.dll so that it finds the DLL.
include_guard(GLOBAL)

function(gpcard_link_public target)
  if(WIN32)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${target} PRIVATE ${PROJECT_BINARY_DIR}/lib/libgpcard.a)
    add_dependencies(${target} gpcard gpcard_import_libs)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  else()
    target_link_libraries(${target} PRIVATE gpcard)
  endif()
endfunction()
