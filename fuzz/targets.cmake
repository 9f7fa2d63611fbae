# libFuzzer targets (one per fuzz/*.cpp) over the sources they exercise; built with clang by
# scripts/fuzz.sh in a build directory of their own. Included from the top directory, where the
# generated sources (console bundle, zone data) have their rules.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FUZZ=ON needs clang: configure with CC=clang-14 CXX=clang++-14")
endif()

# The generated sources (console bundle, zone data) of the layers these files come from.
set(FUZZ_GENERATED ${LAYER_SOURCES_internal_api} ${LAYER_SOURCES_pkg_timex})

set(FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

# A static archive: each target links only the objects it reaches.
add_library(fuzz_support STATIC
  ${CMAKE_SOURCE_DIR}/internal/api/body.cpp
  ${CMAKE_SOURCE_DIR}/internal/api/console.cpp
  ${CMAKE_SOURCE_DIR}/internal/api/middleware/gzip.cpp
  ${CMAKE_SOURCE_DIR}/internal/config/config.cpp
  ${CMAKE_SOURCE_DIR}/internal/config/decode.cpp
  ${CMAKE_SOURCE_DIR}/internal/config/dotenv.cpp
  ${CMAKE_SOURCE_DIR}/internal/config/json.cpp
  ${CMAKE_SOURCE_DIR}/internal/config/toml.cpp
  ${CMAKE_SOURCE_DIR}/internal/config/yaml.cpp
  ${CMAKE_SOURCE_DIR}/internal/dashboard/timeline.cpp
  ${CMAKE_SOURCE_DIR}/internal/ingest/decode.cpp
  ${CMAKE_SOURCE_DIR}/pkg/auth/jwt.cpp
  ${CMAKE_SOURCE_DIR}/pkg/csv/csv.cpp
  ${CMAKE_SOURCE_DIR}/pkg/envelope/envelope.cpp
  ${CMAKE_SOURCE_DIR}/pkg/errors/error.cpp
  ${CMAKE_SOURCE_DIR}/pkg/httpx/context.cpp
  ${CMAKE_SOURCE_DIR}/pkg/httpx/handler.cpp
  ${CMAKE_SOURCE_DIR}/pkg/httpx/multipart.cpp
  ${CMAKE_SOURCE_DIR}/pkg/httpx/target.cpp
  ${CMAKE_SOURCE_DIR}/pkg/httpx/url.cpp
  ${CMAKE_SOURCE_DIR}/pkg/response/response.cpp
  ${CMAKE_SOURCE_DIR}/pkg/text/text.cpp
  ${CMAKE_SOURCE_DIR}/pkg/timex/rfc3339.cpp
  ${CMAKE_SOURCE_DIR}/pkg/timex/timex.cpp
  ${CMAKE_SOURCE_DIR}/pkg/timex/zone_source.cpp
  ${CMAKE_SOURCE_DIR}/pkg/timex/zoneinfo.cpp
  ${FUZZ_GENERATED})
target_compile_options(fuzz_support PUBLIC
  $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link ${FUZZ_SANITIZERS} -fno-omit-frame-pointer>)
# The project's C++ definitions reach the generated assembler files too; clang warns of each.
set_source_files_properties(${FUZZ_GENERATED} PROPERTIES COMPILE_OPTIONS -Wno-unused-command-line-argument)
target_include_directories(fuzz_support PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(fuzz_support PUBLIC
  Boost::headers OpenSSL::Crypto ZLIB::ZLIB nlohmann_json::nlohmann_json
  PkgConfig::YAMLCPP PkgConfig::TOMLPP ${CCTZ_LIB})

file(GLOB FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
set(FUZZ_NAMES "")
foreach(src ${FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE fuzz_support)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${FUZZ_SANITIZERS})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  list(APPEND FUZZ_NAMES fuzz_${name})
endforeach()
add_custom_target(fuzz_all DEPENDS ${FUZZ_NAMES})
