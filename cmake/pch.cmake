# Precompiled headers, one set per build tree.
#
# Nearly every translation unit includes nlohmann-json (through base/value.h)
# and every test suite GoogleTest and GoogleMock. Parsing those headers again
# for each of some 250 files was most of a tree's compile time, and the tree
# is compiled four times over (native, Windows, AddressSanitizer,
# ThreadSanitizer). Instead two small targets each precompile a header set
# once, and every other target of the tree reuses theirs: the test suites the
# set with GoogleTest, everything else the product's set.
#
# A reused header is only valid for the same compiler flags; within a tree
# every target shares them (the build type's and the sanitizers' flags are
# the tree's own). Where GCC finds a header invalid it says so
# (-Winvalid-pch) and parses the real headers instead, so a target with
# other flags is slower, never wrong.
option(QV_PCH "Reuse precompiled third-party headers across the tree" ON)

set(QV_PCH_STD_HEADERS <algorithm> <chrono> <cstddef> <cstdint> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <string> <string_view> <thread> <utility> <vector>)

# qv_pch_owner(<name> HEADERS ... LIBS ...): the target that makes one header set.
function(qv_pch_owner name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  if(NOT QV_PCH)
    return()
  endif()
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Compiled only to make the precompiled headers of ${name}.\n")
  endif()
  add_library(${name} OBJECT ${src})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  set_property(GLOBAL APPEND PROPERTY QV_PCH_OWNERS ${name})
endfunction()

# qv_pch_apply(<dir>): every C++ target defined in dir and below reuses a set.
function(qv_pch_apply dir)
  if(NOT QV_PCH)
    return()
  endif()
  get_property(owners GLOBAL PROPERTY QV_PCH_OWNERS)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t IN_LIST owners)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.cpp")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "GTest::" AND TARGET qv_pch_tests)
      target_precompile_headers(${t} REUSE_FROM qv_pch_tests)
    elseif(TARGET qv_pch_product)
      target_precompile_headers(${t} REUSE_FROM qv_pch_product)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qv_pch_apply(${sub})
  endforeach()
endfunction()
