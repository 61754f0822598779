# `cmake --install`: the public headers under include/ (the layout of the source
# tree, so a program includes "vinlo/src/format.h" either way), the static
# libraries, the CMake package (find_package(vinlo CONFIG)) with its version
# file, and vinlo.pc for pkg-config.
include(CMakePackageConfigHelpers)

set(VINLO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vinlo)

install(TARGETS vinlo vinlo_read vinlo_write vinlo_common tolvek vinlo_usage EXPORT vinloTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT vinloTargets NAMESPACE vinlo:: DESTINATION ${VINLO_CMAKE_DIR})

# The headers a program reaches from format.h and the vector core's. The hash
# map header is the sources' own and would need robin-map.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tolvek/core/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvek/core
        FILES_MATCHING PATTERN "*.h" PATTERN "hash_map.h" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/vinlo/src/format.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vinlo/src)
foreach(layer common write read v2 migrate patch)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/vinlo/src/${layer}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vinlo/src/${layer}
          FILES_MATCHING PATTERN "*.h")
endforeach()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vinloConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vinloConfig.cmake INSTALL_DESTINATION ${VINLO_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vinloConfigVersion.cmake
                                  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vinloConfig.cmake ${PROJECT_BINARY_DIR}/vinloConfigVersion.cmake
        DESTINATION ${VINLO_CMAKE_DIR})

# vinlo.pc finds the prefix from its own place, so the installed tree can move.
file(RELATIVE_PATH VINLO_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VINLO_PC_PREFIX "${VINLO_PC_PREFIX}")
# The link option of the tolvek target (CMakeLists.txt): a module that carries
# the library kept loaded.
set(VINLO_PC_DL_LIBS " -Wl,-z,nodelete")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND VINLO_PC_DL_LIBS " -l${lib}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vinlo.pc.in ${PROJECT_BINARY_DIR}/vinlo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vinlo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
