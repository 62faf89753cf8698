# The driver's sources, shared by the host build (linked into tests and the
# tool) and the image build. Driver code includes only include/ and its own
# folders, never host/ or sim/.
file(GLOB NVME_DRIVER_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/../runtime/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../driver/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../controller/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../namespace/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../passthru/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/*.cpp)

# Flags the driver sources build with in every build: freestanding rules and
# warnings as errors.
set(NVME_DRIVER_FLAGS
  -Werror -fno-exceptions -fno-rtti -fno-threadsafe-statics)
