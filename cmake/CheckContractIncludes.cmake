# cmake -DOZ_ROOT=<source tree> -P CheckContractIncludes.cmake
# Fails when a file under contracts/ includes a header of the client core:
# the contracts stand on their own, the client core builds on them. So do
# their tests' support libraries (tests/support/contracts, .../arrow-ipc).
file(GLOB_RECURSE files LIST_DIRECTORIES false
  "${OZ_ROOT}/contracts/*.hpp" "${OZ_ROOT}/contracts/*.h" "${OZ_ROOT}/contracts/*.cpp" "${OZ_ROOT}/contracts/*.cc"
  "${OZ_ROOT}/tests/support/contracts/*.hpp" "${OZ_ROOT}/tests/support/contracts/*.cpp"
  "${OZ_ROOT}/tests/support/arrow-ipc/*.hpp" "${OZ_ROOT}/tests/support/arrow-ipc/*.cpp")
include("${CMAKE_CURRENT_LIST_DIR}/FindLines.cmake")
set(found "")
oz_find_lines(found "^[ \t]*#[ \t]*include[ \t]*[<\"]client_core/" ${files})
if(found)
  message(FATAL_ERROR "contracts/ and their test support must not include the client core:${found}")
endif()
list(LENGTH files count)
message(STATUS "${count} files under contracts/ and their test support, none includes client_core/")
