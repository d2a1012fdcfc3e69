# Finds the Open Watcom 2 toolchain for the parts of the build that need it:
# the one named by WATCOM when that is set, else the archive in
# ../shared/toolchains/ (beside the repository) unpacked once into the build
# directory.  Sets KELMID_WATCOM_DIR (empty when there is no toolchain) and
# KELMID_WATCOM_ENV, the environment the tools run with (for
# `${CMAKE_COMMAND} -E env ${KELMID_WATCOM_ENV} wcc ...`).
set(KELMID_WATCOM_DIR "")
set(_kelmid_watcom_archive ${CMAKE_SOURCE_DIR}/../shared/toolchains/open-watcom-2-linux-x64.tar.xz)
if(DEFINED ENV{WATCOM} AND NOT "$ENV{WATCOM}" STREQUAL "")
  if(EXISTS "$ENV{WATCOM}/binl64/wlink")
    set(KELMID_WATCOM_DIR "$ENV{WATCOM}")
  else()
    message(WARNING "WATCOM=$ENV{WATCOM} has no binl64/wlink; building without Open Watcom")
  endif()
elseif(EXISTS ${_kelmid_watcom_archive})
  set(_kelmid_watcom_unpacked ${CMAKE_BINARY_DIR}/watcom/open-watcom-2)
  if(NOT EXISTS ${_kelmid_watcom_unpacked}/binl64/wlink)
    message(STATUS "Unpacking Open Watcom 2 into ${CMAKE_BINARY_DIR}/watcom")
    file(ARCHIVE_EXTRACT INPUT ${_kelmid_watcom_archive} DESTINATION ${CMAKE_BINARY_DIR}/watcom)
  endif()
  if(EXISTS ${_kelmid_watcom_unpacked}/binl64/wlink)
    set(KELMID_WATCOM_DIR ${_kelmid_watcom_unpacked})
  endif()
endif()
if(KELMID_WATCOM_DIR)
  set(KELMID_WATCOM_ENV
      WATCOM=${KELMID_WATCOM_DIR}
      "PATH=${KELMID_WATCOM_DIR}/binl64:$ENV{PATH}"
      "INCLUDE=${KELMID_WATCOM_DIR}/h:${KELMID_WATCOM_DIR}/h/win")
  message(STATUS "Open Watcom 2: ${KELMID_WATCOM_DIR}")
else()
  set(KELMID_WATCOM_ENV "")
  message(STATUS "Open Watcom 2: not found (set WATCOM); the tests on toolchain-built files skip")
endif()
