# Shared build settings and helpers for every module.

set(QV_SRC ${CMAKE_SOURCE_DIR}/src)

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)

find_package(Threads REQUIRED)
if(WIN32)
  # The Windows build takes OpenSSL and header-only libraries from the
  # cross-built prefix named by QV_WIN_DEPS (see scripts/windows).
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  add_library(nlohmann_json INTERFACE)
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
  target_include_directories(nlohmann_json INTERFACE ${QV_WIN_DEPS}/include)
endif()

# qv_library(<name> SOURCES ... [LIBS ...])
# A static library of one layer; its headers are included as "module/file.h".
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${QV_SRC})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# qv_glob_sources(<out-var> <dir> [EXCLUDE names...]): the .cpp files of one folder.
function(qv_glob_sources out dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER files EXCLUDE REGEX "/${ex}$")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# qv_add_tests(LIBS ... [GLOB pattern]): one GoogleTest executable per
# *_test.cpp file of the calling folder, registered with CTest.
function(qv_add_tests)
  cmake_parse_arguments(ARG "" "GLOB" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB "*_test.cpp")
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_GLOB})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(exe "t_${prefix}_${stem}")
    add_executable(${exe} ${t} ${ARG_SOURCES})
    target_include_directories(${exe} PRIVATE ${QV_SRC} ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(${exe} PRIVATE ${QV_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()
