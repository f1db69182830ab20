# Shared build helpers for the modules.
#
# A module's CMakeLists.txt builds only its own sources. Each library target
# carries its include folder and gets a namespaced alias; other modules use it
# by linking that alias, never by adding its folders:
#
#   add_library(corvin_button_objs OBJECT src/button.cpp)
#   add_library(corvin::button ALIAS corvin_button_objs)
#   target_include_directories(corvin_button_objs PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
#   target_link_libraries(corvin_button_objs PUBLIC corvin::hal_api corvin::foundation)
#   corvin_target_warnings(corvin_button_objs)
#
# corvin_check_module_boundaries(), run once after every target is known, fails
# the configuration when a target lacks the project's warnings or reaches into
# another module's folders.
include(GoogleTest OPTIONAL)

option(CORVIN_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (the test command turns this on)" OFF)

# corvin_target_warnings(<target>...)
# The project's warnings for code that it compiles itself.
function(corvin_target_warnings)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion
      $<$<BOOL:${CORVIN_WARNINGS_AS_ERRORS}>:-Werror>)
    set_property(TARGET ${target} PROPERTY CORVIN_WARNINGS ON)
  endforeach()
endfunction()

# corvin_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# One GoogleTest executable; its cases are registered with CTest one by one.
# LABELS go on every case (e.g. tsan: also run in the ThreadSanitizer build).
# Shared fixtures (tests/support) and the source and build paths come with
# corvin::test_support.
function(corvin_add_test name)
  if(NOT CORVIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvin::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CORVIN_PYTHON_DIR}")
  corvin_target_warnings(${name})
  set(label_properties "")
  if(ARG_LABELS)
    set(label_properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES ${label_properties})
endfunction()

# corvin_add_python_module(<name> SOURCES <files...> [LIBS <targets...>])
# A CPython extension module built with the one pybind11 of the project, so that
# every module shares the binding library's type registry. It lands in
# ${CORVIN_PYTHON_DIR}, beside the shared libraries it loads. Its PYBIND11_MODULE
# ends with corvin::python::refuseUninitialisedObjects() (corvin::python_support,
# linked here).
function(corvin_add_python_module name)
  if(NOT CORVIN_BUILD_PYTHON)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvin::foundation corvin::python_support)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CORVIN_PYTHON_DIR}
    BUILD_RPATH "$ORIGIN")
  corvin_target_warnings(${name})
  # The binding library's own warnings are not ours to fix.
  target_compile_options(${name} PRIVATE -Wno-shadow -Wno-conversion)
endfunction()

# corvin_add_bench(<name> SOURCES <files...> [LIBS <targets...>])
# A Google Benchmark executable in build/bin; the source folder reaches it as
# CORVIN_SOURCE_DIR (for maps and other inputs).
function(corvin_add_bench name)
  if(NOT CORVIN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE CORVIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CORVIN_PYTHON_DIR}")
  corvin_target_warnings(${name})
endfunction()

# The folder a target may take sources and include paths from: its module
# (modules/<name>) or, outside modules/, the top-level folder it is defined in.
function(_corvin_owning_folder target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(rel MATCHES "^modules/[^/]+")
    set(${out} ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_0} PARENT_SCOPE)
  elseif(rel MATCHES "^[^/]+")
    set(${out} ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_0} PARENT_SCOPE)
  else()
    set(${out} ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
  endif()
endfunction()

# Appends to the list named `out` every path of `paths` inside the source tree
# but outside `owner`.
function(_corvin_paths_outside target what owner paths out)
  get_target_property(dir ${target} SOURCE_DIR)
  set(found ${${out}})
  foreach(path ${paths})
    if(path MATCHES "^\\$<" OR path STREQUAL "")
      continue()  # generator expressions: generated or imported paths
    endif()
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR ${dir})
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_tree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
    cmake_path(IS_PREFIX owner "${path}" NORMALIZE in_owner)
    if(in_tree AND NOT in_build AND NOT in_owner)
      list(APPEND found "${target}: ${what} ${path} lies outside ${owner}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_corvin_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _corvin_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Fails the configuration when a target that compiles code has not called
# corvin_target_warnings, or when its sources or include folders reach into
# another module's folders (link that module's target instead).
function(corvin_check_module_boundaries)
  _corvin_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(problems "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    _corvin_owning_folder(${target} owner)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(warnings ${target} CORVIN_WARNINGS)
      if(NOT warnings)
        list(APPEND problems "${target}: call corvin_target_warnings(${target})")
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(includes ${target} INCLUDE_DIRECTORIES)
      if(sources)
        _corvin_paths_outside(${target} "source" ${owner} "${sources}" problems)
      endif()
      if(includes)
        _corvin_paths_outside(${target} "include folder" ${owner} "${includes}" problems)
      endif()
    endif()
    get_target_property(interface_includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
    if(interface_includes)
      _corvin_paths_outside(${target} "include folder" ${owner} "${interface_includes}" problems)
    endif()
  endforeach()
  if(problems)
    list(REMOVE_DUPLICATES problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Module boundaries (see CONTRIBUTING.md, \"Adding a module\"):\n  ${text}")
  endif()
endfunction()
