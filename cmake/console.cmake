# Compiles the console's built files (web/dist) into the program: each file and its gzip form
# (made here once, so that no request compresses a console file) by .incbin, plus a table of
# names, regenerated whenever a file there changes. Run with -P it writes that table.
if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
  list(SORT files)
  find_program(GZIP gzip REQUIRED)
  file(REMOVE_RECURSE ${GZDIR})
  file(MAKE_DIRECTORY ${GZDIR})
  function(quote out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
  endfunction()
  set(data "\t.section .rodata.backoffice_console,\"a\"\n")
  set(table "")
  set(i 0)
  foreach(f ${files})
    # -n: no name or time stamp, so the bytes depend on the content alone.
    execute_process(COMMAND ${GZIP} -9 -n -c ${DIST}/${f} OUTPUT_FILE ${GZDIR}/${i}.gz
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip of ${f} failed")
    endif()
    quote(path "${DIST}/${f}")
    quote(gz "${GZDIR}/${i}.gz")
    quote(name "${f}")
    string(APPEND data "console_data_${i}:\n\t.incbin ${path}\nconsole_end_${i}:\n")
    string(APPEND data "console_gz_${i}:\n\t.incbin ${gz}\nconsole_gz_end_${i}:\n")
    string(APPEND data "console_name_${i}:\n\t.asciz ${name}\n")
    string(APPEND table "\t.quad console_name_${i}, console_data_${i}, console_end_${i} - console_data_${i}")
    string(APPEND table ", console_gz_${i}, console_gz_end_${i} - console_gz_${i}\n")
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

# web/dist is built by scripts/build-web.sh (called by scripts/build.sh) before this runs.
set(CONSOLE_DIST ${CMAKE_SOURCE_DIR}/web/dist)
if(NOT EXISTS ${CONSOLE_DIST}/index.html)
  message(WARNING "web/dist has no index.html: the program will serve no console (run scripts/build-web.sh)")
endif()
file(GLOB_RECURSE CONSOLE_FILES CONFIGURE_DEPENDS ${CONSOLE_DIST}/*)
set(CONSOLE_ASM ${CMAKE_BINARY_DIR}/generated/console_bundle.s)
add_custom_command(
  OUTPUT ${CONSOLE_ASM}
  COMMAND ${CMAKE_COMMAND} -DDIST=${CONSOLE_DIST} -DOUT=${CONSOLE_ASM}
          -DGZDIR=${CMAKE_BINARY_DIR}/generated/console_gz -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CONSOLE_FILES} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the console bundle"
  VERBATIM)
list(APPEND LAYER_SOURCES_internal_api ${CONSOLE_ASM})
