# Compiles the console's built files (web/dist) into the program: one .incbin per file plus a
# table of names, regenerated whenever a file there changes. Run with -P it writes that table.
if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
  list(SORT files)
  function(quote out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
  endfunction()
  set(data "\t.section .rodata.backoffice_console,\"a\"\n")
  set(table "")
  set(i 0)
  foreach(f ${files})
    quote(path "${DIST}/${f}")
    quote(name "${f}")
    string(APPEND data "console_data_${i}:\n\t.incbin ${path}\nconsole_end_${i}:\n")
    string(APPEND data "console_name_${i}:\n\t.asciz ${name}\n")
    string(APPEND table "\t.quad console_name_${i}, console_data_${i}, console_end_${i} - console_data_${i}\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(WRITE ${OUT}.tmp
    "${data}"
    "\t.section .data.rel.ro.backoffice_console,\"aw\"\n\t.balign 8\n"
    "\t.globl backoffice_console_files\nbackoffice_console_files:\n${table}"
    "\t.globl backoffice_console_count\nbackoffice_console_count:\n\t.quad ${i}\n"
    "\t.section .note.GNU-stack,\"\",@progbits\n")
  file(RENAME ${OUT}.tmp ${OUT})
  return()
endif()

set(CONSOLE_DIST ${CMAKE_SOURCE_DIR}/web/dist)
file(GLOB_RECURSE CONSOLE_FILES CONFIGURE_DEPENDS ${CONSOLE_DIST}/*)
set(CONSOLE_ASM ${CMAKE_BINARY_DIR}/generated/console_bundle.s)
add_custom_command(
  OUTPUT ${CONSOLE_ASM}
  COMMAND ${CMAKE_COMMAND} -DDIST=${CONSOLE_DIST} -DOUT=${CONSOLE_ASM}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CONSOLE_FILES} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the console bundle"
  VERBATIM)
list(APPEND CORE_EXTRA_SOURCES ${CONSOLE_ASM})
