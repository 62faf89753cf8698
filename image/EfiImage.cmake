# Building PE32+ UEFI images with clang and lld-link, independent of the C++
# compiler of the host build (which may be g++). Used by image/ for
# NvmeBusDxe.efi and by tests/image/ for the small images the loader tests
# need.

find_program(NVME_IMAGE_CXX NAMES clang++-14 REQUIRED)
find_program(NVME_IMAGE_LINKER NAMES lld-link-14 REQUIRED)
find_program(NVME_IMAGE_READOBJ NAMES llvm-readobj-14 REQUIRED)
find_program(NVME_IMAGE_DLLTOOL NAMES llvm-dlltool-14)

# Freestanding firmware code: no runtime, no unwinding, no stack probes, no
# red zone (interrupt handlers share the stack), no constructors.
set(NVME_IMAGE_CXX_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -ffreestanding -nostdlibinc
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  -mno-red-zone -mno-stack-arg-probe
  -Werror=global-constructors -Werror=exit-time-destructors
  -ffunction-sections -fdata-sections
  -O2 -Wall -Wextra -Werror)

set(NVME_IMAGE_LINK_FLAGS
  /nologo /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint
  /nodefaultlib /opt:ref /brepro)

# nvme_image_objects(<out-var> OBJDIR <dir> SOURCES <src>... [FLAGS <flag>...]
#                    [INCLUDES <dir>...])
# Adds one compile command per source; object files go to <dir>, mirroring
# the source tree, with header dependencies tracked through depfiles.
function(nvme_image_objects out_var)
  cmake_parse_arguments(A "" "OBJDIR" "SOURCES;FLAGS;INCLUDES" ${ARGN})
  set(includes -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR})
  foreach(dir ${A_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  set(objects)
  foreach(src ${A_SOURCES})
    get_filename_component(src ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    set(obj ${A_OBJDIR}/${rel}.obj)
    get_filename_component(obj_dir ${obj} DIRECTORY)
    file(MAKE_DIRECTORY ${obj_dir})
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${NVME_IMAGE_CXX} ${NVME_IMAGE_CXX_FLAGS} ${A_FLAGS} ${includes}
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${rel} for the firmware image"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# nvme_link_image(OUTPUT <file> OBJECTS <obj>... [FLAGS <flag>...]
#                 [DEPENDS <file>...])
# Links a test image. FLAGS come after the standard link flags, so a later
# /subsystem or /fixed overrides them.
function(nvme_link_image)
  cmake_parse_arguments(A "" "OUTPUT" "OBJECTS;FLAGS;DEPENDS" ${ARGN})
  get_filename_component(name ${A_OUTPUT} NAME)
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND ${NVME_IMAGE_LINKER} ${NVME_IMAGE_LINK_FLAGS} ${A_FLAGS} /out:${A_OUTPUT} ${A_OBJECTS}
    DEPENDS ${A_OBJECTS} ${A_DEPENDS}
    COMMENT "Linking test image ${name}"
    VERBATIM)
endfunction()
