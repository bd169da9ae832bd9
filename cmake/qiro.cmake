# Build-wide flags and the helpers every folder uses to declare its tests,
# fuzz targets and benchmarks.

# Designated initializers leave fields at their defaults on purpose.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers -march=x86-64-v3)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> unless the compiler announces C++20
  # concepts in full; clang implements what <expected> needs.
  # Sized deallocation is standard C++; clang before 19 leaves it off.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

if(QIRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QIRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QIRO_FUZZ needs clang (CXX=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Targets made almost wholly of Beast's and Asio's templates (the HTTP and
# WebSocket stack and its loopback servers) take minutes each to optimise
# under the sanitizers, for code whose tests wait on sockets, not on the
# CPU. The sanitizer build compiles them unoptimised, which halves their
# compile time; they reuse precompiled headers built unoptimised, because
# GCC refuses the optimised ones there.
function(qiro_unoptimised_under_sanitizers)
  if(NOT QIRO_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -O0)
      set_property(TARGET ${t} PROPERTY QIRO_UNOPTIMISED ON)
    endif()
  endforeach()
endfunction()

# The same for whole folders whose code waits on sockets, child processes,
# the browser and files rather than on the CPU (the app, its back ends and
# their tests): at -O0 their sanitizer compiles take 30-45% less CPU, while
# the numerics they call (tensors, models, storage) stay optimised in their
# own folders. Called once every folder is added.
function(qiro_unoptimised_folders_under_sanitizers)
  foreach(folder IN LISTS ARGN)
    _qiro_unoptimised_dir(${CMAKE_SOURCE_DIR}/${folder})
  endforeach()
endfunction()

function(_qiro_unoptimised_dir dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
      qiro_unoptimised_under_sanitizers(${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qiro_unoptimised_dir(${sub})
  endforeach()
endfunction()

# Numerics that must reproduce bit for bit (noise, schedulers, samplers).
function(qiro_exact_fp target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
endfunction()

# qiro_test(NAME n SOURCES a.cc ... [LIBS l ...] [LABELS area ...])
# A GoogleTest executable linked with the shared test helpers (qiro_testing);
# each test case becomes a CTest test carrying the given labels.
function(qiro_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QIRO_TESTS OR QIRO_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QIRO_TEST_TARGETS ${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qiro_testing GTest::gtest
                        GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Discovery flattens a list of labels into its property list, so the labels
  # are set by a file that ctest reads after the discovered tests.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${label_file}
    "if(${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# qiro_fuzzer(NAME n SOURCES a.cc ... [LIBS l ...] [LABELS area ...]
#             [CORPUS dir] [SECONDS s])
# The source defines LLVMFuzzerTestOneInput. In the fuzz configuration it is
# a libFuzzer binary whose CTest test runs for a bounded time (CI); in the
# test configuration it is linked with a replay driver that feeds it every
# file of the corpus, so the ordinary sanitizer build exercises it too.
function(qiro_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(F_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  else()
    set(corpus "")
  endif()
  if(QIRO_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET qiro_fuzzers)
      add_custom_target(qiro_fuzzers)
    endif()
    add_dependencies(qiro_fuzzers ${F_NAME})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
    add_test(NAME ${F_NAME}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${F_NAME}>
              ${work} ${F_SECONDS} ${corpus})
    set_tests_properties(${F_NAME} PROPERTIES LABELS "fuzz;${F_LABELS}"
                         TIMEOUT 900)
  elseif(QIRO_TESTS)
    add_executable(${F_NAME}_replay ${F_SOURCES}
                   ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS} Threads::Threads)
    add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME}_replay ${corpus})
    set_tests_properties(${F_NAME}_replay PROPERTIES LABELS "${F_LABELS}")
  endif()
endfunction()

# qiro_bench(NAME n SOURCES a.cc ... [LIBS l ...])
# A Google Benchmark executable, linked with the shared test helpers.
function(qiro_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QIRO_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} qiro_testing benchmark::benchmark
                        Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QIRO_BENCHMARKS ${B_NAME})
endfunction()
