# Shared build rules for every component.

add_library(oz_warnings INTERFACE)

# Asio picks its aligned allocator by what the standard library headers seen
# before it define, so two translation units could disagree (one allocates,
# the other frees with another function). One choice for every unit.
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC=1)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio looks for the pre-standard coroutine header under clang; clang 14
  # with libstdc++ 12 has the standard one.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
# A switch without a default over an enumeration (the query status is read
# so) must name every member: one left out fails the build, not only warns.
target_compile_options(oz_warnings INTERFACE -Wall -Wextra -Werror=switch)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports overlapping copies inside std::string's own operator+ at
  # -O2 (a false positive of its restrict analysis) in every unit that joins
  # strings.
  target_compile_options(oz_warnings INTERFACE -Wno-restrict)
endif()

# The header-only libraries, as targets: a component names each one it
# includes (public headers: PUBLIC), so that its dependencies are all declared.
find_package(nlohmann_json REQUIRED)
find_path(OZ_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(OZ_TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
find_path(OZ_TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(oz_asio INTERFACE)
target_include_directories(oz_asio SYSTEM INTERFACE "${OZ_ASIO_INCLUDE_DIR}")
target_compile_definitions(oz_asio INTERFACE ASIO_NO_DEPRECATED)
# GCC 12 reports Asio's coroutine frame allocator as a mismatched new/delete
# pair (a false positive of its own) wherever an awaitable is instantiated.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(oz_asio INTERFACE -Wno-mismatched-new-delete)
endif()
add_library(oz_tl_expected INTERFACE)
target_include_directories(oz_tl_expected SYSTEM INTERFACE "${OZ_TL_EXPECTED_INCLUDE_DIR}")
add_library(oz_tomlpp INTERFACE)
target_include_directories(oz_tomlpp SYSTEM INTERFACE "${OZ_TOMLPP_INCLUDE_DIR}")

if(OZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot assemble coroutines instrumented for the indirect-call
    # type check together with fuzzer coverage ("Cannot represent a
    # difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

if(OZ_FUZZ)
  # Coverage instrumentation for every library; the fuzz targets link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(OZ_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

# oz_add_test(NAME <name> LABEL <label> [PEER] SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable, registered with ctest under the component label.
# PEER: the test runs against the local service (tests/peer), which it starts
# itself; it links the test-support library for the launcher.
function(oz_add_test)
  cmake_parse_arguments(T "PEER" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT OZ_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main oz_warnings)
  if(OZ_SANITIZE)
    # A test's own code is compiled for the compiler's speed, not its own: at
    # -O1 with the sanitizers the optimiser takes some 60% of a test file's
    # compile, and a sanitizer tree is mostly test files. The code under test
    # keeps the tree's flags; the fuzzers' coverage counters are of no use in
    # a test.
    target_compile_options(${T_NAME} PRIVATE -O0 $<$<BOOL:${OZ_FUZZ}>:-fno-sanitize=fuzzer-no-link>)
  endif()
  if(T_PEER)
    target_link_libraries(${T_NAME} PRIVATE oz_test_support)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60)
endfunction()

# oz_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; built only with OZ_FUZZ (clang), run briefly by scripts/fuzz.
function(oz_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT OZ_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY OZ_FUZZERS ${F_NAME})
endfunction()

# The components of the binding layer build only with the module or the
# probes: they need the interpreter's headers.
set(OZ_PYTHON OFF)
if(OZ_MODULE OR OZ_PROBES)
  set(OZ_PYTHON ON)
  find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.SABIModule)
endif()
# Symbols of the static libraries stay inside each extension that sets it.
set(OZ_EXT_LINK_OPTIONS "LINKER:--exclude-libs,ALL")

# oz_add_probe_module(NAME <name> SOURCES <files...> LIBS <targets...>)
# A test-only extension module (stable ABI, 3.10+), built only with OZ_PROBES
# into <build>/probes, which the Python tests put on sys.path. Never installed.
# OZ_PROBES adds targets and changes none: a library a probe links compiles as
# it does in the module's wheel, so what a test reaches through a probe is the
# code users run (tests/python/test_scripts.py compares the two trees). The
# target oz_probes builds every probe and benchmark, and only what they link.
function(oz_add_probe_module)
  cmake_parse_arguments(P "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT OZ_PROBES)
    return()
  endif()
  Python_add_library(${P_NAME} MODULE USE_SABI 3.10 WITH_SOABI ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBS} oz_warnings)
  set_target_properties(${P_NAME} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/probes"
    CXX_VISIBILITY_PRESET hidden)
  set_property(GLOBAL APPEND PROPERTY OZ_PROBE_TARGETS ${P_NAME})
endfunction()

# oz_add_bench(NAME <name> SOURCES <files...> LIBS <targets...> [HARNESS])
# A benchmark executable, built with the probes (a release build) into
# <build>/bench, and run by scripts/bench through bench/<name>.py.
# HARNESS: it uses bench/support/oz_bench/harness.hpp, and with it the
# generic reference reader msgpack-cxx (header-only, without its Boost parts).
function(oz_add_bench)
  cmake_parse_arguments(B "HARNESS" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT OZ_PROBES)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} oz_warnings)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  set_property(GLOBAL APPEND PROPERTY OZ_PROBE_TARGETS ${B_NAME})
  if(B_HARNESS)
    find_path(OZ_MSGPACK_CXX_INCLUDE msgpack.hpp REQUIRED)
    target_include_directories(${B_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/bench/support")
    target_include_directories(${B_NAME} SYSTEM PRIVATE "${OZ_MSGPACK_CXX_INCLUDE}")
    target_compile_definitions(${B_NAME} PRIVATE MSGPACK_NO_BOOST)
  endif()
endfunction()

# oz_check_layering(<component folders, bottom up>)
# Fails the configuration when a library of one component links a library of
# a component listed after it: the list is the layering, and it stays true.
function(_oz_component_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _oz_component_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(oz_check_layering)
  set(index 0)
  foreach(dir IN LISTS ARGN)
    _oz_component_targets("${CMAKE_SOURCE_DIR}/${dir}" targets)
    foreach(t IN LISTS targets)
      set_property(TARGET ${t} PROPERTY OZ_LAYER ${index})
      set_property(TARGET ${t} PROPERTY OZ_LAYER_DIR ${dir})
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  foreach(dir IN LISTS ARGN)
    _oz_component_targets("${CMAKE_SOURCE_DIR}/${dir}" targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "STATIC_LIBRARY")
        continue()
      endif()
      get_target_property(own ${t} OZ_LAYER)
      get_target_property(links ${t} LINK_LIBRARIES)
      foreach(dep IN LISTS links)
        if(TARGET "${dep}")
          get_target_property(layer ${dep} OZ_LAYER)
          if(layer AND layer GREATER own)
            get_target_property(dep_dir ${dep} OZ_LAYER_DIR)
            message(FATAL_ERROR "${t} (${dir}) links ${dep} of ${dep_dir}, which OZ_COMPONENTS lists after it")
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

