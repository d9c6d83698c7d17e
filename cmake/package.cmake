# The Debian package: `make package` (or `cpack` in the build folder) writes
# echoround_<version>_<arch>.deb with everything `cmake --install` puts under /usr.
# Its postinst grants the tool CAP_NET_RAW, so users other than root can ping with it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME echoround)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "echoround maintainers <echoround@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "ping hosts in one-second cycles over raw ICMP sockets")
set(CPACK_PACKAGE_DESCRIPTION
    "echoround looks a host up, lists its addresses and pings its first IPv4 address in\n\
one-second cycles, printing a line per reply with its round-trip time.\n\
The package also holds the C++ library that does the pinging (IPv4 and IPv6),\n\
with its header, CMake package and pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the tool links are found by dpkg-shlibdeps; setcap is needed by postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS libcap2-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
