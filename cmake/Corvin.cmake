# Shared build helpers for the modules.
include(GoogleTest OPTIONAL)

# corvin_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# One GoogleTest executable; its cases are registered with CTest one by one.
# LABELS go on every case (e.g. tsan: also run in the ThreadSanitizer build).
function(corvin_add_test name)
  if(NOT CORVIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvin_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CORVIN_PYTHON_DIR}")
  set(label_properties "")
  if(ARG_LABELS)
    set(label_properties LABELS "${ARG_LABELS}")
  endif()
  # Paths reach the tests as compile definitions (see tests/CMakeLists.txt).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES ${label_properties})
endfunction()

# corvin_add_python_module(<name> SOURCES <files...> [LIBS <targets...>])
# A CPython extension module built with the one pybind11 of the project, so that
# every module shares the binding library's type registry.
function(corvin_add_python_module name)
  if(NOT CORVIN_BUILD_PYTHON)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvin_foundation)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CORVIN_PYTHON_DIR}
    BUILD_RPATH "$ORIGIN")
  # The binding library's own warnings are not ours to fix.
  target_compile_options(${name} PRIVATE -Wno-shadow -Wno-conversion)
endfunction()

# corvin_add_bench(<name> SOURCES <files...> [LIBS <targets...>])
function(corvin_add_bench name)
  if(NOT CORVIN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CORVIN_PYTHON_DIR}")
endfunction()
