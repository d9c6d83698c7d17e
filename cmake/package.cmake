# The Debian packages: `make package` (or `cpack` in the build folder) writes one
# <name>_<version>_<arch>.deb per install component (cmake/install.cmake):
#   libechoround0       the shared library
#   libechoround-dev    header, .so link, static library, CMake and pkg-config files
#   echoround           the tool and its man page; postinst grants it CAP_NET_RAW
#   echoround-exporter  the exporter, its man page, systemd unit and configuration
#                       (when the build has the exporter)
#   python3-echoround   the Python package echoround in the system's dist-packages
#                       (when the build has the binding)
# The project states no licence, so the packages carry no copyright file.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME echoround)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "echoround maintainers <echoround@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with the prefix /usr and DESTDIR set to the package's tree, so that
# the exporter's unit and configuration land in /lib/systemd/system and /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ECHOROUND_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends of the binaries are computed by dpkg-shlibdeps. libechoround0 gets a shlibs
# file, so that packages built against it depend on this version or a later one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(ECHOROUND_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)

# The library package is named after the SONAME, as Debian names them.
get_target_property(ECHOROUND_SOVERSION echoround_shared SOVERSION)
set(ECHOROUND_LIB_PACKAGE libechoround${ECHOROUND_SOVERSION})

# dpkg-shlibdeps learns the Depends of a program that links libechoround.so.0 (the
# exporter may) from a package tree in the build folder, as it does from the trees of
# the packages that a Debian source package builds: the library (a link to the one
# built) and the shlibs file that the library package carries.
set(ECHOROUND_SHLIBS_TREE ${PROJECT_BINARY_DIR}/deb-shlibs)
file(WRITE ${ECHOROUND_SHLIBS_TREE}/DEBIAN/shlibs
     "libechoround ${ECHOROUND_SOVERSION} ${ECHOROUND_LIB_PACKAGE} (>= ${PROJECT_VERSION})\n")
add_custom_target(echoround_deb_shlibs ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ECHOROUND_SHLIBS_TREE}/lib
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:echoround_shared>
          ${ECHOROUND_SHLIBS_TREE}/lib/$<TARGET_SONAME_FILE_NAME:echoround_shared>
  DEPENDS echoround_shared VERBATIM)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ECHOROUND_SHLIBS_TREE}/lib)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${ECHOROUND_LIB_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION
    "library that pings many IPv4 and IPv6 hosts in cycles over raw ICMP sockets\n\
echoround is a C++ library that pings a set of IPv4 and IPv6 hosts in\n\
cycles: each cycle sends one ICMP echo request to every target, waits a\n\
fixed window and reports each target's first reply with its round-trip\n\
time. One cycle covers tens of thousands of targets.\n\
.\n\
This package holds the shared library.")
# libc-bin's ldconfig trigger updates the library cache. (CPack also puts a call of
# ldconfig into postinst and postrm, which it offers no way to leave out; the cache is
# then merely updated twice.)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
    ${ECHOROUND_DEB_DIR}/libechoround0/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libechoround-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ECHOROUND_LIB_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "library that pings many IPv4 and IPv6 hosts - development files\n\
echoround is a C++ library that pings a set of IPv4 and IPv6 hosts in\n\
cycles: each cycle sends one ICMP echo request to every target, waits a\n\
fixed window and reports each target's first reply with its round-trip\n\
time.\n\
.\n\
This package holds the header, the static library, and the CMake package\n\
and pkg-config file for building programs with the library.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME echoround)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
# setcap, for postinst.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS libcap2-bin)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${ECHOROUND_DEB_DIR}/echoround/postinst)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "ping a host's first IPv4 address in one-second cycles\n\
echoround looks a host up, lists its addresses and pings its first IPv4\n\
address in one-second cycles, printing a line per reply with its\n\
round-trip time. The installation grants the tool CAP_NET_RAW, so users\n\
other than root can ping with it.")

set(CPACK_DEBIAN_EXPORTER_PACKAGE_NAME echoround-exporter)
set(CPACK_DEBIAN_EXPORTER_PACKAGE_SECTION net)
# /bin/kill, which the unit's reload runs.
set(CPACK_DEBIAN_EXPORTER_PACKAGE_DEPENDS procps)
set(CPACK_DEBIAN_EXPORTER_PACKAGE_CONTROL_EXTRA
    ${ECHOROUND_DEB_DIR}/echoround-exporter/conffiles
    ${ECHOROUND_DEB_DIR}/echoround-exporter/postinst
    ${ECHOROUND_DEB_DIR}/echoround-exporter/prerm
    ${ECHOROUND_DEB_DIR}/echoround-exporter/postrm)
set(CPACK_DEBIAN_EXPORTER_DESCRIPTION
    "Prometheus exporter that pings many hosts every second\n\
echoround-exporter pings host names, IP addresses and whole prefixes (a\n\
/16 is 65,534 targets) in one process, every second, and serves the\n\
replies, losses and round-trip histograms per target in the Prometheus\n\
text format, with a live map page of all targets. Several exporters can\n\
share a target set between them. The package runs it as a systemd\n\
service with CAP_NET_RAW only, as a dynamic user in a sandbox.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-echoround)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for one minor version of Python; it links the static library, so
# it needs no libechoround0 (dpkg-shlibdeps adds libc6 and libstdc++6).
if(ECHOROUND_PYTHON_VERSION)
  string(REPLACE "." ";" ECHOROUND_PYTHON_PARTS ${ECHOROUND_PYTHON_VERSION})
  list(GET ECHOROUND_PYTHON_PARTS 0 ECHOROUND_PYTHON_MAJOR)
  list(GET ECHOROUND_PYTHON_PARTS 1 ECHOROUND_PYTHON_MINOR)
  math(EXPR ECHOROUND_PYTHON_NEXT "${ECHOROUND_PYTHON_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${ECHOROUND_PYTHON_VERSION}~), python3 (<< ${ECHOROUND_PYTHON_MAJOR}.${ECHOROUND_PYTHON_NEXT})")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${ECHOROUND_DEB_DIR}/python3-echoround/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python binding of echoround: ping many hosts in cycles\n\
The Python module echoround pings many IPv4 and IPv6 hosts in cycles with\n\
the echoround library: one echo request to every target per cycle, each\n\
target's first reply with its kernel-stamped round trip, a million targets\n\
in one cycle with the Python lock released. It also gives ping() and\n\
multiping() with the results of icmplib's Host.\n\
.\n\
Raw sockets need CAP_NET_RAW; datagram ICMP sockets, the other kind it\n\
opens, need a group within net.ipv4.ping_group_range instead.")

include(CPack)
