# Administration link tests; the fake administration server and the test
# certificate authority live in support/.
set(QV_ADMIN_TEST_SUPPORT
    ${CMAKE_CURRENT_LIST_DIR}/support/fake_admin_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/test_ca.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/admin_fixture.cpp)
qv_add_tests(LIBS qv_admin GLOB "admin_*_test.cpp" SOURCES ${QV_ADMIN_TEST_SUPPORT})
