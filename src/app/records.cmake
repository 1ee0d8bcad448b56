# Trader profile, machine data and local records.
set(QV_RECORDS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/deploy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/defaults.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profile_validation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profile_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_lock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_status.cpp
    ${CMAKE_CURRENT_LIST_DIR}/machine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kpi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/adapter.cpp)
set(QV_RECORDS_LIBS qv_core qv_excel qv_base)
# The product library: the deployment mode is fixed to "pilot" at build time.
qv_library(qv_records SOURCES ${QV_RECORDS_SOURCES} LIBS ${QV_RECORDS_LIBS})
# For the dev-rules test variant (tests/app/records.cmake).
set_property(GLOBAL PROPERTY QV_RECORDS_SOURCES ${QV_RECORDS_SOURCES})
set_property(GLOBAL PROPERTY QV_RECORDS_LIBS ${QV_RECORDS_LIBS})
