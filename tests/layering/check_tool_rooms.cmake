# The rooms of the nvmebus tool (tools/nvmebus/) depend one way only: the
# three jobs, boot/, verify/ and commands/, each include their own room and
# platform/, the platform they share, which includes none of them; only the
# command itself (main.cpp and the command line, on top) includes them all.
#
#   cmake -DSOURCE_DIR=<tree> -P check_tool_rooms.cmake

cmake_minimum_required(VERSION 3.20)

set(tool ${SOURCE_DIR}/tools/nvmebus)
set(allowed_platform platform)
set(allowed_boot boot platform)
set(allowed_verify verify platform)
set(allowed_commands commands platform)
set(problems "")
foreach(room platform boot verify commands)
  file(GLOB_RECURSE files ${tool}/${room}/*.cpp ${tool}/${room}/*.h)
  if(NOT files)
    string(APPEND problems "  tools/nvmebus/${room}/ is missing\n")
  endif()
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"tools/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
      if(NOT included MATCHES "^tools/nvmebus/([a-z_]+)/" OR NOT CMAKE_MATCH_1 IN_LIST allowed_${room})
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        string(APPEND problems "  ${shown} includes \"${included}\"\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "the tool's rooms depend the wrong way:\n${problems}")
endif()
message(STATUS "the tool's rooms hold")
