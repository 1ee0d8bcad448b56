# Shared build settings and helpers for every module.

# Paths come from this project, so the tree also builds as a sub-project.
set(QV_ROOT ${PROJECT_SOURCE_DIR})
set(QV_SRC ${QV_ROOT}/src)
set(QV_TESTS ${QV_ROOT}/tests)

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)

# The deployment mode built into the records library and everything above it:
# "pilot" (the shipped program) or "dev" (a separate Linux build folder for
# demo runs, used by scripts/run; its program reads QUORVALE_DEPLOY_MODE and
# keeps its data in "Quorvale-dev"). Tests assume "pilot".
set(QV_DEPLOY_MODE "pilot" CACHE STRING "Deployment mode of the product libraries: pilot or dev")
set_property(CACHE QV_DEPLOY_MODE PROPERTY STRINGS pilot dev)
if(NOT QV_DEPLOY_MODE STREQUAL "pilot" AND NOT QV_DEPLOY_MODE STREQUAL "dev")
  message(FATAL_ERROR "QV_DEPLOY_MODE must be pilot or dev, got '${QV_DEPLOY_MODE}'")
endif()
if(WIN32 AND QV_DEPLOY_MODE STREQUAL "dev")
  message(FATAL_ERROR "The Windows build is always a pilot build")
endif()

find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(nlohmann_json 3.10 QUIET)
  if(NOT nlohmann_json_FOUND)
    add_library(nlohmann_json INTERFACE)
    add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)
qv_pch_owner(qv_pch_product HEADERS <nlohmann/json.hpp> ${QV_PCH_STD_HEADERS} LIBS nlohmann_json::nlohmann_json)

# qv_library(<name> SOURCES ... [LIBS ...])
# A static library of one layer; its headers are included as "module/file.h".
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(WIN32 AND name IN_LIST QV_WIN_SKIP_LIBS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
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

# qv_add_tests(LIBS ... [GLOB pattern] [DIR folder]): one GoogleTest
# executable per *_test.cpp file of the calling folder (or of DIR),
# registered with CTest.
function(qv_add_tests)
  cmake_parse_arguments(ARG "" "GLOB;DIR" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB "*_test.cpp")
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/${ARG_GLOB})
  file(RELATIVE_PATH rel ${QV_TESTS} ${ARG_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(exe "t_${prefix}_${stem}")
    if(WIN32 AND NOT QV_WIN_ALL_TESTS)
      qv_win_test_selected(${exe} selected)
      if(NOT selected)
        continue()
      endif()
    endif()
    add_executable(${exe} ${t} ${ARG_SOURCES})
    if(WIN32)
      set_property(GLOBAL APPEND PROPERTY QV_WIN_TEST_TARGETS ${exe})
    endif()
    target_include_directories(${exe} PRIVATE ${QV_SRC} ${QV_TESTS})
    target_compile_options(${exe} PRIVATE ${QV_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    set(source_dir ${QV_ROOT})
    if(WIN32)
      set(source_dir "Z:${QV_ROOT}")  # the same folder seen from Wine
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${source_dir}")
  endforeach()
endfunction()
