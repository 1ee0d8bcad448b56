qv_add_tests(LIBS qv_records GLOB "records_*_test.cpp")

# A test build configured with -DQV_DEPLOY_DEV=ON also exercises the dev
# rules: a variant of the records library built without the "pilot" build
# constant, linked by one test executable only. Nothing else can link it.
if(QV_DEPLOY_DEV)
  get_property(QV_RECORDS_SOURCES GLOBAL PROPERTY QV_RECORDS_SOURCES)
  get_property(QV_RECORDS_LIBS GLOBAL PROPERTY QV_RECORDS_LIBS)
  add_library(qv_records_dev_variant STATIC ${QV_RECORDS_SOURCES})
  target_include_directories(qv_records_dev_variant PUBLIC ${QV_SRC})
  target_compile_options(qv_records_dev_variant PRIVATE ${QV_WARNINGS})
  target_compile_definitions(qv_records_dev_variant PRIVATE QV_DEPLOY_MODE_DEV_VARIANT)
  target_link_libraries(qv_records_dev_variant PUBLIC ${QV_RECORDS_LIBS})
  add_executable(t_app_records_devmode ${CMAKE_CURRENT_SOURCE_DIR}/records_devmode.cpp)
  target_include_directories(t_app_records_devmode PRIVATE ${QV_SRC} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(t_app_records_devmode PRIVATE ${QV_WARNINGS})
  target_link_libraries(t_app_records_devmode PRIVATE qv_records_dev_variant GTest::gtest GTest::gtest_main
                        Threads::Threads)
  gtest_discover_tests(t_app_records_devmode DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endif()
