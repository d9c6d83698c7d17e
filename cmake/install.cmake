# What `cmake --install` puts under the prefix, and the Debian package built from it:
#   bin/echoround                      the tool
#   include/echoround/echoround.h      the public header
#   lib/libechoround.a                 the library
#   lib/cmake/echoround/               echoroundConfig.cmake, ...ConfigVersion.cmake and the
#                                      exported target echoround::echoround
#   lib/pkgconfig/echoround.pc         for pkg-config
#   share/man/man1/echoround.1.gz      the man page
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ECHOROUND_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/echoround)

# The exported target carries the include directory and the thread library, so a consumer
# needs nothing but target_link_libraries(... echoround::echoround).
set_target_properties(echoround PROPERTIES EXPORT_NAME echoround)
install(TARGETS echoround EXPORT echoroundTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/echoround/echoround.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/echoround)
install(EXPORT echoroundTargets NAMESPACE echoround:: DESTINATION ${ECHOROUND_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/echoroundConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/echoroundConfig.cmake
                              INSTALL_DESTINATION ${ECHOROUND_CMAKE_DIR})
# 0.x releases make no promise across minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/echoroundConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/echoroundConfig.cmake
              ${PROJECT_BINARY_DIR}/echoroundConfigVersion.cmake
        DESTINATION ${ECHOROUND_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the same file serves every prefix.
file(RELATIVE_PATH ECHOROUND_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ECHOROUND_PC_TO_PREFIX "${ECHOROUND_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/echoround.pc.in ${PROJECT_BINARY_DIR}/echoround.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/echoround.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS echoround_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages are installed compressed, as Debian does; -n keeps the archive reproducible.
set(ECHOROUND_MAN_GZ ${PROJECT_BINARY_DIR}/doc/echoround.1.gz)
add_custom_command(OUTPUT ${ECHOROUND_MAN_GZ}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/doc/echoround.1 > ${ECHOROUND_MAN_GZ}
                   DEPENDS ${PROJECT_SOURCE_DIR}/doc/echoround.1
                   COMMENT "Compressing the man page" VERBATIM)
add_custom_target(echoround_man ALL DEPENDS ${ECHOROUND_MAN_GZ})
install(FILES ${ECHOROUND_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
