# Administration link tests; the fake administration server and the test
# certificate authority live in support/.
set(QV_ADMIN_TEST_SUPPORT
    ${CMAKE_CURRENT_LIST_DIR}/support/fake_admin_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/test_ca.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/admin_fixture.cpp)
qv_add_tests(LIBS qv_admin GLOB "admin_*_test.cpp" SOURCES ${QV_ADMIN_TEST_SUPPORT})

# A test build configured with -DQV_DEPLOY_DEV=ON also checks the dev rules
# of the administration link, against the records' dev variant. Only this
# one test executable links it.
if(QV_DEPLOY_DEV)
  get_property(QV_ADMIN_SOURCES GLOBAL PROPERTY QV_ADMIN_SOURCES)
  add_library(qv_admin_dev_variant STATIC ${QV_ADMIN_SOURCES})
  target_include_directories(qv_admin_dev_variant PUBLIC ${QV_SRC})
  target_compile_options(qv_admin_dev_variant PRIVATE ${QV_WARNINGS})
  target_link_libraries(qv_admin_dev_variant PUBLIC qv_records_dev_variant qv_base httplib::httplib
                        OpenSSL::Crypto Threads::Threads)
  add_executable(t_app_admin_devmode ${CMAKE_CURRENT_LIST_DIR}/admin_devmode.cpp ${QV_ADMIN_TEST_SUPPORT})
  target_include_directories(t_app_admin_devmode PRIVATE ${QV_SRC} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(t_app_admin_devmode PRIVATE ${QV_WARNINGS})
  target_link_libraries(t_app_admin_devmode PRIVATE qv_admin_dev_variant GTest::gtest GTest::gtest_main
                        Threads::Threads)
  gtest_discover_tests(t_app_admin_devmode DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endif()
