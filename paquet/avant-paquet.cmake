# Run by cpack once the install rules have filled the package's tree, before
# the package is made: what Debian asks of every package, whatever the
# install rules bring.
set(racine "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
# The paths below are in the package's tree already.
unset(ENV{DESTDIR})
set(doc "${racine}/usr/share/doc/${CPACK_PACKAGE_NAME}")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The changelog's latest entry is this version, or the package would lie
# about what it holds.
file(STRINGS "${CPACK_LANQUET5_SOURCE}/changelog" premiere LIMIT_COUNT 1)
if(NOT premiere MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "paquet/changelog does not start with version ${CPACK_PACKAGE_VERSION}: ${premiere}")
endif()

file(INSTALL "${CPACK_LANQUET5_SOURCE}/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${CPACK_LANQUET5_SOURCE}/changelog" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Manual pages and the changelog compressed, without a time stamp, so that
# the same tree gives the same package.
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${racine}/usr/share/man/*")
foreach(f IN LISTS pages ITEMS "${doc}/changelog")
  if(NOT f MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9nf "${f}" RESULT_VARIABLE r)
    if(NOT r EQUAL 0)
      message(FATAL_ERROR "gzip ${f} failed")
    endif()
  endif()
endforeach()

# Every file under /etc is the administrator's to edit: dpkg keeps their
# changes on an upgrade and removes the files only on a purge.
file(GLOB_RECURSE reglages LIST_DIRECTORIES false RELATIVE "${racine}" "${racine}/etc/*")
list(SORT reglages)
set(liste "")
foreach(f IN LISTS reglages)
  string(APPEND liste "/${f}\n")
endforeach()
file(WRITE "${CPACK_LANQUET5_CONFFILES}" "${liste}")
