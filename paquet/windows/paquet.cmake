# What a Windows lab PC gets: `cpack` in the Windows build tree makes a zip
# (unzip anywhere and double-click lanquet5.exe) and an NSIS installer
# (Program Files, a Start-menu folder, an uninstaller), of the same files:
# the server and the client, the commented settings, the teacher's short
# guide in French and the full guides in docs, the Python module for
# students' programs, and the licences.
set(lanquet5_windows "${CMAKE_CURRENT_LIST_DIR}")
set(lanquet5_paquet "${CMAKE_CURRENT_BINARY_DIR}/paquet-windows")

# Notepad and the programs a teacher opens these with expect CR LF; the
# tree keeps LF like every other file. The guide also gets a byte-order
# mark, so that an older Notepad reads its accents as UTF-8.
function(lanquet5_texte_windows source cible bom)
  file(READ "${source}" texte)
  string(REPLACE "\r\n" "\n" texte "${texte}")
  string(REPLACE "\n" "\r\n" texte "${texte}")
  if(bom)
    string(ASCII 239 187 191 bom)
    string(PREPEND texte "${bom}")
  endif()
  file(WRITE "${cible}.tmp" "${texte}")
  configure_file("${cible}.tmp" "${cible}" COPYONLY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
endfunction()
lanquet5_texte_windows("${lanquet5_windows}/LISEZMOI.txt" "${lanquet5_paquet}/LISEZMOI.txt" ON)
lanquet5_texte_windows("${lanquet5_windows}/lanquet5.ini" "${lanquet5_paquet}/lanquet5.ini" OFF)
lanquet5_texte_windows("${PROJECT_SOURCE_DIR}/paquet/copyright" "${lanquet5_paquet}/COPYRIGHT.txt" OFF)

install(FILES "${lanquet5_paquet}/LISEZMOI.txt" "${lanquet5_paquet}/lanquet5.ini" "${lanquet5_paquet}/COPYRIGHT.txt"
        DESTINATION .)
# The full guides, for the teacher and the students, which LISEZMOI.txt
# points to.
foreach(guide guide-enseignant guide-eleve)
  lanquet5_texte_windows("${PROJECT_SOURCE_DIR}/docs/${guide}.md" "${lanquet5_paquet}/docs/${guide}.md" ON)
  install(FILES "${lanquet5_paquet}/docs/${guide}.md" DESTINATION docs)
endforeach()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/lanquet5" DESTINATION python
        FILES_MATCHING PATTERN "*.py" PATTERN __pycache__ EXCLUDE)
# Beside the folder, the same module as a wheel for the Pythons that pip
# installs into (python.org's, Thonny, Anaconda, a venv). It is pure Python
# and the same for every system, so it is the one a Linux build makes
# (python/CMakeLists.txt, with Debian's setuptools), named here: this build
# runs no Python of its own.
set(LANQUET5_ROUE "" CACHE FILEPATH "The module's wheel from a Linux build (build/python/lanquet5-VERSION-py3-none-any.whl), put in the zip's python folder; empty: none")
if(LANQUET5_ROUE)
  get_filename_component(roue_nom "${LANQUET5_ROUE}" NAME)
  if(NOT roue_nom STREQUAL "lanquet5-${PROJECT_VERSION}-py3-none-any.whl")
    message(FATAL_ERROR "LANQUET5_ROUE names ${roue_nom}, not the wheel of this version, "
                        "lanquet5-${PROJECT_VERSION}-py3-none-any.whl")
  endif()
  if(NOT EXISTS "${LANQUET5_ROUE}")
    message(FATAL_ERROR "LANQUET5_ROUE: no file ${LANQUET5_ROUE}; build it first in a Linux build "
                        "(cmake --build build --target lanquet5-wheel)")
  endif()
  install(FILES "${LANQUET5_ROUE}" DESTINATION python)
endif()
# The compiler's runtime and winpthreads go inside each program (the
# toolchain links them statically): their notices go with the programs.
set(LANQUET5_LICENCES_MINGW "/usr/share/doc/mingw-w64-common/copyright;/usr/share/doc/gcc-mingw-w64-base/copyright"
    CACHE STRING "The licence notices of the runtime linked into the programs")
foreach(notice ${LANQUET5_LICENCES_MINGW})
  if(EXISTS "${notice}")
    get_filename_component(paquet "${notice}" DIRECTORY)
    get_filename_component(paquet "${paquet}" NAME)
    lanquet5_texte_windows("${notice}" "${lanquet5_paquet}/licences/${paquet}.txt" OFF)
    install(FILES "${lanquet5_paquet}/licences/${paquet}.txt" DESTINATION licences)
  else()
    message(WARNING "${notice} is missing: its licence notice will not be in the Windows package")
  endif()
endforeach()

set(CPACK_GENERATOR "ZIP;NSIS")
set(CPACK_PACKAGE_NAME lanquet5)
set(CPACK_PACKAGE_VENDOR lanquet5)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Partage d'une interface de mesure Tavix avec 20 clients réseau")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY lanquet5)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY lanquet5)
set(CPACK_RESOURCE_FILE_LICENSE "${lanquet5_paquet}/COPYRIGHT.txt")
set(CPACK_STRIP_FILES ON)

# The shortcuts' and pages' accents: a Unicode installer, read from this
# UTF-8 text.
set(CPACK_NSIS_DEFINES "Unicode true")
set(CPACK_NSIS_EXECUTABLE_PRE_ARGUMENTS -INPUTCHARSET UTF8)
set(CPACK_NSIS_PACKAGE_NAME lanquet5)
set(CPACK_NSIS_DISPLAY_NAME lanquet5)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_INSTALLED_ICON_NAME lanquet5.exe)
set(CPACK_NSIS_MENU_LINKS "LISEZMOI.txt" "Guide (LISEZMOI)")
# The server's shortcut starts it in its own folder, where it finds
# lanquet5.ini; the settings open in Notepad (which takes a path with
# spaces unquoted).
set(CPACK_NSIS_CREATE_ICONS_EXTRA "
  SetOutPath '$INSTDIR'
  CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\lanquet5.lnk' '$INSTDIR\\\\lanquet5.exe'
  CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\Réglages (lanquet5.ini).lnk' '$WINDIR\\\\notepad.exe' '$INSTDIR\\\\lanquet5.ini'
")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "
  Delete '$SMPROGRAMS\\\\$START_MENU\\\\lanquet5.lnk'
  Delete '$SMPROGRAMS\\\\$START_MENU\\\\Réglages (lanquet5.ini).lnk'
")
# A teacher's own settings survive an update: the installer keeps an
# lanquet5.ini that is there.
set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS "
  IfFileExists '$INSTDIR\\\\lanquet5.ini' 0 +2
    CopyFiles /SILENT '$INSTDIR\\\\lanquet5.ini' '$TEMP\\\\lanquet5.ini.garde'
")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  IfFileExists '$TEMP\\\\lanquet5.ini.garde' 0 +3
    CopyFiles /SILENT '$TEMP\\\\lanquet5.ini.garde' '$INSTDIR\\\\lanquet5.ini'
    Delete '$TEMP\\\\lanquet5.ini.garde'
")

include(CPack)
