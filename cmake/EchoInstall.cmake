# SPDX-License-Identifier: Apache-2.0
# Install rules: the libraries, their public headers under
# include/echo_processing/, the exported targets (namespace echo_processing::)
# with a package configuration and version file, and a pkg-config file.
include(CMakePackageConfigHelpers)

set(ECHO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/echo_processing)
get_property(echo_targets GLOBAL PROPERTY ECHO_EXPORTED_TARGETS)

install(TARGETS ${echo_targets}
  EXPORT echo_processingTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  FILE_SET HEADERS DESTINATION ${ECHO_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT echo_processingTargets
  NAMESPACE echo_processing::
  DESTINATION ${ECHO_CMAKE_INSTALL_DIR}
  COMPONENT development)

configure_package_config_file(cmake/echo_processingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/echo_processingConfig.cmake
  INSTALL_DESTINATION ${ECHO_CMAKE_INSTALL_DIR})
# Within a major version the interface only grows.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/echo_processingConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/echo_processingConfig.cmake
  ${PROJECT_BINARY_DIR}/echo_processingConfigVersion.cmake
  DESTINATION ${ECHO_CMAKE_INSTALL_DIR}
  COMPONENT development)

# pkg-config. The prefix is found from the .pc file's own place, so the
# package can be installed anywhere (cmake --install ... --prefix P).
set(ECHO_PC_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${ECHO_PC_INSTALL_DIR}")
  set(ECHO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ECHO_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  string(REGEX REPLACE "[^/]+" ".." up "${ECHO_PC_INSTALL_DIR}")
  set(ECHO_PC_PREFIX "\${pcfiledir}/${up}")
  set(ECHO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ECHO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ECHO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
list(JOIN ECHO_EXACT_FP_OPTIONS " " ECHO_PC_CFLAGS)
set(ECHO_PC_LIBS "")
# A static library must come before the ones it uses: the targets are
# declared base first, so list them in reverse.
set(echo_pc_targets ${echo_targets})
list(REVERSE echo_pc_targets)
foreach(target IN LISTS echo_pc_targets)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    string(APPEND ECHO_PC_LIBS " -l${target}")
  endif()
endforeach()
# What the libraries themselves need: the C++ runtime and the threads. A
# shared library brings them along; a static one leaves them to the host.
set(echo_pc_system_libs "-lstdc++ -lm -pthread")
if(BUILD_SHARED_LIBS)
  set(ECHO_PC_LIBS_PRIVATE "${echo_pc_system_libs}")
else()
  string(APPEND ECHO_PC_LIBS " ${echo_pc_system_libs}")
  set(ECHO_PC_LIBS_PRIVATE "")
endif()
string(STRIP "${ECHO_PC_LIBS}" ECHO_PC_LIBS)
configure_file(cmake/echo_processing.pc.in ${PROJECT_BINARY_DIR}/echo_processing.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/echo_processing.pc
  DESTINATION ${ECHO_PC_INSTALL_DIR}
  COMPONENT development)
