# dramlet_compile_options(TARGET...): the compile options of every target built from our own
# code (src/, the tests, the tools, the benchmarks, the fuzz targets). Third-party code compiled
# here (Asio and Beast in src/asio, Boost.JSON for the tools) does not take them.
#
# In the optimised builds, our code keeps the debug information that stack traces need
# (functions, inlined calls, file and line: -g1), not the types and local variables of the
# debugger: that is a third less to compile, and the log's stack traces read the same.
function(dramlet_compile_options)
  dramlet_warning_options(options)
  list(APPEND options $<$<CONFIG:RelWithDebInfo>:-g1>)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${options})
    dramlet_precompiled_headers(${target})
  endforeach()
endfunction()

# dramlet_warning_options(VAR): sets VAR to the warning options of our own code.
function(dramlet_warning_options var)
  set(options -Wall -Wextra -Wpedantic)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # -Wno-tsan: g++ warns that ThreadSanitizer does not support atomic_thread_fence, which
    # Asio uses. -Wno-mismatched-new-delete: g++ 12 misreads Asio's coroutine frame allocator
    # (operator new/delete of the frame base) as a mismatched pair once it inlines them into
    # our coroutines, and the same for a replaced operator delete's free().
    # -Wno-error=maybe-uninitialized: at -O1 (the sanitizer builds) g++ 12 warns inside
    # libstdc++'s std::regex and std::function; the warning stays, as a warning.
    list(APPEND options -Wno-tsan -Wno-mismatched-new-delete -Wno-error=maybe-uninitialized)
  endif()
  if(DRAMLET_WERROR)
    list(APPEND options -Werror)
  endif()
  set(${var} ${options} PARENT_SCOPE)
endfunction()

# The headers that most of our files include and that cost the most to parse: the standard
# library, and Asio's core with its coroutines. The targets of src/ and tools/ built with
# dramlet_compile_options have them precompiled, made once per build. Beast, Asio's TLS layer,
# Boost.URL and Boost.JSON stay out: few files include them, and a larger set costs every other
# file the time to load it. The tests and the benchmarks go without for now: with these headers
# precompiled, g++ 12 reports its false -Warray-bounds inside libstdc++'s std::string in some
# test files (tests/cli/command_test.cpp), which -Werror makes fatal.
set(DRAMLET_PCH_HEADERS
    <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <cstring> <deque>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <sstream> <span>
    <string> <string_view> <thread> <utility> <variant> <vector>
    <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
    <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
    <boost/asio/read.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>)

# dramlet_precompiled_headers(TARGET): a TARGET of src/ or tools/ reuses the precompiled headers,
# made by a target of their own with the same flags. A source file that must define a library's
# switch before any header opts out with the source property SKIP_PRECOMPILE_HEADERS.
function(dramlet_precompiled_headers target)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/src/" in_src)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tools/" in_tools)
  if(NOT DRAMLET_PCH OR NOT (in_src EQUAL 0 OR in_tools EQUAL 0))
    return()
  endif()
  set(pch dramlet_pch)
  if(NOT TARGET ${pch})
    set(source ${PROJECT_BINARY_DIR}/${pch}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The target that makes the precompiled headers.\n")
    add_library(${pch} OBJECT ${source})
    dramlet_warning_options(options)
    target_compile_options(${pch} PRIVATE ${options})
    target_link_libraries(${pch} PRIVATE Boost::headers Threads::Threads)
    target_precompile_headers(${pch} PRIVATE ${DRAMLET_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
  # Asio's error header defines, in every file that includes it, references to its error
  # categories, which the compiled Asio holds.
  target_link_libraries(${target} PRIVATE dramlet_asio)
endfunction()

# dramlet_module(NAME SOURCES... DEPS ...): one static library per folder under src/.
function(dramlet_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dramlet_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dramlet_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  dramlet_compile_options(dramlet_${name})
  target_link_libraries(dramlet_${name} PUBLIC ${ARG_DEPS})
endfunction()

# dramlet_test(NAME SOURCES... DEPS ... [LABELS ...]): one GoogleTest binary, its cases
# registered with CTest one by one.
function(dramlet_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  dramlet_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  set(properties TIMEOUT 120)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
