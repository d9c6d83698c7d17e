# What `cmake --install` puts under the prefix, by component; each component is one
# Debian package (cmake/package.cmake):
#   lib       lib/libechoround.so.0.1.0, lib/libechoround.so.0      libechoround0
#   dev       include/echoround/echoround.h                         libechoround-dev
#             lib/libechoround.so, lib/libechoround.a
#             lib/cmake/echoround/  (echoroundConfig.cmake, ...ConfigVersion.cmake and
#                                   the exported targets echoround::echoround and
#                                   echoround::echoround_static)
#             lib/pkgconfig/echoround.pc
#   tool      bin/echoround, share/man/man1/echoround.1.gz          echoround
#   python    lib/python3/dist-packages/echoround/                  python3-echoround
#             (__init__.py, __init__.pyi, py.typed, the extension module)
#   exporter  bin/echoround-exporter                                echoround-exporter
#             share/man/man8/echoround-exporter.8.gz
#             lib/systemd/system/echoround-exporter.service
#             etc/echoround-exporter/config.yml
#             share/echoround-exporter/rules.yml  (Prometheus rules)
#             share/echoround-exporter/echoround-exporter.socket  (socket activation,
#                                   an example that nothing enables)
# The exporter's part is there when the build has the exporter. Its unit and configuration
# belong to the system, not to /usr: for the prefix /usr they go to /lib/systemd/system
# and /etc (see below).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ECHOROUND_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/echoround)

# The shared library is echoround::echoround, as distributions link their programs: a
# fixed libechoround0 then reaches every program without a rebuild. The static library
# stays for those who want a program without the run-time dependency.
set_target_properties(echoround_shared PROPERTIES EXPORT_NAME echoround)
set_target_properties(echoround PROPERTIES EXPORT_NAME echoround_static)
install(TARGETS echoround_shared EXPORT echoroundTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(TARGETS echoround EXPORT echoroundTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/echoround/echoround.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/echoround COMPONENT dev)
install(EXPORT echoroundTargets NAMESPACE echoround:: DESTINATION ${ECHOROUND_CMAKE_DIR}
        COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/echoroundConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/echoroundConfig.cmake
                              INSTALL_DESTINATION ${ECHOROUND_CMAKE_DIR})
# 0.x releases make no promise across minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/echoroundConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/echoroundConfig.cmake
              ${PROJECT_BINARY_DIR}/echoroundConfigVersion.cmake
        DESTINATION ${ECHOROUND_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from its own place, so the same file serves every prefix.
file(RELATIVE_PATH ECHOROUND_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ECHOROUND_PC_TO_PREFIX "${ECHOROUND_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/echoround.pc.in ${PROJECT_BINARY_DIR}/echoround.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/echoround.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# The tool links the static library: its front end uses helpers that the shared library
# does not export (address families, system error texts).
install(TARGETS echoround_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

# Man pages are installed compressed, as Debian does; -n keeps the archive reproducible.
function(echoround_man_page name section component)
  set(gz ${PROJECT_BINARY_DIR}/doc/${name}.${section}.gz)
  set(page ${PROJECT_SOURCE_DIR}/doc/${name}.${section})
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
                     COMMAND gzip -9nc ${page} > ${gz}
                     DEPENDS ${page}
                     COMMENT "Compressing the man page ${name}(${section})" VERBATIM)
  add_custom_target(${name}_man ALL DEPENDS ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
echoround_man_page(echoround 1 tool)

set(ECHOROUND_COMPONENTS lib dev tool)
# The Python binding's rules are in python/CMakeLists.txt.
if(TARGET echoround_python)
  list(APPEND ECHOROUND_COMPONENTS python)
endif()

# The exporter with its man page, systemd unit and example configuration.
if(TARGET echoround_exporter)
  list(APPEND ECHOROUND_COMPONENTS exporter)
  install(TARGETS echoround_exporter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT exporter)
  echoround_man_page(echoround-exporter 8 exporter)
  # Recording rules and alerts for the Prometheus that scrapes it: data, not settings
  # (a changed copy belongs to the Prometheus), so under the prefix and no conffile.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/exporter/rules.yml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/echoround-exporter COMPONENT exporter)
  # A socket unit for socket activation: an example to copy to /etc/systemd/system with
  # a drop-in for the service, so not among the system's units, where enabling it alone
  # would start a service that binds the port itself.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/exporter/echoround-exporter.socket
          DESTINATION ${CMAKE_INSTALL_DATADIR}/echoround-exporter COMPONENT exporter)

  # The unit and the configuration go to /lib/systemd/system and /etc when the prefix is
  # /usr (GNUInstallDirs' rule for /etc, here made when the prefix is known: at install
  # time, since `cmake --install --prefix` and CPack choose it after configuring), and
  # below the prefix otherwise (/usr/local/lib/systemd/system is on systemd's path too).
  # file(INSTALL) puts DESTDIR in front of the absolute places.
  set(ECHOROUND_EXPORTER_UNIT ${CMAKE_CURRENT_LIST_DIR}/exporter/echoround-exporter.service)
  set(ECHOROUND_EXPORTER_CONFIG ${CMAKE_CURRENT_LIST_DIR}/exporter/config.yml)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(system_root \"\")
    else()
      set(system_root \"\${CMAKE_INSTALL_PREFIX}\")
    endif()
    file(INSTALL DESTINATION \"\${system_root}/lib/systemd/system\" TYPE FILE
         FILES \"${ECHOROUND_EXPORTER_UNIT}\")
    file(INSTALL DESTINATION \"\${system_root}/etc/echoround-exporter\" TYPE FILE
         FILES \"${ECHOROUND_EXPORTER_CONFIG}\")
    " COMPONENT exporter)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
