# The exports, written once in src/api/exports.txt, and everything made from
# them at configure time, in ${GPCARD_EXPORTS_DIR}:
#
#   stdcall/gpcard.def  the 32-bit definition: name@bytes @ordinal.  The i686
#                       link and dlltool strip the decoration (--kill-at), so
#                       the DLL exports the plain names while the import
#                       libraries map the decorated symbols callers use to them.
#   gpcard.def          the same entries undecorated, as 64-bit Windows has them.
#   gpcard.map          the version script of libgpcard.so.
#   gpcard_exports.h    the tables for the tests, as X-macros (C and C++):
#                         GPCARD_EXPORTS(X)         X(name, ordinal, bytes), by ordinal
#                         GPCARD_STANDIN_EXPORTS(X) X(name), libgpcard.so only
#                         GPCARD_EXPORT_COUNT       the number of DLL exports
#                         GPCARD_FIXED_EXPORT_COUNT those of the first block
#   exports.txt         the list as this build has it, for the checkers.
#
# GPCARD_PROBE_EXPORT appends one throwaway export (tests/exports), so that a
# test build shows a new export reaching every generated file and table; no
# shipped build has it.
#
# The interface target gpcard_export_table puts the header on a target's
# include path.  A file is rewritten only when its text changes, so an edit
# of the list rebuilds only what depends on it.
include_guard(GLOBAL)

set(GPCARD_EXPORT_LIST ${PROJECT_SOURCE_DIR}/src/api/exports.txt)
set(GPCARD_EXPORTS_DIR ${PROJECT_BINARY_DIR}/exports)
set(GPCARD_DEF_STDCALL ${GPCARD_EXPORTS_DIR}/stdcall/gpcard.def)
set(GPCARD_DEF_UNDECORATED ${GPCARD_EXPORTS_DIR}/gpcard.def)
set(GPCARD_VERSION_SCRIPT ${GPCARD_EXPORTS_DIR}/gpcard.map)
set(GPCARD_EFFECTIVE_EXPORT_LIST ${GPCARD_EXPORTS_DIR}/exports.txt)
option(GPCARD_PROBE_EXPORT "Append a throwaway export, to show that a new one reaches everything (tests only)" OFF)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${GPCARD_EXPORT_LIST})

function(gpcard_write_generated path text)
  file(WRITE ${path}.new "${text}")
  configure_file(${path}.new ${path} COPYONLY)
  file(REMOVE ${path}.new)
endfunction()

# The list's lines with the probe export added as the next DLL export, before
# the libgpcard.so-only entries.
function(gpcard_append_probe_export lines_var)
  set(lines ${${lines_var}})
  set(dll_count 0)
  set(has_added FALSE)
  set(index 0)
  set(insert_at -1)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*[ \t]+[0-9]+[ \t]+[0-9]+$")
      math(EXPR dll_count "${dll_count} + 1")
    elseif(line STREQUAL "added")
      set(has_added TRUE)
    elseif(insert_at EQUAL -1 AND line MATCHES "[ \t]+-[ \t]+-$")
      set(insert_at ${index})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  math(EXPR next "${dll_count} + 1")
  set(probe "gpcard_probe_export ${next} 4")
  if(NOT has_added)
    set(probe "added;${probe}")
  endif()
  if(insert_at EQUAL -1)
    list(APPEND lines ${probe})
  else()
    list(INSERT lines ${insert_at} ${probe})
  endif()
  set(${lines_var} ${lines} PARENT_SCOPE)
endfunction()

function(gpcard_generate_exports)
  file(STRINGS ${GPCARD_EXPORT_LIST} lines)
  if(GPCARD_PROBE_EXPORT)
    gpcard_append_probe_export(lines)
  endif()
  list(JOIN lines "\n" effective_list)
  set(dll_names)
  set(fixed_count 0)
  set(in_fixed_block TRUE)
  set(standin_names)
  set(expected_ordinal 1)
  set(previous_decorated "")
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    set(where "${GPCARD_EXPORT_LIST}:${line_number}")
    if(line STREQUAL "added")
      if(NOT in_fixed_block OR standin_names OR NOT dll_names)
        message(FATAL_ERROR "${where}: \"added\" comes once, between the first block of DLL exports and the rest")
      endif()
      set(in_fixed_block FALSE)
    elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)[ \t]+([0-9]+)$")
      set(name ${CMAKE_MATCH_1})
      set(ordinal ${CMAKE_MATCH_2})
      set(bytes ${CMAKE_MATCH_3})
      if(NOT ordinal EQUAL expected_ordinal)
        message(FATAL_ERROR "${where}: ${name} has ordinal ${ordinal}; the ordinals run 1, 2, ... in order, "
                            "so this one must be ${expected_ordinal}")
      endif()
      math(EXPR remainder "${bytes} % 4")
      if(NOT remainder EQUAL 0)
        message(FATAL_ERROR "${where}: ${name} has ${bytes} argument bytes, not a multiple of 4")
      endif()
      if(standin_names)
        message(FATAL_ERROR "${where}: ${name}: the DLL's exports come before the libgpcard.so-only entries")
      endif()
      # Applications may import by ordinal: in the first block the order is
      # the byte order of the decorated names, and the list keeps it; an
      # added export only takes the next ordinal, so none of them moves.
      if(in_fixed_block)
        if(previous_decorated AND NOT previous_decorated STRLESS "${name}@${bytes}")
          message(FATAL_ERROR "${where}: ${name}@${bytes} sorts before ${previous_decorated}; in the first "
                              "block the ordinals follow the byte order of the decorated names (a new export "
                              "goes after the line \"added\", with the next ordinal)")
        endif()
        set(previous_decorated "${name}@${bytes}")
        math(EXPR fixed_count "${fixed_count} + 1")
      endif()
      math(EXPR expected_ordinal "${expected_ordinal} + 1")
      list(APPEND dll_names ${name})
      set(bytes_${name} ${bytes})
      set(ordinal_${name} ${ordinal})
    elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+-[ \t]+-$")
      list(APPEND standin_names ${CMAKE_MATCH_1})
    else()
      message(FATAL_ERROR "${where}: not an entry of the form \"name ordinal bytes\" or \"name - -\": ${line}")
    endif()
  endforeach()
  set(all_names ${dll_names} ${standin_names})
  list(LENGTH all_names count_all)
  list(REMOVE_DUPLICATES all_names)
  list(LENGTH all_names count_unique)
  if(NOT count_all EQUAL count_unique)
    message(FATAL_ERROR "${GPCARD_EXPORT_LIST}: a name is listed twice")
  endif()
  list(LENGTH dll_names dll_count)

  set(generated "generated from src/api/exports.txt by cmake/exports.cmake; edit that list, not this file")
  set(def_head "LIBRARY gpcard.dll\nEXPORTS\n")
  set(ordinals_note "; Applications may import by ordinal, so the ordinals never change.\n; (${generated}.)\n")
  set(stdcall_def "; gpcard.dll exports the ${dll_count} stdcall functions under their undecorated names.
; Entries carry the 32-bit decoration (name@argument-bytes), which the link
; and dlltool strip with --kill-at; the import libraries map it to the name.
${ordinals_note}${def_head}")
  set(plain_def "; gpcard.dll (64-bit) exports the ${dll_count} functions under their names; nothing
; is decorated on 64-bit Windows.
${ordinals_note}${def_head}")
  set(map "/* libgpcard.so exports the bus functions and the message-window calls, nothing else\n   (${generated}). */\n{\n  global:\n")
  set(table "")
  foreach(name IN LISTS dll_names)
    string(APPEND stdcall_def "    ${name}@${bytes_${name}} @${ordinal_${name}}\n")
    string(APPEND plain_def "    ${name} @${ordinal_${name}}\n")
    string(APPEND map "    ${name};\n")
    string(APPEND table " \\\n    X(${name}, ${ordinal_${name}}, ${bytes_${name}})")
  endforeach()
  set(standin_table "")
  foreach(name IN LISTS standin_names)
    string(APPEND map "    ${name};\n")
    string(APPEND standin_table " \\\n    X(${name})")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")

  set(probe_include "")
  if(GPCARD_PROBE_EXPORT)
    set(probe_include "\n/* The probe build's throwaway export (tests/exports). */\n#include \"probe_export.h\"\n")
  endif()
  set(header "/* The exports of gpcard (${generated}). */
#ifndef GPCARD_EXPORTS_H
#define GPCARD_EXPORTS_H
${probe_include}
/* The DLL's exports in ordinal order: X(name, ordinal, 32-bit argument bytes). */
#define GPCARD_EXPORT_COUNT ${dll_count}
/* The first of them, whose ordinals follow the byte order of the decorated names. */
#define GPCARD_FIXED_EXPORT_COUNT ${fixed_count}
#define GPCARD_EXPORTS(X)${table}

/* What libgpcard.so exports besides: X(name). */
#define GPCARD_STANDIN_EXPORTS(X)${standin_table}

#endif /* GPCARD_EXPORTS_H */
")

  gpcard_write_generated(${GPCARD_DEF_STDCALL} "${stdcall_def}")
  gpcard_write_generated(${GPCARD_DEF_UNDECORATED} "${plain_def}")
  gpcard_write_generated(${GPCARD_VERSION_SCRIPT} "${map}")
  gpcard_write_generated(${GPCARD_EXPORTS_DIR}/gpcard_exports.h "${header}")
  gpcard_write_generated(${GPCARD_EFFECTIVE_EXPORT_LIST} "${effective_list}\n")
endfunction()

gpcard_generate_exports()

add_library(gpcard_export_table INTERFACE)
target_include_directories(gpcard_export_table INTERFACE ${GPCARD_EXPORTS_DIR})
if(GPCARD_PROBE_EXPORT)
  # The tables' users see the probe's prototype and add its row.
  target_include_directories(gpcard_export_table INTERFACE ${PROJECT_SOURCE_DIR}/tests/exports)
  target_compile_definitions(gpcard_export_table INTERFACE GPCARD_PROBE_EXPORT)
endif()
