qv_add_tests(LIBS qv_calibration qv_send qv_platform qv_core qv_base GLOB "calibration_*_test.cpp")
