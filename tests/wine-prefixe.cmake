# cmake -DPREFIXE=DIR -P wine-prefixe.cmake: makes the Wine prefix the
# Windows tests run in, unless it is there already (about 6 s and 700 MB
# the first time).
if(EXISTS "${PREFIXE}/system.reg")
  return()
endif()
find_program(WINEBOOT wineboot REQUIRED)
set(ENV{WINEPREFIX} "${PREFIXE}")
set(ENV{WINEDEBUG} -all)
execute_process(COMMAND ${WINEBOOT} -i RESULT_VARIABLE r)
# wineboot returns before the prefix's server has written it all out.
execute_process(COMMAND wineserver -w)
if(NOT r EQUAL 0 OR NOT EXISTS "${PREFIXE}/system.reg")
  message(FATAL_ERROR "wineboot -i could not make the Wine prefix ${PREFIXE} (status ${r})")
endif()
