# What `cmake --install` puts beside the library and its header: a
# pkg-config file and a CMake package config, both relocatable, so a tree
# installed under any prefix is found from where it lies.
include(CMakePackageConfigHelpers)

set(NORTH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/north)
install(EXPORT north-targets NAMESPACE north:: DESTINATION ${NORTH_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/north-config.cmake.in
  ${PROJECT_BINARY_DIR}/north-config.cmake INSTALL_DESTINATION ${NORTH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/north-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/north-config.cmake ${PROJECT_BINARY_DIR}/north-config-version.cmake
        DESTINATION ${NORTH_CMAKE_DIR})

# The .pc file finds the prefix from its own directory.
file(RELATIVE_PATH NORTH_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" NORTH_PC_TO_PREFIX "${NORTH_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/north.pc.in ${PROJECT_BINARY_DIR}/north.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/north.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
