# Click-point capture: the trader's click on the target chat window becomes
# the calibrated click point.
qv_library(qv_calibration SOURCES ${CMAKE_CURRENT_LIST_DIR}/calibration.cpp LIBS qv_send qv_platform qv_base)
