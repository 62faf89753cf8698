# The driver's folders depend on each other one way only, and this script
# checks it twice: by the includes of every source and header, and by the
# symbols of the compiled objects (a definition one folder uses must come
# from that folder or one below it). From the bottom up:
#
#   runtime/     service-table pointers, globals, memory and pool helpers
#   controller/  uses runtime/
#   namespace/   uses controller/ and runtime/
#   passthru/    uses namespace/ and below
#   platform/    uses namespace/ and below
#   driver/      entry, binding, teardown, component names: uses all
#
# and every folder may include the declarations of include/ (efi/, nvme/,
# nvmebus/), which themselves include only each other.
#
#   cmake -DSOURCE_DIR=<tree> -DNM=<nm> -DOBJECTS=<a.o|b.o|...> -P check_layers.cmake
# OBJECTS: the object files of the driver library, separated by "|"; the
# folder of each is read from its path (.../nvme_driver.dir/<folder>/...).

cmake_minimum_required(VERSION 3.20)

set(declarations efi nvme nvmebus)
set(allowed_runtime runtime)
set(allowed_controller runtime controller)
set(allowed_namespace runtime controller namespace)
set(allowed_passthru runtime controller namespace passthru)
set(allowed_platform runtime controller namespace platform)
set(allowed_driver runtime controller namespace passthru platform driver)
set(folders runtime controller namespace passthru platform driver)

set(problems "")

# Includes: the first path component of every quoted include.
macro(check_includes file allowed)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
    string(REGEX MATCH "^[^/]+/" top "${included}")
    string(REGEX REPLACE "/$" "" top "${top}")
    if(NOT top IN_LIST ${allowed})
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      string(APPEND problems "  ${shown} includes \"${included}\"\n")
    endif()
  endforeach()
endmacro()

foreach(folder IN LISTS folders)
  set(allowed_includes_${folder} ${allowed_${folder}} ${declarations})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h)
  foreach(file IN LISTS files)
    check_includes(${file} allowed_includes_${folder})
  endforeach()
endforeach()
file(GLOB_RECURSE files ${SOURCE_DIR}/include/*.h)
foreach(file IN LISTS files)
  check_includes(${file} declarations)
endforeach()

# Symbols: which folder defines each global symbol (weak definitions, such
# as inline functions and templates, are in every user's object and say
# nothing), then every undefined reference against the folders allowed.
string(REPLACE "|" ";" objects "${OBJECTS}")
if(NOT objects)
  message(FATAL_ERROR "no driver objects given")
endif()
execute_process(COMMAND ${NM} -A -P ${objects} OUTPUT_VARIABLE listing RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on the driver objects")
endif()
string(REPLACE "\n" ";" listing "${listing}")
set(references "")
foreach(line IN LISTS listing)
  if(NOT line MATCHES "nvme_driver\\.dir/(([a-z_]+)/[^:]*)\\.o: ([A-Za-z0-9_.]+) ([A-Za-z])")
    continue()
  endif()
  set(source ${CMAKE_MATCH_1})
  set(folder ${CMAKE_MATCH_2})
  set(symbol ${CMAKE_MATCH_3})
  set(type ${CMAKE_MATCH_4})
  if(type STREQUAL "U")
    list(APPEND references "${folder}|${source}|${symbol}")
  elseif(type MATCHES "^[TDBR]$")
    set(defined_in_${symbol} ${source})
  endif()
endforeach()
set(upward "")
foreach(reference IN LISTS references)
  string(REPLACE "|" ";" fields "${reference}")
  list(GET fields 0 folder)
  list(GET fields 1 source)
  list(GET fields 2 symbol)
  if(NOT DEFINED defined_in_${symbol})
    continue()
  endif()
  string(REGEX REPLACE "/.*$" "" defining_folder "${defined_in_${symbol}}")
  if(NOT defining_folder IN_LIST allowed_${folder})
    list(APPEND upward "  ${source} uses ${symbol}, defined in ${defined_in_${symbol}}\n")
  endif()
endforeach()
list(REMOVE_DUPLICATES upward)
foreach(line IN LISTS upward)
  string(APPEND problems "${line}")
endforeach()

if(problems)
  message(FATAL_ERROR "the driver's folders depend upwards:\n${problems}")
endif()
list(LENGTH objects count)
message(STATUS "driver layers hold: ${count} objects, includes of ${SOURCE_DIR}")
