# Settings of the Windows (mingw-w64) build, included by quorvale.cmake.
# OpenSSL, GoogleTest and the header-only libraries come from the prefix that
# scripts/setup-windows builds (QV_WIN_DEPS); nothing is taken from the build
# machine's /usr/include.

if(NOT QV_WIN_DEPS)
  set(QV_WIN_DEPS /opt/quorvale-win-deps)
endif()
set(QV_WIN_DEPS_NEEDED openssl/lib/libcrypto.a include/nlohmann/json.hpp include/httplib.h)
if(QV_BUILD_TESTS)
  list(APPEND QV_WIN_DEPS_NEEDED gtest/lib/cmake/GTest/GTestConfig.cmake)
endif()
foreach(f ${QV_WIN_DEPS_NEEDED})
  if(NOT EXISTS ${QV_WIN_DEPS}/${f})
    message(FATAL_ERROR "${QV_WIN_DEPS}/${f} is missing: run scripts/setup-windows first")
  endif()
endforeach()

# The program's resources (manifest, version information) go through windres.
enable_language(RC)

# Wide-character Windows API, no min/max macros, Windows 10 interfaces.
add_compile_definitions(UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# Every executable says it is aware of Remote Desktop sessions: Windows then
# gives it the session's own system folders and settings instead of the
# compatibility view it gives older programs on a Remote Desktop or
# published-application host.
add_link_options(LINKER:--tsaware)

# OpenSSL, cross-built as static libraries.
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${QV_WIN_DEPS}/openssl/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${QV_WIN_DEPS}/openssl/include
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${QV_WIN_DEPS}/openssl/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${QV_WIN_DEPS}/openssl/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
set(OPENSSL_FOUND TRUE)
set(OpenSSL_FOUND TRUE)

# Header-only libraries: a folder holding just these headers.
add_library(nlohmann_json INTERFACE)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${QV_WIN_DEPS}/include)
set(nlohmann_json_FOUND TRUE)

add_library(qv_httplib INTERFACE)
add_library(httplib::httplib ALIAS qv_httplib)
target_include_directories(qv_httplib SYSTEM INTERFACE ${QV_WIN_DEPS}/include)
# The console listens with a queue of 128 (the header's default is 5).
target_compile_definitions(qv_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_LISTEN_BACKLOG=128)
target_link_libraries(qv_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)

set(GTest_DIR ${QV_WIN_DEPS}/gtest/lib/cmake/GTest CACHE PATH "GoogleTest for Windows" FORCE)

# Which test executables the Windows build compiles and runs under Wine: the
# portable suites and the Win32 backend's own tests. Each entry of
# QV_WIN_TESTS is a regular expression on the executable name.
set(QV_WIN_TESTS "^t_base_;^t_core_;^t_config_;^t_app_records_;^t_win32_")
# Executables left out although they match, each with the reason. Take one
# off the list once it builds and passes under Wine.
set(QV_WIN_SKIP_TESTS "")
# Libraries left out of the default target (still built when something links them).
set(QV_WIN_SKIP_LIBS "")
option(QV_WIN_ALL_TESTS "Build every test executable for Windows" OFF)

function(qv_win_test_selected exe out)
  set(hit FALSE)
  if(NOT exe IN_LIST QV_WIN_SKIP_TESTS)
    foreach(re ${QV_WIN_TESTS})
      if(exe MATCHES "${re}")
        set(hit TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${hit} PARENT_SCOPE)
endfunction()

# The Win32 backend's tests live in tests/win32. When the tests folder does not
# add that folder itself, its list file is read once the whole tree has been.
function(qv_win32_tests_fallback)
  get_property(added GLOBAL PROPERTY QV_WIN32_TESTS_ADDED)
  if(QV_BUILD_TESTS AND NOT added AND EXISTS ${QV_TESTS}/win32/CMakeLists.txt)
    include(${QV_TESTS}/win32/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${QV_ROOT} CALL qv_win32_tests_fallback)

# The test executables of this build, one path a line, for scripts/test-windows.
function(qv_win_write_test_list)
  get_property(targets GLOBAL PROPERTY QV_WIN_TEST_TARGETS)
  set(content "")
  foreach(t ${targets})
    string(APPEND content "$<TARGET_FILE:${t}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/windows-tests.txt CONTENT "${content}")
endfunction()
cmake_language(DEFER DIRECTORY ${QV_ROOT} CALL qv_win_write_test_list)

# The delivered folder: dist/quorvale/ in the build folder (and dist/quorvale.zip),
# everything a trader's workstation needs: quorvale.exe, the console page
# (app/web/templates, app/web/static), shared/, keys/ (the administrator's
# verification key when one is given with -DQV_DIST_PUBLIC_KEY=<file>, else
# empty) and INSTALL.txt. Built with the default target once quorvale exists.
set(QV_DIST_PUBLIC_KEY "" CACHE FILEPATH "Verification key file placed in the delivered folder's keys/")
function(qv_win_dist)
  if(NOT TARGET quorvale)
    return()
  endif()
  set(dist ${PROJECT_BINARY_DIR}/dist/quorvale)
  set(web ${QV_SRC}/app/web)
  set(commands
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist} ${PROJECT_BINARY_DIR}/dist/quorvale.zip
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dist}/app/web ${dist}/shared ${dist}/keys
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorvale> ${dist}/
    COMMAND ${CMAKE_COMMAND} -E copy ${QV_ROOT}/cmake/dist/INSTALL.txt ${dist}/)
  foreach(sub templates static)
    if(EXISTS ${web}/${sub})
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory ${web}/${sub} ${dist}/app/web/${sub})
    endif()
  endforeach()
  if(EXISTS ${QV_ROOT}/shared)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory ${QV_ROOT}/shared ${dist}/shared)
  endif()
  if(QV_DIST_PUBLIC_KEY)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy ${QV_DIST_PUBLIC_KEY} ${dist}/keys/admin_signing_public.key)
  endif()
  list(APPEND commands
    COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR}/dist
            ${CMAKE_COMMAND} -E tar cf quorvale.zip --format=zip quorvale)
  add_custom_target(qv_dist ALL ${commands} COMMENT "Delivered folder: ${dist}" VERBATIM)
  add_dependencies(qv_dist quorvale)
endfunction()
cmake_language(DEFER DIRECTORY ${QV_ROOT} CALL qv_win_dist)

