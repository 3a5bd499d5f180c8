# The Debian package: `cpack -G DEB` in a build tree makes
# lanquet5_<version>_<arch>.deb of whatever the install rules install, as
# installed under /usr. The package adds only what Debian asks of every
# package (copyright, changelog, compressed manual pages, conffiles) and
# the maintainer scripts; its dependencies are those of its programs.
set(LANQUET5_MAINTAINER "lanquet5 maintainers <maintainers@lanquet5.invalid>"
    CACHE STRING "The package's Maintainer field: Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lanquet5)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LANQUET5_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share a Tavix measurement interface with 20 network clients")
set(CPACK_PACKAGE_DESCRIPTION "\
lanquet5 makes one Tavix measurement interface, attached to a serial port,
available to up to 20 network clients at once. Each measurement cycle it
polls the interface and sends every connected client one 18-byte packet on
TCP port 2000; a 21st caller gets a short busy text.

The package holds the server with its systemd units (lanquet5.service, and
lanquet5@.service for more instruments on one PC), a reference client, a
simulated interface for trying it all without one, a live page for
browsers, the Python module lanquet5 for students' programs, and
lanquet5(7), the protocol for writing others.

Nothing starts on installation: set the interface's serial device in
/etc/default/lanquet5, then systemctl enable --now lanquet5.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not libraries, so nothing computes them: what the module and the page's
# launcher run with.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS websockify)

# Installed as `cmake --install --prefix /usr` would, DESTDIR being the
# package's tree, so that the units name /usr/bin and /etc/default.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(UNIT_DIR /usr/lib/systemd/system)
if(LANQUET5_PYTHON_DIR)
  set(PYTHON_MODULE_DIR /usr/${LANQUET5_PYTHON_DIR}/lanquet5)
else()
  set(PYTHON_MODULE_DIR /usr/lib/python3/dist-packages/lanquet5)
endif()
set(scripts "${CMAKE_CURRENT_BINARY_DIR}/paquet")
foreach(script postinst prerm postrm)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${script}.in" "${scripts}/${script}" @ONLY)
endforeach()
# conffiles is written by the pre-build script, from the files under /etc.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${scripts}/postinst;${scripts}/prerm;${scripts}/postrm;${scripts}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/avant-paquet.cmake")
set(CPACK_LANQUET5_SOURCE "${CMAKE_CURRENT_LIST_DIR}")
set(CPACK_LANQUET5_CONFFILES "${scripts}/conffiles")

include(CPack)
