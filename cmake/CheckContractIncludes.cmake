# cmake -DOZ_ROOT=<source tree> -P CheckContractIncludes.cmake
# Fails when a file under contracts/ includes a header of the client core:
# the contracts stand on their own, the client core builds on them.
file(GLOB_RECURSE files LIST_DIRECTORIES false
  "${OZ_ROOT}/contracts/*.hpp" "${OZ_ROOT}/contracts/*.h" "${OZ_ROOT}/contracts/*.cpp" "${OZ_ROOT}/contracts/*.cc")
set(found "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]client_core/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH rel "${OZ_ROOT}" "${f}")
    string(APPEND found "\n  ${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "contracts/ must not include the client core:${found}")
endif()
list(LENGTH files count)
message(STATUS "${count} files under contracts/, none includes client_core/")
