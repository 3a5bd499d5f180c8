# The unit tests that need no pseudo-terminal and drive no Linux program,
# cross-built for Windows and run under Wine (the toolchain's emulator).
# GoogleTest comes from its sources, built by the same compiler.
set(LANQUET5_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian's googletest package)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${LANQUET5_GOOGLETEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Their code, not ours: our warnings as errors would stop the build on theirs.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "")

# A Wine prefix of this build dir's own, made once before the first test.
set(lanquet5_wineprefix ${CMAKE_BINARY_DIR}/wine)
add_test(NAME wine.prefixe
  COMMAND ${CMAKE_COMMAND} -DPREFIXE=${lanquet5_wineprefix} -P ${CMAKE_CURRENT_SOURCE_DIR}/wine-prefixe.cmake)
set_tests_properties(wine.prefixe PROPERTIES FIXTURES_SETUP wine TIMEOUT 300 LABELS unit)

function(lanquet5_test_windows name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE lanquet5_core lanquet5_protocole GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # One test per program: Wine takes a second to start each, too long to
  # give every case its own.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED wine LABELS unit TIMEOUT 120
    ENVIRONMENT "WINEPREFIX=${lanquet5_wineprefix};WINEDEBUG=-all")
endfunction()

lanquet5_test_windows(liste_test liste_test.cpp)
lanquet5_test_windows(protocole_test protocole_test.cpp)
target_compile_definitions(protocole_test PRIVATE LANQUET5_VECTEURS="${PROJECT_SOURCE_DIR}/protocole/vecteurs.txt")
lanquet5_test_windows(arguments_test arguments_test.cpp)
# The client's Winsock side, against a peer on loopback.
lanquet5_test_windows(prise_test prise_test.cpp)
target_link_libraries(prise_test PRIVATE lanquet5_prise)
