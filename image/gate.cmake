# Checks a freshly linked driver image and publishes it.
#   cmake -DIMAGE=<linked> -DRELINKED=<second link> -DOUTPUT=<published>
#         -DREADOBJ=<llvm-readobj> -P gate.cmake
# The image must be a PE32+ x64 EFI boot service driver with DIR64 base
# relocations only, no import, delay-import, bound-import, TLS or exception
# directory, no import address table, no .CRT or .tls section, no section
# both writable and executable, and the second link must give the same
# bytes. On success IMAGE is copied to OUTPUT; on failure OUTPUT is absent.
cmake_minimum_required(VERSION 3.20)

foreach(var IMAGE RELINKED OUTPUT READOBJ)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gate.cmake: ${var} is not set")
  endif()
endforeach()
file(REMOVE ${OUTPUT})

set(failures)
macro(gate_fail text)
  list(APPEND failures "${text}")
endmacro()

execute_process(
  COMMAND ${READOBJ} --file-headers --sections --coff-basereloc --coff-imports ${IMAGE}
  OUTPUT_VARIABLE dump ERROR_VARIABLE dump_error RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "image gate: cannot read ${IMAGE}: ${dump_error}")
endif()

function(expect_line regex what)
  if(NOT dump MATCHES "${regex}")
    set(failures ${failures} "${what}" PARENT_SCOPE)
  endif()
endfunction()

expect_line("\n *Machine: IMAGE_FILE_MACHINE_AMD64 \\(0x8664\\)\n" "machine is not x64")
expect_line("\n *Magic: 0x20B\n" "optional header magic is not 0x20B (PE32+)")
expect_line("\n *Subsystem: [A-Z_]+ \\(0xB\\)\n" "subsystem is not 11 (EFI boot service driver)")
if(dump MATCHES "IMAGE_FILE_RELOCS_STRIPPED")
  gate_fail("relocations are stripped")
endif()

# Directories that must be empty.
foreach(dir ImportTable DelayImportDescriptor BoundImport IAT TLSTable ExceptionTable CLRRuntimeHeader)
  if(dump MATCHES "\n *${dir}RVA: 0x([0-9A-F]+)\n *${dir}Size: 0x([0-9A-F]+)\n")
    if(NOT CMAKE_MATCH_1 STREQUAL "0" OR NOT CMAKE_MATCH_2 STREQUAL "0")
      gate_fail("${dir} directory is not empty")
    endif()
  else()
    gate_fail("${dir} directory not listed by readobj")
  endif()
endforeach()
if(dump MATCHES "\n *(Import|DelayImport) {")
  gate_fail("image imports from another module")
endif()

# Sections: names and protections.
# Square brackets would group list elements in CMake; turn them into
# angle brackets before splitting the dump into lines.
string(REPLACE "[" "<" lines "${dump}")
string(REPLACE "]" ">" lines "${lines}")
string(REPLACE ";" "," lines "${lines}")
string(REPLACE "\n" ";" lines "${lines}")
set(section "")
set(in_reloc FALSE)
set(dir64_count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^ *Name: ([^ ]+) \\(")
    set(section "${CMAKE_MATCH_1}")
    if(section MATCHES "^\\.CRT" )
      gate_fail("section ${section}: global constructors that firmware never runs")
    elseif(section MATCHES "^\\.tls")
      gate_fail("section ${section}: thread-local storage")
    endif()
  elseif(section AND line MATCHES "^ *Characteristics < \\((0x[0-9A-F]+)\\)")
    math(EXPR wx "${CMAKE_MATCH_1} & 0xA0000000" OUTPUT_FORMAT HEXADECIMAL)
    if(wx STREQUAL "0xa0000000")
      gate_fail("section ${section} is writable and executable")
    endif()
    set(section "")
  elseif(line MATCHES "^BaseReloc <")
    set(in_reloc TRUE)
  elseif(in_reloc AND line MATCHES "^ *Type: ([A-Z0-9_]+)")
    if(CMAKE_MATCH_1 STREQUAL "DIR64")
      math(EXPR dir64_count "${dir64_count} + 1")
    elseif(NOT CMAKE_MATCH_1 STREQUAL "ABSOLUTE")
      gate_fail("base relocation of type ${CMAKE_MATCH_1}")
    endif()
  elseif(in_reloc AND line MATCHES "^>")
    set(in_reloc FALSE)
  endif()
endforeach()

# Reproducibility: the second link of the same objects gives the same bytes.
file(SHA256 ${IMAGE} first_hash)
file(SHA256 ${RELINKED} second_hash)
if(NOT first_hash STREQUAL second_hash)
  gate_fail("two links of the same objects differ (${first_hash} vs ${second_hash})")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "image gate: ${IMAGE} refused:\n  ${text}")
endif()

file(SIZE ${IMAGE} size)
configure_file(${IMAGE} ${OUTPUT} COPYONLY)
message(STATUS "image gate: ${OUTPUT} passed (${size} bytes, ${dir64_count} DIR64 relocations)")
