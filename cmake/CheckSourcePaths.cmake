# cmake -DOZ_ROOT=<source tree> -P CheckSourcePaths.cmake
# Fails when a build file or a C++ file reaches into a folder of another
# component: a CMake path from the top of the tree into a src/ folder or one
# that climbs (../), a CMake path into a component folder nested below the
# file's own (client/lib/models below client/lib), or an include that climbs
# or names a src/ folder. What one component gives another is a target with
# its include folder, never its sources; the top CMakeLists.txt alone adds the
# component folders.
file(GLOB_RECURSE cmake_files LIST_DIRECTORIES false
  "${OZ_ROOT}/contracts/CMakeLists.txt" "${OZ_ROOT}/client/CMakeLists.txt" "${OZ_ROOT}/tests/CMakeLists.txt"
  "${OZ_ROOT}/bench/CMakeLists.txt" "${OZ_ROOT}/contracts/*.cmake" "${OZ_ROOT}/client/*.cmake")
file(GLOB_RECURSE cpp_files LIST_DIRECTORIES false
  "${OZ_ROOT}/contracts/*.hpp" "${OZ_ROOT}/contracts/*.h" "${OZ_ROOT}/contracts/*.cpp"
  "${OZ_ROOT}/client/*.hpp" "${OZ_ROOT}/client/*.h" "${OZ_ROOT}/client/*.cpp"
  "${OZ_ROOT}/tests/support/*.hpp" "${OZ_ROOT}/tests/support/*.cpp"
  "${OZ_ROOT}/bench/*.hpp" "${OZ_ROOT}/bench/*.cpp")
include("${CMAKE_CURRENT_LIST_DIR}/FindLines.cmake")
set(found "")
oz_find_lines(found "((CMAKE|PROJECT)_SOURCE_DIR}/([^ \")]*/)?src(/|[ \")]|$)|\\.\\./)" ${cmake_files})
oz_find_lines(found "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*/)?(\\.\\.|src)/" ${cpp_files})
# The component folders (each with its CMakeLists.txt), and for each build
# file those below its own.
file(GLOB_RECURSE component_files LIST_DIRECTORIES false
  "${OZ_ROOT}/contracts/CMakeLists.txt" "${OZ_ROOT}/client/CMakeLists.txt")
set(component_dirs "")
foreach(f IN LISTS component_files)
  get_filename_component(d "${f}" DIRECTORY)
  list(APPEND component_dirs "${d}")
endforeach()
foreach(f IN LISTS cmake_files)
  get_filename_component(own "${f}" DIRECTORY)
  set(nested "")
  foreach(d IN LISTS component_dirs)
    string(FIND "${d}/" "${own}/" at)
    if(at EQUAL 0 AND NOT d STREQUAL own)
      # Component folders are named a-b: nothing in the path to escape.
      file(RELATIVE_PATH rel "${own}" "${d}")
      list(APPEND nested "${rel}")
    endif()
  endforeach()
  if(nested)
    list(JOIN nested "|" alternatives)
    oz_find_lines(found "(^|[ \t(\"]|})/?(${alternatives})(/|[ \t\")]|$)" "${f}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "paths into another component's folder:${found}")
endif()
list(LENGTH cmake_files n_cmake)
list(LENGTH cpp_files n_cpp)
message(STATUS "${n_cmake} build files and ${n_cpp} C++ files, none reaches into another component's folder")
