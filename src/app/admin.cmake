# Administration link, signing and credential protection.
if(NOT TARGET httplib::httplib)
  # Debian's cpp-httplib: its compile definitions (OpenSSL, zlib, brotli) must
  # match the shared library, so take them from pkg-config.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
  add_library(qv_httplib_pc INTERFACE)
  target_link_libraries(qv_httplib_pc INTERFACE PkgConfig::QV_CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto)
  add_library(httplib::httplib ALIAS qv_httplib_pc)
endif()

set(QV_ADMIN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/credential.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profile_signature.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/policy_sync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/policy_poller.cpp)
set(QV_ADMIN_LIBS qv_records qv_base httplib::httplib OpenSSL::Crypto Threads::Threads)
if(WIN32)
  # DPAPI lives in the Windows backend (platform/win32/dpapi_win32.cpp).
  list(APPEND QV_ADMIN_LIBS qv_platform_win32 crypt32)
endif()
qv_library(qv_admin SOURCES ${QV_ADMIN_SOURCES} LIBS ${QV_ADMIN_LIBS})
set_property(GLOBAL PROPERTY QV_ADMIN_SOURCES ${QV_ADMIN_SOURCES})
