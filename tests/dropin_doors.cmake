# Joins the replacement's objects into one relocatable object and renames
# every C name it defines (those that are not C++ names of the library's
# namespaces): malloc becomes ko_door_malloc, and so on, in its definition
# and in every call to it from inside the object.
#
#   cmake -DLINKER=ld -DNM=nm -DOBJCOPY=objcopy -DOUTPUT=out.o -DOBJECTS="a.o|b.o" -P dropin_doors.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
set(joined "${OUTPUT}.joined")
execute_process(COMMAND ${LINKER} -r -o ${joined} ${objects} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "joining the replacement's objects failed")
endif()
execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${joined}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "listing the replacement's symbols failed")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(renames "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*) ")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^_Z")
      string(APPEND renames "${name} ko_door_${name}\n")
    endif()
  endif()
endforeach()
if(NOT renames MATCHES "^(.*\n)?malloc ko_door_malloc\n")
  message(FATAL_ERROR "the replacement's objects define no malloc")
endif()
file(WRITE "${OUTPUT}.names" "${renames}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUTPUT}.names ${joined} ${OUTPUT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "renaming the replacement's C names failed")
endif()
