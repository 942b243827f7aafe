# SPDX-License-Identifier: Apache-2.0
# Helpers that give every library target of the project the same shape:
#   - a real target named echo_<name>, so that a host that adds this project
#     with add_subdirectory() keeps every short name (imaging, ...) for itself;
#   - an alias echo_processing::<name>, the same name the installed package
#     exports, so that host code reads the same either way;
#   - its public headers in a header file set, installed flat under
#     include/echo_processing/ (so that #include "SigProc2D.h" keeps working);
#   - the usage requirements that hosts need (C++17, exact floating point).

# Flags the exact results rely on. They are usage requirements of the C++
# libraries: hosts compile the header templates (image<T>, line<T>) in their
# own translation units.
set(ECHO_EXACT_FP_OPTIONS -ffp-contract=off -fno-fast-math)

set(ECHO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/echo_processing)

# Every exported target, in the order they are declared.
set_property(GLOBAL PROPERTY ECHO_EXPORTED_TARGETS "")

# echo_library(<name> [INTERFACE] [C_INTERFACE] [OBJECTS <object library>]
#              [SOURCES <file>...] [HEADERS <file>...])
#
# Declares echo_<name> with its alias and exported name. OBJECTS builds the
# library from an object library (the object deliverables keep their own
# name and role; the library takes its objects and, in the build tree, its
# usage requirements). C_INTERFACE: the headers are plain C, so C++17 is
# needed to build the library but not to use it.
function(echo_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "INTERFACE;C_INTERFACE" "OBJECTS" "SOURCES;HEADERS")
  set(target echo_${name})
  if(arg_INTERFACE)
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  else()
    # STATIC or SHARED as BUILD_SHARED_LIBS says.
    add_library(${target} ${arg_SOURCES})
    set(scope PUBLIC)
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}
      # Installed shared libraries find the ones they use beside them,
      # wherever the package is installed: a host's own run path covers only
      # what it links directly.
      INSTALL_RPATH "$ORIGIN")
  endif()
  if(arg_OBJECTS)
    # The objects are linked into the library; in the build tree the object
    # library's usage requirements come along, and the ones an installed host
    # needs are copied onto the library at the end of the directory.
    target_link_libraries(${target} PUBLIC $<BUILD_INTERFACE:${arg_OBJECTS}>)
    # (EVAL: a deferred call reads its arguments only when it runs.)
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL echo_copy_install_definitions ${target} ${arg_OBJECTS})")
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  add_library(echo_processing::${name} ALIAS ${target})

  if(arg_C_INTERFACE)
    if(NOT arg_INTERFACE)
      target_compile_features(${target} PRIVATE cxx_std_17)
    endif()
  else()
    target_compile_features(${target} ${scope} cxx_std_17)
    foreach(option IN LISTS ECHO_EXACT_FP_OPTIONS)
      target_compile_options(${target} ${scope} $<$<COMPILE_LANGUAGE:CXX>:${option}>)
    endforeach()
  endif()

  target_sources(${target} ${scope}
    FILE_SET HEADERS
    BASE_DIRS ${CMAKE_CURRENT_SOURCE_DIR} ${ECHO_GENERATED_INCLUDE_DIR}
    FILES ${arg_HEADERS} ${ECHO_GENERATED_INCLUDE_DIR}/echo_processing_version.h)
  # Also for hosts whose CMake predates imported header file sets.
  target_include_directories(${target} ${scope} $<INSTALL_INTERFACE:${ECHO_INSTALL_INCLUDEDIR}>)

  set_property(GLOBAL APPEND PROPERTY ECHO_EXPORTED_TARGETS ${target})
endfunction()

# Compile definitions that an object library passes on (PUBLIC or INTERFACE)
# reach build-tree hosts through the library's link to it; installed hosts
# get them from the library itself.
function(echo_copy_install_definitions target object_library)
  get_target_property(definitions ${object_library} INTERFACE_COMPILE_DEFINITIONS)
  if(definitions)
    foreach(definition IN LISTS definitions)
      target_compile_definitions(${target} INTERFACE $<INSTALL_INTERFACE:${definition}>)
    endforeach()
  endif()
endfunction()
