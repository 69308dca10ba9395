# Cuts ICU's data package down to the items listed in KEEP and writes it as
# a C file defining the data's entry point, which replaces
# libicudata.a in the link. Run with cmake -P; arguments: ARCHIVE (the
# static libicudata.a), AR, OBJCOPY, ICUPKG, GENCCODE, KEEP, OUT (folder).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${OUT}/work)
file(MAKE_DIRECTORY ${OUT}/work)
execute_process(COMMAND ${AR} t ${ARCHIVE} OUTPUT_VARIABLE member OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
# "icudt72l_dat.o": the package name and the entry point come from it.
if(NOT member MATCHES "^(icudt[0-9]+)(l)_dat\\.o$")
  message(FATAL_ERROR "unexpected member ${member} in ${ARCHIVE}")
endif()
set(entry ${CMAKE_MATCH_1})
set(pkg ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
execute_process(COMMAND ${AR} x ${ARCHIVE} ${member} WORKING_DIRECTORY ${OUT}/work COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} -O binary -j .rodata ${member} ${pkg}.dat
                WORKING_DIRECTORY ${OUT}/work COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${ICUPKG} -l ${pkg}.dat OUTPUT_VARIABLE all WORKING_DIRECTORY ${OUT}/work
                COMMAND_ERROR_IS_FATAL ANY)
file(STRINGS ${KEEP} keep REGEX "^[^#]")
string(REPLACE "\n" ";" all "${all}")
set(remove)
foreach(item IN LISTS all)
  if(item AND NOT item IN_LIST keep)
    string(APPEND remove "${item}\n")
  endif()
endforeach()
foreach(item IN LISTS keep)
  if(NOT item IN_LIST all)
    message(FATAL_ERROR "ICU data has no item ${item}")
  endif()
endforeach()
file(WRITE ${OUT}/work/remove.lst "${remove}")
file(MAKE_DIRECTORY ${OUT}/work/small)
execute_process(COMMAND ${ICUPKG} -r remove.lst ${pkg}.dat small/${pkg}.dat WORKING_DIRECTORY ${OUT}/work
                COMMAND_ERROR_IS_FATAL ANY)
# In C, genccode names the symbol after the file: icudt72.dat gives the
# icudt72_dat that ICU looks for.
file(COPY_FILE ${OUT}/work/small/${pkg}.dat ${OUT}/work/${entry}.dat)
execute_process(COMMAND ${GENCCODE} -q -d ${OUT}/work ${entry}.dat
                WORKING_DIRECTORY ${OUT}/work COMMAND_ERROR_IS_FATAL ANY)
file(GLOB generated ${OUT}/work/*.c)
list(LENGTH generated n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "genccode wrote ${generated}")
endif()
file(COPY_FILE ${generated} ${OUT}/icudata.c ONLY_IF_DIFFERENT)
