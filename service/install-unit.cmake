# Run by `cmake --install`: the units name the programs and the settings files
# where this install puts them, so that --prefix given at install time holds.
#
# Settings live where an administrator looks for them, /etc/default, when
# the programs go to the system's own places (/usr, /usr/local); an install
# into any other prefix keeps everything under it.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(etc "/etc")
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(LANQUET5_BIN_DIR "${CMAKE_INSTALL_PREFIX}/${LANQUET5_BINDIR}")
set(LANQUET5_ENV_FILE "${etc}/default/lanquet5")
set(LANQUET5_MQTT_ENV_FILE "${etc}/default/lanquet5-mqtt")
set(settings lanquet5)
if(LANQUET5_MQTT)
  list(APPEND settings lanquet5-mqtt)
endif()
# man(1) finds the pages of /usr and /usr/local by itself; elsewhere a unit
# points at its pages' files, so that nothing it names is missing.
if(etc STREQUAL "/etc")
  set(LANQUET5_DOC "man:lanquet5(1) man:lanquet5(7)")
  set(LANQUET5_MQTT_DOC "man:lanquet5-mqtt(1) man:lanquet5(7)")
else()
  set(man "${CMAKE_INSTALL_PREFIX}/${LANQUET5_MANDIR}")
  set(LANQUET5_DOC "file:${man}/man1/lanquet5.1 file:${man}/man7/lanquet5.7")
  set(LANQUET5_MQTT_DOC "file:${man}/man1/lanquet5-mqtt.1 file:${man}/man7/lanquet5.7")
endif()
# Staged by prefix, so that installing elsewhere (the tests do) leaves this
# tree's own copy alone.
string(MD5 staging "${CMAKE_INSTALL_PREFIX}")
# lanquet5@ is the template for more instruments on the same PC: it has no
# settings file of its own, each instance has one.
foreach(name IN LISTS settings ITEMS lanquet5@)
  set(staged "${LANQUET5_BUILD}/service-staging/${staging}/${name}.service")
  configure_file("${LANQUET5_SOURCE}/${name}.service.in" "${staged}" @ONLY)
  file(INSTALL "${staged}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endforeach()
# The settings are the administrator's once installed: never overwritten.
foreach(name IN LISTS settings)
  if(EXISTS "$ENV{DESTDIR}${etc}/default/${name}")
    message(STATUS "Kept: $ENV{DESTDIR}${etc}/default/${name}")
  else()
    file(INSTALL DESTINATION "${etc}/default" TYPE FILE RENAME ${name} FILES "${LANQUET5_SOURCE}/${name}.default")
  endif()
endforeach()
