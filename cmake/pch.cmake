# Precompiled headers for the outside headers that cost the most to parse:
# Boost.Asio, which the runtime's task and worker headers bring into the
# network, hub, ComfyUI and app code (some 4 s of a 10-17 s sanitizer
# compile), and GoogleTest with gmock in every test program.
#
# Each kind of code gets one header build that its targets reuse: libraries
# are position-independent, test programs are not, and GCC refuses a
# precompiled header built with other code-generation flags. The headers are
# named in angle brackets, so the generated files hold no path of the clone
# and the compiler cache keys stay the same across clones. GCC only: the
# clang fuzz build compiles without them.
option(QIRO_PCH "Precompile the heaviest outside headers" ON)

set(QIRO_PCH_ASIO
  <boost/asio/any_io_executor.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/execution.hpp>
  <boost/asio/executor_work_guard.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>)
set(QIRO_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

set(QIRO_PCH_ENABLED OFF)
if(QIRO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QIRO_FUZZ)
  set(QIRO_PCH_ENABLED ON)
endif()

# The targets that carry the header builds; called once the packages are
# found.
function(qiro_pch_carriers)
  if(NOT QIRO_PCH_ENABLED)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/qiro_pch.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Carries the precompiled headers that the other targets reuse.\n")
  endif()
  # The sanitizer build compiles some folders unoptimised; GCC refuses a
  # header built optimised there, so they get their own.
  set(variants "")
  if(QIRO_SANITIZE)
    list(APPEND variants _O0)
  endif()
  foreach(v IN ITEMS "" ${variants})
    add_library(qiro_pch_library${v} OBJECT ${source})
    target_link_libraries(qiro_pch_library${v} PRIVATE Boost::headers)
    target_compile_definitions(qiro_pch_library${v} PRIVATE BOOST_ASIO_NO_DEPRECATED)
    target_precompile_headers(qiro_pch_library${v} PRIVATE ${QIRO_PCH_ASIO})
    set(carriers qiro_pch_library${v})
    if(TARGET GTest::gtest)
      foreach(kind plain asio)
        add_executable(qiro_pch_test_${kind}${v} ${source})
        target_link_libraries(qiro_pch_test_${kind}${v} PRIVATE Boost::headers GTest::gtest
                              GTest::gtest_main GTest::gmock Threads::Threads)
        list(APPEND carriers qiro_pch_test_${kind}${v})
      endforeach()
      # A macro set when the header was built must be set where it is used.
      target_compile_definitions(qiro_pch_test_asio${v} PRIVATE BOOST_ASIO_NO_DEPRECATED)
      target_precompile_headers(qiro_pch_test_plain${v} PRIVATE ${QIRO_PCH_GTEST})
      target_precompile_headers(qiro_pch_test_asio${v} PRIVATE ${QIRO_PCH_GTEST} ${QIRO_PCH_ASIO})
    endif()
    if(v STREQUAL "_O0")
      foreach(c IN LISTS carriers)
        target_compile_options(${c} PRIVATE -O0)
      endforeach()
    endif()
  endforeach()
endfunction()

# Whether target t links the runtime (and so parses Asio), directly or
# through the libraries it links; the answer is kept per target.
function(_qiro_pch_uses_asio t out)
  get_property(known GLOBAL PROPERTY _QIRO_PCH_ASIO_${t} SET)
  if(known)
    get_property(answer GLOBAL PROPERTY _QIRO_PCH_ASIO_${t})
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY _QIRO_PCH_ASIO_${t} OFF)  # cycles end here
  set(answer OFF)
  if(t STREQUAL "qiro_runtime")
    set(answer ON)
  else()
    get_target_property(imported ${t} IMPORTED)
    if(NOT imported)
      get_target_property(direct ${t} LINK_LIBRARIES)
    else()
      set(direct "")
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS direct iface)
      if(TARGET ${dep} AND NOT answer)
        _qiro_pch_uses_asio(${dep} dep_answer)
        if(dep_answer)
          set(answer ON)
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY _QIRO_PCH_ASIO_${t} ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

function(_qiro_pch_attach_dir dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(tests GLOBAL PROPERTY QIRO_TEST_TARGETS)
  foreach(t IN LISTS targets)
    if(t MATCHES "^qiro_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(unoptimised ${t} QIRO_UNOPTIMISED)
    set(v "")
    if(unoptimised)
      set(v _O0)
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reuse)
      continue()
    endif()
    _qiro_pch_uses_asio(${t} asio)
    if(t IN_LIST tests)
      if(asio)
        target_precompile_headers(${t} REUSE_FROM qiro_pch_test_asio${v})
      else()
        target_precompile_headers(${t} REUSE_FROM qiro_pch_test_plain${v})
      endif()
    elseif(asio AND type MATCHES "^(SHARED|STATIC|OBJECT|MODULE)_LIBRARY$")
      target_precompile_headers(${t} REUSE_FROM qiro_pch_library${v})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qiro_pch_attach_dir(${sub})
  endforeach()
endfunction()

# Gives every library that parses Asio, and every test program, the matching
# precompiled headers; called after all folders are added.
function(qiro_pch_attach)
  if(QIRO_PCH_ENABLED)
    _qiro_pch_attach_dir(${CMAKE_SOURCE_DIR})
  endif()
endfunction()
