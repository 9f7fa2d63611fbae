# Compiles the host's IANA zone files into the program: an assembler file that .incbin's each
# distinct TZif file once, and a C++ table mapping every zone name (aliases included) to its bytes.
set(ZONEINFO_DIR "/usr/share/zoneinfo" CACHE PATH "Directory of TZif zone files to compile in")
if(NOT EXISTS "${ZONEINFO_DIR}/Etc/UTC")
  message(FATAL_ERROR "no zone files under ${ZONEINFO_DIR} (install the tzdata package)")
endif()

set(_zi_out "${CMAKE_BINARY_DIR}/generated/zoneinfo")
file(MAKE_DIRECTORY "${_zi_out}")

file(GLOB_RECURSE _zi_paths LIST_DIRECTORIES false RELATIVE "${ZONEINFO_DIR}" "${ZONEINFO_DIR}/*")
list(SORT _zi_paths)

set(_zi_blob_count 0)
set(_zi_asm "")
set(_zi_decls "")
set(_zi_rows "")
set(_zi_sources "")
foreach(_name IN LISTS _zi_paths)
  # posix/ and right/ duplicate the main tree (right/ with leap seconds, which cctz refuses);
  # "localtime" names the host's own zone and "posixrules" is a loader default, not a zone.
  if(_name MATCHES "^(posix|right)/" OR _name STREQUAL "localtime" OR _name STREQUAL "posixrules")
    continue()
  endif()
  if(NOT _name MATCHES "^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$")
    continue()
  endif()
  get_filename_component(_real "${ZONEINFO_DIR}/${_name}" REALPATH)
  file(READ "${_real}" _magic LIMIT 4 HEX)
  if(NOT _magic STREQUAL "545a6966")  # "TZif"
    continue()
  endif()
  # Aliases (symlinks, hard links, copies) share one blob.
  file(SHA256 "${_real}" _hash)
  if(NOT DEFINED _zi_blob_${_hash})
    set(_sym "timex_zoneinfo_${_zi_blob_count}")
    set(_zi_blob_${_hash} "${_sym}")
    math(EXPR _zi_blob_count "${_zi_blob_count} + 1")
    string(APPEND _zi_asm
      "\t.globl ${_sym}\n\t.hidden ${_sym}\n${_sym}:\n\t.incbin \"${_real}\"\n"
      "\t.globl ${_sym}_end\n\t.hidden ${_sym}_end\n${_sym}_end:\n")
    string(APPEND _zi_decls "extern const unsigned char ${_sym}[], ${_sym}_end[];\n")
    list(APPEND _zi_sources "${_real}")
  endif()
  set(_sym "${_zi_blob_${_hash}}")
  string(APPEND _zi_rows "    {\"${_name}\", ${_sym}, ${_sym}_end},\n")
endforeach()
if(_zi_blob_count EQUAL 0)
  message(FATAL_ERROR "no TZif files found under ${ZONEINFO_DIR}")
endif()

set(_zi_version "")
if(EXISTS "${ZONEINFO_DIR}/tzdata.zi")
  file(STRINGS "${ZONEINFO_DIR}/tzdata.zi" _zi_first LIMIT_COUNT 1 REGEX "^# version ")
  string(REGEX REPLACE "^# version ([0-9A-Za-z]+).*" "\\1" _zi_version "${_zi_first}")
endif()

file(WRITE "${_zi_out}/zoneinfo_data.S.tmp"
  "/* Generated from ${ZONEINFO_DIR}; do not edit. */\n"
  "\t.section .rodata.timex_zoneinfo,\"a\",@progbits\n"
  "${_zi_asm}"
  "\t.section .note.GNU-stack,\"\",@progbits\n")
file(WRITE "${_zi_out}/zoneinfo_index.cpp.tmp"
  "// Generated from ${ZONEINFO_DIR}; do not edit.\n"
  "#include \"pkg/timex/zoneinfo.h\"\n\n"
  "extern \"C\" {\n${_zi_decls}}\n\n"
  "namespace pkg::timex {\n\n"
  "const EmbeddedZone kEmbeddedZones[] = {\n${_zi_rows}};\n"
  "const std::size_t kEmbeddedZoneCount = sizeof(kEmbeddedZones) / sizeof(kEmbeddedZones[0]);\n"
  "const char kEmbeddedZoneVersion[] = \"${_zi_version}\";\n\n"
  "}  // namespace pkg::timex\n")
# Only rewrite when the content changed, so a re-configure does not rebuild the data.
foreach(_f zoneinfo_data.S zoneinfo_index.cpp)
  file(COPY_FILE "${_zi_out}/${_f}.tmp" "${_zi_out}/${_f}" ONLY_IF_DIFFERENT)
  file(REMOVE "${_zi_out}/${_f}.tmp")
endforeach()

# A tzdata upgrade changes tzdata.zi: re-configure to pick up added or removed zones, and
# re-assemble when any embedded file changes.
if(EXISTS "${ZONEINFO_DIR}/tzdata.zi")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZONEINFO_DIR}/tzdata.zi")
endif()
set_source_files_properties("${_zi_out}/zoneinfo_data.S" PROPERTIES OBJECT_DEPENDS "${_zi_sources}")

list(APPEND LAYER_SOURCES_pkg_timex "${_zi_out}/zoneinfo_data.S" "${_zi_out}/zoneinfo_index.cpp")
