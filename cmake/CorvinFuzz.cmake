# libFuzzer targets. Configure a separate build folder with clang and CORVIN_FUZZ=ON:
#
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#         -DCORVIN_FUZZ=ON -DCORVIN_BUILD_TESTS=OFF -DCORVIN_BUILD_PYTHON=OFF -DCORVIN_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target corvin_fuzzers
#   ctest --test-dir build-fuzz -L fuzz          # every fuzzer for its short smoke time
#
# The whole fuzz build is compiled with coverage hooks and AddressSanitizer +
# UndefinedBehaviorSanitizer, so the code under test reports to the fuzzer wherever it
# lives; only the fuzz executables link libFuzzer's own main().

option(CORVIN_FUZZ "Build the libFuzzer targets (clang only; use its own build folder)" OFF)

if(CORVIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVIN_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(corvin_fuzzers)
  enable_testing()
endif()

# corvin_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>]
#                   [CORPUS <dirs...>] [DICT <file>] [SMOKE_SECONDS <n>])
#
# One libFuzzer executable bin/<name> from sources that define LLVMFuzzerTestOneInput,
# and a CTest case `fuzz.<name>` (label "fuzz") that runs it for SMOKE_SECONDS
# (default 25); any crash, sanitizer report, leak, time-out or memory blow-up fails it.
# CORPUS folders are the seeds: they are read, never written; what the fuzzer finds goes
# to <build>/fuzz/<name>/corpus, and a crashing input to <build>/fuzz/<name>/ as
# crash-<hash> (reproduce with `bin/<name> <that file>`). Outside a fuzz build it does
# nothing, so a module may call it unconditionally.
function(corvin_add_fuzzer name)
  if(NOT CORVIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DICT;SMOKE_SECONDS" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "corvin_add_fuzzer(${name}): SOURCES is required")
  endif()
  if(NOT ARG_SMOKE_SECONDS)
    set(ARG_SMOKE_SECONDS 25)
  endif()

  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CORVIN_PYTHON_DIR}")
  corvin_target_warnings(${name})
  add_dependencies(corvin_fuzzers ${name})

  set(work ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(run_args -max_total_time=${ARG_SMOKE_SECONDS} -timeout=25 -rss_limit_mb=2048
               -print_final_stats=1 -artifact_prefix=${work}/)
  if(ARG_DICT)
    list(APPEND run_args -dict=${ARG_DICT})
  endif()
  # The first folder receives what the fuzzer finds; the seeds after it stay untouched.
  file(MAKE_DIRECTORY ${work}/corpus)
  add_test(NAME fuzz.${name} COMMAND ${name} ${run_args} ${work}/corpus ${ARG_CORPUS})
  math(EXPR timeout "${ARG_SMOKE_SECONDS} + 120")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()
