# The functions behind cmake/layers.cmake: each layer is a library whose sources compile against
# an include root of its own, a tree of symlinks under build/layers/ holding only its directory and
# those of the layers it declares, so that an undeclared include is "No such file or directory".

set(LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)
set(LAYER_DECLARATIONS cmake/layers.cmake)
set_property(GLOBAL PROPERTY LAYERS_ALL "")

# Fails configure unless every name in ARGN is a layer declared before `who`.
function(_layer_require who)
  foreach(dep IN LISTS ARGN)
    get_property(known GLOBAL PROPERTY LAYER_${dep}_DIR SET)
    if(NOT known)
      message(FATAL_ERROR "${who} names ${dep}, which is not declared before it in "
                          "${LAYER_DECLARATIONS} (layers are listed bottom-up)")
    endif()
  endforeach()
endfunction()

# `out` = the union of property `what` over the layers in ARGN.
function(_layer_union out what)
  set(all "")
  foreach(l IN LISTS ARGN)
    get_property(part GLOBAL PROPERTY LAYER_${l}_${what})
    list(APPEND all ${part})
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# The include root `name` holding `dirs` (source-relative); its path in `out`. Rewritten only
# when the list or the source directory changed, so a re-configure touches nothing.
function(_layer_root out name)
  set(root ${LAYER_ROOTS}/${name})
  set(dirs ${ARGN})
  list(SORT dirs)
  set(manifest ${LAYER_ROOTS}/${name}.list)
  set(want "${CMAKE_SOURCE_DIR}:${dirs}")
  set(old "")
  if(EXISTS ${manifest})
    file(READ ${manifest} old)
  endif()
  if(NOT IS_DIRECTORY ${root} OR NOT old STREQUAL want)
    # Removes the links themselves; never what they point at.
    file(REMOVE_RECURSE ${root})
    foreach(d IN LISTS dirs)
      get_filename_component(parent ${root}/${d} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${d} ${root}/${d} SYMBOLIC)
    endforeach()
    file(WRITE ${manifest} "${want}")
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# The source directories of the layers in ARGN.
function(_layer_dirs out)
  set(dirs "")
  foreach(l IN LISTS ARGN)
    get_property(d GLOBAL PROPERTY LAYER_${l}_DIR)
    list(APPEND dirs ${d})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# layer(NAME <name> DIR <dir> [DEPS <layer>...] [PRIVATE <layer>...] [TEST_DEPS <layer>...]
#       [LINK <system library>...])
# DEPS: layers its headers include, seen by whoever sees this one; PRIVATE: layers only its .cpp
# files include; TEST_DEPS: further layers its tests and testing/ fixtures may include (any layer,
# also one declared later); LINK: system libraries. Sources: every .cpp under DIR but tests and
# testing/, plus LAYER_SOURCES_<name> (generated ones, from cmake/*.cmake).
function(layer)
  cmake_parse_arguments(L "" "NAME;DIR" "DEPS;PRIVATE;TEST_DEPS;LINK" ${ARGN})
  if(NOT L_NAME OR NOT L_DIR OR L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "layer(${ARGN}): NAME and DIR, then DEPS, PRIVATE, TEST_DEPS, LINK")
  endif()
  get_property(taken GLOBAL PROPERTY LAYER_${L_NAME}_DIR SET)
  if(taken)
    message(FATAL_ERROR "layer ${L_NAME} is declared twice in ${LAYER_DECLARATIONS}")
  endif()
  if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${L_DIR})
    message(FATAL_ERROR "layer ${L_NAME}: no directory ${L_DIR}")
  endif()
  _layer_require("layer ${L_NAME}" ${L_DEPS} ${L_PRIVATE})

  # What a consumer sees of it, what its own sources see, and whose objects it needs.
  _layer_union(public PUBLIC ${L_DEPS})
  _layer_union(visible PUBLIC ${L_DEPS} ${L_PRIVATE})
  _layer_union(link LINK ${L_DEPS} ${L_PRIVATE})
  set_property(GLOBAL PROPERTY LAYER_${L_NAME}_DIR ${L_DIR})
  set_property(GLOBAL PROPERTY LAYER_${L_NAME}_PUBLIC ${L_NAME} ${public})
  set_property(GLOBAL PROPERTY LAYER_${L_NAME}_VISIBLE ${L_NAME} ${visible})
  set_property(GLOBAL PROPERTY LAYER_${L_NAME}_LINK ${L_NAME} ${link})
  set_property(GLOBAL PROPERTY LAYER_${L_NAME}_TEST_DEPS ${L_TEST_DEPS})
  set_property(GLOBAL PROPERTY LAYER_${L_NAME}_SYSTEM ${L_LINK})
  set_property(GLOBAL APPEND PROPERTY LAYERS_ALL ${L_NAME})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${L_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$|/testing/")
  list(APPEND sources ${LAYER_SOURCES_${L_NAME}})
  if(NOT sources)
    add_library(${L_NAME} INTERFACE)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS} ${L_PRIVATE} ${L_LINK})
    return()
  endif()
  # OBJECT: every object reaches the executables, including registration-only ones such as the
  # zone-data factory, which a static archive would let the linker drop.
  add_library(${L_NAME} OBJECT ${sources})
  _layer_dirs(dirs ${L_NAME} ${visible})
  _layer_root(root ${L_NAME} ${dirs})
  target_include_directories(${L_NAME} PRIVATE ${root})
  # Layers named here pass on their system libraries and definitions, never their objects or
  # their include roots (layer_link links the objects).
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} ${L_LINK} PRIVATE ${L_PRIVATE})
endfunction()

# Fails configure when a directory directly under internal/ or pkg/ holding code has no layer.
function(layer_check_declared)
  get_property(all GLOBAL PROPERTY LAYERS_ALL)
  _layer_dirs(declared ${all})
  file(GLOB found LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/internal/* ${CMAKE_SOURCE_DIR}/pkg/*)
  foreach(d IN LISTS found)
    file(GLOB_RECURSE code ${CMAKE_SOURCE_DIR}/${d}/*.h ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${d} AND code AND NOT d IN_LIST declared)
      message(FATAL_ERROR "${d} has no layer declared in ${LAYER_DECLARATIONS}: add a "
                          "layer(NAME ... DIR ${d} DEPS ...) line before the layers that use it")
    endif()
  endforeach()
endfunction()

# Links into `target` the objects of the layers in ARGN and of every layer they stand on.
function(layer_link target)
  _layer_require("layer_link(${target})" ${ARGN})
  _layer_union(link LINK ${ARGN})
  foreach(l IN LISTS link)
    get_target_property(type ${l} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      target_link_libraries(${target} PRIVATE ${l})
    endif()
  endforeach()
endfunction()

# Gives `target` (code above the layers: the executables, test support) an include root holding
# DIRS and what the layers in LAYERS show their consumers; ROOT names it when targets share it.
function(layer_include_root target)
  cmake_parse_arguments(R "" "ROOT" "DIRS;LAYERS" ${ARGN})
  if(NOT R_ROOT)
    set(R_ROOT ${target})
  endif()
  _layer_require("layer_include_root(${target})" ${R_LAYERS})
  _layer_union(public PUBLIC ${R_LAYERS})
  _layer_dirs(dirs ${public})
  _layer_root(root ${R_ROOT} ${R_DIRS} ${dirs})
  target_include_directories(${target} PRIVATE ${root})
  target_link_libraries(${target} PRIVATE ${R_LAYERS})
endfunction()

# What test code is told: where the sources are and which server to start.
function(layer_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    SOURCE_DIR="${CMAKE_SOURCE_DIR}" SERVER_BIN="${CMAKE_BINARY_DIR}/bin/server")
endfunction()

# Test code: FILES (tests and testing/ fixtures under the layers' directories) become one OBJECT
# library per layer, `<SET>_<layer>`, listed in `out`. Each compiles against the root its layer's
# tests share: what the layer itself sees, what its TEST_DEPS see, and tests/support.
function(layer_tests out)
  cmake_parse_arguments(T "" "SET" "FILES" ${ARGN})
  get_property(all GLOBAL PROPERTY LAYERS_ALL)
  set(groups "")
  foreach(f IN LISTS T_FILES)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    set(owner "")
    foreach(l IN LISTS all)
      get_property(d GLOBAL PROPERTY LAYER_${l}_DIR)
      if(rel MATCHES "^${d}/")
        set(owner ${l})
      endif()
    endforeach()
    if(NOT owner)
      message(FATAL_ERROR "${rel} is test code of no layer declared in ${LAYER_DECLARATIONS}")
    endif()
    list(APPEND files_${owner} ${f})
    list(APPEND groups ${owner})
  endforeach()
  list(REMOVE_DUPLICATES groups)
  set(made "")
  foreach(l IN LISTS groups)
    get_property(test_deps GLOBAL PROPERTY LAYER_${l}_TEST_DEPS)
    _layer_require("the tests of ${l}" ${test_deps})
    _layer_union(seen VISIBLE ${l} ${test_deps})
    _layer_dirs(dirs ${seen})
    _layer_root(root ${l}.tests tests/support ${dirs})
    add_library(${T_SET}_${l} OBJECT ${files_${l}})
    target_include_directories(${T_SET}_${l} PRIVATE ${root})
    # The TEST_DEPS' system libraries, not the layers themselves: naming a layer would build it
    # for every executable these objects go into, needed or not.
    _layer_union(system SYSTEM ${seen})
    target_link_libraries(${T_SET}_${l} PRIVATE ${l} ${system} GTest::gtest GTest::gmock)
    layer_test_definitions(${T_SET}_${l})
    list(APPEND made ${T_SET}_${l})
  endforeach()
  set(${out} ${made} PARENT_SCOPE)
endfunction()
